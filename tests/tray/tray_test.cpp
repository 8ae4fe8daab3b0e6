/*
 * Drives setup_tray and reload_tray_menu against a FakeApp and an icon factory that records what
 * it is asked for, then checks the icon options, the menus set later, and the log lines caught by
 * an in-memory log target. Clicks and menu choices are played by calling the callbacks kept in the
 * captured TrayIconOptions directly. Each fixture test gets a fresh temporary directory as its
 * data directory, so a language file exists only when a test writes one. Setup must run before any
 * reload or event, since both rely on the TrayState and options that setup leaves.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonValue>
#include <QTemporaryDir>
#include <optional>
#include <utility>

#include "common/log.h"
#include "tests/core/fake_app.h"

namespace qm {
namespace {

using Calls = std::vector<std::string>;

using testing::FakeApp;
using testing::FakeWindow;

// The tray reads only the data directory.
AppDirs data_dir(const QString& path) {
    // Config and data both point at the same path, so a language.json written under dir.path() is
    // the one the tray finds.
    AppDirs dirs;
    dirs.config = dirs.data = path;
    return dirs;
}

// Keeps each menu it accepts after creation. When set_menu_error holds a text, it fails with that
// text and keeps nothing, so menus counts only accepted menus.
class FakeTrayIcon : public TrayIcon {
public:
    Result<void> set_menu(const std::vector<TrayMenuItem>& items) override {
        if (set_menu_error) return fail(*set_menu_error);
        menus.push_back(items);
        return {};
    }
    std::vector<std::vector<TrayMenuItem>> menus;  // menus put in place after creation
    std::optional<QString> set_menu_error;
};

// Builds fake icons and keeps what the tray asked for.
struct FakeTray {
    // Every call counts in creations, failed ones too, but options and icon are kept only on
    // success, so they always describe the last icon actually made.
    TrayIconFactory factory() {
        return [this](const TrayIconOptions& options) -> Result<std::shared_ptr<TrayIcon>> {
            ++creations;
            if (create_error) return fail(*create_error);
            this->options = options;
            icon = std::make_shared<FakeTrayIcon>();
            return std::shared_ptr<TrayIcon>(icon);
        };
    }
    int creations = 0;
    std::optional<QString> create_error;
    TrayIconOptions options;
    std::shared_ptr<FakeTrayIcon> icon;
};

// Appends each formatted line to the caller's vector and ignores the level. The vector must
// outlive the target; the fixture uninstalls the facility in TearDown, before its logged member is
// destroyed.
class MemoryTarget : public log::Target {
public:
    explicit MemoryTarget(Calls& lines) : lines_(lines) {}
    void write(log::Level, const std::string& line) override { lines_.push_back(line); }

private:
    Calls& lines_;
};

// Labels in menu order, so a whole menu can be compared against kChineseTexts or kEnglishTexts in
// one check.
Calls texts_of(const std::vector<TrayMenuItem>& items) {
    Calls texts;
    for (const auto& item : items) texts.push_back(item.text.toStdString());
    return texts;
}

// Expected full text of an INFO line from the tray, prefix included, as it reaches the target.
std::string record(const std::string& message) { return "[INFO quillmark_lib::tray] " + message; }

// Labels in menu order: settings, check update, about, restart, exit. The Chinese set is the
// built-in one, used whenever no language file is read.
const Calls kChineseTexts = {"设置", "检查更新", "关于", "重启", "退出"};
const Calls kEnglishTexts = {"Settings", "Check Update", "About", "Restart", "Exit"};
// A document holding the five labels under the tray key, in the form the tray reads from
// language.json.
constexpr const char* kEnglishFile =
    R"({"tray":{"settings":"Settings","checkUpdate":"Check Update","about":"About","restart":"Restart","exit":"Exit"}})";

class TrayTest : public ::testing::Test {
protected:
    // Installs a fresh log facility for each test whose only target appends to logged, so
    // take_logged sees only the lines of this test.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        app.new_windows_visible = true;  // a main window made anew comes back as its saved state shows it
        auto facility = std::make_shared<log::Facility>();
        facility->add_target(std::make_unique<MemoryTarget>(logged));
        log::install(facility);
    }
    void TearDown() override { log::uninstall(); }

    // The language file sits directly in the data directory.
    QString language_path() const { return QDir(dir.path()).filePath("language.json"); }
    void write_language(const QByteArray& content) {
        QFile file(language_path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // The record the tray writes before reading the file, naming the file's full path.
    std::string path_record() const { return record("语言配置文件路径：" + language_path().toStdString()); }
    // Returns the lines logged so far and leaves logged empty, so each check sees only what
    // followed the previous take.
    Calls take_logged() { return std::exchange(logged, {}); }

    // Must stay declared before app: members are built in declaration order, and app's directories
    // come from dir.path().
    QTemporaryDir dir;
    FakeApp app{data_dir(dir.path())};
    FakeTray tray;
    Calls logged;
};

// With no language file, setup makes exactly one icon with the built-in menu and stores its handle
// in the app's TrayState.
TEST_F(TrayTest, StartUpCreatesOneIconWithTheBuiltInMenu) {
    ASSERT_TRUE(setup_tray(app, tray.factory()));

    EXPECT_EQ(tray.creations, 1);
    auto state = app.state<TrayState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->icon_handle, tray.icon);
    // Equal data pointers show the options refer to the app's own icon pixels. The 1024 bytes are
    // 16 x 16 pixels of 4 RGBA bytes each, which matches size 16.
    EXPECT_EQ(tray.options.rgba.data(), app.icon_pixels.data());
    EXPECT_EQ(tray.options.rgba.size(), 1024u);
    EXPECT_EQ(tray.options.size, 16);
    // The menu must not open on a left click, because a left release toggles the main window
    // instead.
    EXPECT_FALSE(tray.options.menu_on_left_click);
    EXPECT_EQ(texts_of(tray.options.menu), kChineseTexts);
    Calls ids;
    for (const auto& item : tray.options.menu) {
        ids.push_back(item.id.toStdString());
        EXPECT_TRUE(item.enabled);
    }
    EXPECT_EQ(ids, (Calls{"settings", "check_update", "about", "restart", "exit"}));
    // With no file, the path record comes first, then the record that the default configuration is
    // used.
    EXPECT_EQ(take_logged(), (Calls{path_record(), record("使用默认托盘语言配置")}));
}

// Each reload reads the file again and sets the new labels on the icon made at setup rather than
// creating another.
TEST_F(TrayTest, ReloadRelabelsTheSameIconFromTheFile) {
    ASSERT_TRUE(setup_tray(app, tray.factory()));
    take_logged();
    write_language(kEnglishFile);

    ASSERT_TRUE(reload_tray_menu(app));
    ASSERT_TRUE(reload_tray_menu(app));

    EXPECT_EQ(tray.creations, 1);
    ASSERT_EQ(tray.icon->menus.size(), 2u);
    EXPECT_EQ(texts_of(tray.icon->menus[0]), kEnglishTexts);
    EXPECT_EQ(texts_of(tray.icon->menus[1]), kEnglishTexts);
    // Each reload logs three records in this order: the reload notice, the path, then the
    // configuration used.
    const Calls one_reload = {record("重新加载托盘菜单语言"), path_record(), record("使用缓存托盘语言配置")};
    Calls two_reloads = one_reload;
    two_reloads.insert(two_reloads.end(), one_reload.begin(), one_reload.end());
    EXPECT_EQ(take_logged(), two_reloads);

    // A second setup keeps the first state and its icon.
    ASSERT_TRUE(setup_tray(app, tray.factory()));
    EXPECT_EQ(tray.creations, 1);
    // A repeat setup still sets the menu once on the kept icon, which makes three menus in all.
    EXPECT_EQ(tray.icon->menus.size(), 3u);
}

// At start a broken file only falls back to the built-in labels and logs the error, but a reload
// returns that same error and sets no menu.
TEST_F(TrayTest, BrokenLanguageFileFallsBackAtStartAndIsRefusedOnReload) {
    struct Broken {
        const char* what;
        std::function<void()> make;
        std::string error;
    };
    const std::vector<Broken> cases = {
        {"not a document", [&] { write_language(R"({"tray":{}})"); }, "missing field `settings` at line 1 column 10"},
        {"a byte-order mark", [&] { write_language(QByteArray("\xEF\xBB\xBF") + kEnglishFile); },
         "expected value at line 1 column 1"},
        {"a folder of that name", [&] { ASSERT_TRUE(QDir(dir.path()).mkdir("language.json")); },
         "Is a directory (os error 21)"},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears whatever the previous case left under that name, whether a folder or a file.
        QDir(language_path()).removeRecursively();
        QFile::remove(language_path());
        // A fresh app and factory for each case, so no TrayState or earlier text carries over.
        FakeApp fresh(data_dir(dir.path()));
        FakeTray fresh_tray;
        c.make();
        take_logged();

        ASSERT_TRUE(setup_tray(fresh, fresh_tray.factory()));
        EXPECT_EQ(texts_of(fresh_tray.options.menu), kChineseTexts);
        // On failure the error record comes after the configuration record, whereas a start with
        // no file goes straight from the path to the default record.
        EXPECT_EQ(take_logged(), (Calls{path_record(), record("使用缓存托盘语言配置"),
                                        record("语言配置读取失败，使用默认托盘语言配置: " + c.error)}));

        auto reloaded = reload_tray_menu(fresh);
        ASSERT_FALSE(reloaded);
        EXPECT_EQ(reloaded.error().text.toStdString(), c.error);
        EXPECT_TRUE(fresh_tray.icon->menus.empty());  // the menu of the start stays
    }
}

TEST_F(TrayTest, MissingDataDirectoryIsReported) {
    // An AppDirs with no data path writes no path record, and the failure text is the tray's own
    // rather than an OS error.
    FakeApp homeless{AppDirs{}};
    ASSERT_TRUE(setup_tray(homeless, tray.factory()));
    EXPECT_EQ(texts_of(tray.options.menu), kChineseTexts);
    EXPECT_EQ(take_logged(), (Calls{record("语言配置读取失败，使用默认托盘语言配置: 未找到数据目录")}));

    auto reloaded = reload_tray_menu(homeless);
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().text, "未找到数据目录");
}

// Errors from the icon factory and from set_menu come back with their text unchanged.
TEST_F(TrayTest, ShellFailuresAreAnsweredUnchanged) {
    tray.create_error = "no tray today";
    auto started = setup_tray(app, tray.factory());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "no tray today");
    // Setup stores TrayState even when no icon could be made, leaving an empty handle; this is
    // what lets a later reload try creation again.
    ASSERT_TRUE(app.state<TrayState>());
    EXPECT_FALSE(app.state<TrayState>()->icon_handle);

    // A later refresh tries to create the icon again.
    tray.create_error.reset();
    ASSERT_TRUE(reload_tray_menu(app));
    EXPECT_EQ(tray.creations, 2);
    EXPECT_EQ(app.state<TrayState>()->icon_handle, tray.icon);

    // A menu refused on reload returns its error but keeps the existing handle.
    tray.icon->set_menu_error = "menu refused";
    auto reloaded = reload_tray_menu(app);
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().text, "menu refused");
    EXPECT_EQ(app.state<TrayState>()->icon_handle, tray.icon);
}

// Only a left-button Click release acts, and it toggles the main window: the first release shows
// and focuses it, the second hides it.
TEST_F(TrayTest, OnlyTheReleaseOfTheLeftButtonActs) {
    ASSERT_TRUE(setup_tray(app, tray.factory()));
    FakeWindow& main = app.add_window("main", /*visible=*/false);
    take_logged();
    using Kind = TrayIconEvent::Kind;
    const std::vector<TrayIconEvent> ignored = {
        {Kind::Click, MouseButton::Left, ButtonState::Pressed},
        {Kind::Click, MouseButton::Right, ButtonState::Pressed},
        {Kind::Click, MouseButton::Right, ButtonState::Released},
        {Kind::Click, MouseButton::Middle, ButtonState::Released},
        {Kind::DoubleClick, MouseButton::Left, ButtonState::Pressed},
        {Kind::Enter, MouseButton::Left, ButtonState::Released},
        {Kind::Move, MouseButton::Left, ButtonState::Released},
        {Kind::Leave, MouseButton::Left, ButtonState::Released},
    };
    // None of these events may touch the window or write a log line.
    for (const auto& event : ignored) tray.options.on_icon_event(event);
    EXPECT_TRUE(main.calls.empty());
    EXPECT_TRUE(take_logged().empty());

    const TrayIconEvent release{Kind::Click, MouseButton::Left, ButtonState::Released};
    tray.options.on_icon_event(release);
    // Showing a hidden window records show and two set_focus calls; hiding it records hide and
    // then set_focus.
    EXPECT_EQ(main.calls, (Calls{"show", "set_focus", "set_focus"}));
    tray.options.on_icon_event(release);
    EXPECT_EQ(main.calls, (Calls{"show", "set_focus", "set_focus", "hide", "set_focus"}));
    const std::string acted = record("触发系统托盘图标单击事件，打开主窗口");
    EXPECT_EQ(take_logged(), (Calls{acted, acted}));
}

