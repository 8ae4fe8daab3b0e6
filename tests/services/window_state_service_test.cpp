/*
 * Checks the plugin that writes the open windows' states to .window-state.json in the config
 * directory and restores them when a window is created. setup loads the file, on_window_created
 * either applies a saved state or shows and focuses the window, and on_exit or the
 * save_window_state command writes the file back. The tests cover restoring, cutting sizes to the
 * screens and skipping malformed input. They also cover keeping the earlier file whole when a save
 * fails and not blocking on a FIFO in the file's place.
 */
#include "services/window_state_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <future>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"

#include "tests/core/fake_app.h"

namespace qm {
namespace {

WindowConfig main_config() {
    WindowConfig config;
    config.label = "main";
    return config;
}

TEST(WindowState, WithoutASavedStateAWindowIsShownAndFocused) {
    QTemporaryDir dir;
    testing::FakeApp app;
    app.dirs_.config = dir.path();
    auto plugin = window_state_plugin();
    ASSERT_TRUE(plugin->setup(app).ok());
    auto* main = static_cast<testing::FakeWindow*>(app.create_window(main_config()).value());
    plugin->on_window_created(app, *main);
    // With no file, the window is shown and then focused, in that order, and no state is applied.
    EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "set_focus"}));
}

TEST(WindowState, ExitSavesTheOpenWindowsAndTheNextStartRestoresThem) {
    QTemporaryDir dir;
    {
        testing::FakeApp app;
        app.dirs_.config = dir.path() + "/nested";  // created when missing
        auto plugin = window_state_plugin();
        ASSERT_TRUE(plugin->setup(app).ok());
        auto* main = static_cast<testing::FakeWindow*>(app.create_window(main_config()).value());
        main->st = WindowState{QRect(10, 20, 400, 600), false, false, false, false};
        // on_exit writes the states before this app goes out of scope, so the second app below
        // reads what this one saved.
        plugin->on_exit(app);
    }
    testing::FakeApp app;
    app.dirs_.config = dir.path() + "/nested";
    ASSERT_TRUE(QFile::exists(dir.path() + "/nested/.window-state.json"));
    auto plugin = window_state_plugin();
    ASSERT_TRUE(plugin->setup(app).ok());
    auto* main = static_cast<testing::FakeWindow*>(app.create_window(main_config()).value());
    plugin->on_window_created(app, *main);
    // A restored window gets apply_state alone, with no show, so its saved visibility decides
    // whether it appears.
    EXPECT_EQ(main->calls, (std::vector<std::string>{"apply_state"}));
    EXPECT_EQ(main->st.geometry, QRect(10, 20, 400, 600));
    EXPECT_FALSE(main->st.visible);  // saved hidden: stays hidden
}

TEST(WindowState, ASavedSizePastTheScreensIsCutToThem) {
    // The pages may write the file: its sizes are restored no larger than a page may ask for.
    QTemporaryDir dir;
    QFile file(dir.path() + "/.window-state.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"main": {"width": 16384, "height": 500, "x": 5, "y": 6, "visible": true},
                   "tags": {"width": 400, "height": 9000, "x": 0, "y": 0, "visible": true}})");
    file.close();
    testing::FakeApp app;
    app.dirs_.config = dir.path();
    // With screens of 1920 by 1080, main's width of 16384 becomes 1920 and tags' height of 9000
    // becomes 1080, while positions and in-range sizes are kept.
    app.screens = QSize(1920, 1080);
    auto plugin = window_state_plugin();
    ASSERT_TRUE(plugin->setup(app).ok());
    WindowConfig tags_config;
    tags_config.label = "tags";
    auto* main = static_cast<testing::FakeWindow*>(app.create_window(main_config()).value());
    auto* tags = static_cast<testing::FakeWindow*>(app.create_window(tags_config).value());
    plugin->on_window_created(app, *main);
    plugin->on_window_created(app, *tags);
    EXPECT_EQ(main->st.geometry, QRect(5, 6, 1920, 500));
    EXPECT_EQ(tags->st.geometry, QRect(0, 0, 400, 1080));
}

TEST(WindowState, MalformedFilesAndEntriesAreSkipped) {
    // Text that is not JSON and a top-level array both give an empty map rather than an error.
    EXPECT_TRUE(parse_window_states("not json").empty());
    EXPECT_TRUE(parse_window_states("[1,2]").empty());
    // An entry that is not an object ("bad") or that lacks a size ("nosize") is dropped on its
    // own, and main survives.
    auto states = parse_window_states(
        R"({"main":{"width":350,"height":550,"x":1,"y":2,"visible":true},"bad":5,"nosize":{"x":1}})");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states["main"].geometry, QRect(1, 2, 350, 550));
    EXPECT_TRUE(states["main"].visible);
    auto round = parse_window_states(serialize_window_states(states));
    EXPECT_EQ(round["main"].geometry, states["main"].geometry);
}