// With no main window, a left release creates and shows one; if creation fails, it only logs.
TEST_F(TrayTest, ClickOutcomesByWindow) {
    ASSERT_TRUE(setup_tray(app, tray.factory()));
    const TrayIconEvent release{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Released};
    const std::string acted = record("触发系统托盘图标单击事件，打开主窗口");
    take_logged();

    {
        SCOPED_TRACE("main closed: a new one is shown");
        tray.options.on_icon_event(release);
        // The new window is created under the name main and starts visible because SetUp sets
        // new_windows_visible.
        EXPECT_EQ(app.created, (std::vector<QString>{"main"}));
        ASSERT_TRUE(app.window("main"));
        EXPECT_EQ(app.windows["main"]->calls, (Calls{"show", "set_focus", "set_focus"}));
        EXPECT_EQ(take_logged(), (Calls{acted}));
    }
    {
        SCOPED_TRACE("main closed and cannot be made");
        app.windows.clear();
        app.create_error = "no web engine";
        tray.options.on_icon_event(release);
        // The click record still comes first, followed by the record that the main window is
        // missing.
        EXPECT_EQ(take_logged(), (Calls{acted, record("主窗口不存在")}));
    }
}

// Each id is played on its own fresh app and checked for stdout text, log lines, broadcast events,
// exit codes and restarts. Ids must match exactly, so case or spacing variants get the unhandled
// line, which prints the id quoted with its quote, backslash and newline escaped.
TEST_F(TrayTest, MenuCommands) {
    ASSERT_TRUE(setup_tray(app, tray.factory()));
    take_logged();
    struct Command {
        QString id;
        std::string stdout_text;
        Calls logs = {};
        std::vector<QString> events = {};
        std::vector<int> exits = {};
        int restarts = 0;
    };
    // Every broadcast must carry a JSON string holding an empty QString as its payload.
    const QJsonValue empty_string{QString()};
    // Fields left out take the defaults in Command, so check_update expects its stdout line and
    // nothing else.
    const std::vector<Command> commands = {
        {"exit", "", {}, {}, {0}},
        {"restart", "", {}, {}, {}, 1},
        {"about", "", {record("打开关于窗口")}, {"open-about"}},
        {"settings", "打开设置窗口\n", {}, {"open-settings"}},
        {"check_update", "触发检查更新逻辑\n"},
        {"Exit", "菜单项 MenuId(\"Exit\") 未处理\n"},
        {" exit", "菜单项 MenuId(\" exit\") 未处理\n"},
        {"exit ", "菜单项 MenuId(\"exit \") 未处理\n"},
        {"a\"b\\c\n", "菜单项 MenuId(\"a\\\"b\\\\c\\n\") 未处理\n"},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.id.toStdString());
        FakeApp fresh(data_dir(dir.path()));
        FakeTray fresh_tray;
        ASSERT_TRUE(setup_tray(fresh, fresh_tray.factory()));
        take_logged();

        ::testing::internal::CaptureStdout();
        fresh_tray.options.on_menu_event(c.id);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.stdout_text);
        EXPECT_EQ(take_logged(), c.logs);
        std::vector<QString> events;
        for (const auto& [event, payload] : fresh.broadcasts()) {
            events.push_back(event);
            EXPECT_EQ(payload, empty_string);
        }
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(fresh.exit_codes, c.exits);
        EXPECT_EQ(fresh.restarts, c.restarts);
    }
}

// A failed restart is attempted once and logged, and no exit follows it; a failed broadcast logs
// only its error.
TEST_F(TrayTest, FailedRestartOrBroadcastLeavesTheProgramRunning) {
    ASSERT_TRUE(setup_tray(app, tray.factory()));
    take_logged();

    app.restart_error = "failed to start /usr/bin/quillmark";
    tray.options.on_menu_event("restart");
    EXPECT_EQ(app.restarts, 1);
    EXPECT_TRUE(app.exit_codes.empty());
    EXPECT_EQ(take_logged(), (Calls{record("重启失败: failed to start /usr/bin/quillmark")}));

    // Nothing follows a broadcast that failed: neither the record nor the line.
    app.set_broadcast_error("closed");
    ::testing::internal::CaptureStdout();
    tray.options.on_menu_event("about");
    tray.options.on_menu_event("settings");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(take_logged(),
              (Calls{record("发送 open-about 事件失败: closed"), record("发送 open-settings 事件失败: closed")}));
}

}  // namespace
}  // namespace qm