// Collects the lines of the process-wide log while it lives.
class CapturedLog {
public:
    // install makes this facility the process-wide log, so each line written while the object
    // lives reaches lines_.
    CapturedLog() {
        auto facility = std::make_shared<log::Facility>();
        facility->add_target(std::unique_ptr<log::Target>(new Forward(lines_)));
        log::install(facility);
    }
    ~CapturedLog() { log::uninstall(); }
    const std::vector<std::string>& lines() const { return *lines_; }

private:
    struct Forward : log::Target {
        explicit Forward(std::shared_ptr<std::vector<std::string>> lines) : lines(std::move(lines)) {}
        void write(log::Level, const std::string& line) override { lines->push_back(line); }
        std::shared_ptr<std::vector<std::string>> lines;
    };
    // The vector is shared with Forward, so it lives as long as either the facility's target or
    // this object.
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

// A full disk, as far as this process can tell: files may not grow beyond a few bytes.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first, so a write past the limit fails with an error the plugin can
    // report instead of the signal ending the test process.
    explicit FileSizeLimit(rlim_t bytes) {
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        // The limit comes back before the handler, so no write made under the small limit can meet
        // the default action of SIGXFSZ.
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST(WindowState, AFailedSaveKeepsTheEarlierFileWholeAndIsLoggedAndAnswered) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/.window-state.json";
    const QByteArray earlier =
        R"({"main":{"width":350,"height":550,"x":1,"y":2,"maximized":false,"visible":true,"decorated":false,"fullscreen":false}})";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    }
    testing::FakeApp app;
    app.dirs_.config = dir.path();
    auto plugin = window_state_plugin();
    ASSERT_TRUE(plugin->setup(app).ok());
    WindowConfig config;
    config.label = "main";
    auto* main = static_cast<testing::FakeWindow*>(app.create_window(config).value());
    main->st = WindowState{QRect(10, 20, 400, 600), false, true, false, false};

    CapturedLog log;
    QString answered;
    {
        // 16 bytes is far below the serialized state, so both the save on exit and the save
        // command below fail.
        FileSizeLimit full(16);
        plugin->on_exit(app);
        // The callback keeps the error text of a failed answer; a success leaves answered empty,
        // and the check at the end then fails.
        Invocation inv{"save_window_state", {}, Caller{"main", true}, [&](Result<QJsonValue> r) {
                           if (!r) answered = r.error().text;
                       }};
        ASSERT_TRUE(plugin->handle(app, inv));
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), earlier);
    // Hidden entries are listed too, since the state file's name starts with a dot, so a temporary
    // file left by a failed save would show here.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{".window-state.json"});  // no leftovers
    // Two lines for the two failed saves: one from on_exit and one from the command.
    ASSERT_EQ(log.lines().size(), 2u);
    const std::string prefix =
        "[ERROR quillmark::window_state] cannot save the window states to " + path.toStdString() + ": ";
    // rfind with position 0 can only match at the start, so this checks that the line begins with
    // the prefix.
    EXPECT_EQ(log.lines()[0].rfind(prefix, 0), 0u) << log.lines()[0];
    EXPECT_TRUE(answered.startsWith("cannot save the window states to " + path + ": ")) << answered.toStdString();
}

// A FIFO in the state file's place would hold the start until a writer came.
TEST(WindowState, AStateFileThatIsNotARegularFileIsSkippedWithoutBlocking) {
    QTemporaryDir dir;
    testing::FakeApp app;
    app.dirs_.config = dir.path();
    const QByteArray fifo = QFile::encodeName(dir.path() + "/.window-state.json");
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    auto plugin = window_state_plugin();
    // setup runs on its own thread, so a blocking open cannot hang the test; three seconds bound
    // the wait.
    auto setup = std::async(std::launch::async, [&] { return plugin->setup(app).ok(); });
    if (setup.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        ::close(::open(fifo.constData(), O_WRONLY | O_NONBLOCK));  // lets it go, so the test ends
        setup.wait();
        FAIL() << "the start blocked on the FIFO";
    }
    EXPECT_TRUE(setup.get());
    WindowConfig config;
    config.label = "main";
    auto* main = static_cast<testing::FakeWindow*>(app.create_window(config).value());
    plugin->on_window_created(app, *main);
    // The FIFO counts as no saved state, so the window is shown and focused as in the first test.
    EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "set_focus"}));
}

}  // namespace
}  // namespace qm
