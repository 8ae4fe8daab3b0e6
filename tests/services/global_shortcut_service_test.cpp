/*
 * Drives the global shortcut plugin through its register, unregister and is_registered commands
 * with a fake key grabber, so no display or real keyboard is involved. The fixture gives the
 * plugin a factory that stores the plugin's handler in FakeKeyboard and returns a FakeGrabber
 * writing into that same FakeKeyboard. FakeKeyboard::press then replays key events through the
 * stored handler, and the plugin's messages land in FakeApp's sent list. The tests cover canonical
 * accelerator text, all-or-nothing registration, which page owns a shortcut, cleanup when a page
 * closes, argument checks, and retrying after the grabber could not be made.
 */
#include "services/global_shortcut_service.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonObject>
#include <set>

#include "tests/core/fake_app.h"

namespace qm {
namespace {

using testing::call;
using testing::FakeApp;

// Holds what was grabbed; a test plays the keyboard through press().
struct FakeKeyboard {
    // Texts of the accelerators grabbed right now; FakeGrabber adds and removes them, and tests
    // compare the whole set.
    std::set<QString> grabbed;
    // Accelerator texts that grab() refuses, as if another application held them.
    std::set<QString> held_elsewhere;
    // Set by the fixture's factory; press() calls it, so a test may press keys only after a
    // registration has made a grabber.
    KeyGrabber::Handler handler;
    // Counts the grabbers the factory has built; it shows that none is made before the first
    // registration.
    int made = 0;
    // While false the factory fails, as it would with no display.
    bool display = true;

    // Parses with the plugin's own parse_accelerator, so the handler gets the same Accelerator a
    // grab would; value() needs text that parses.
    void press(const QString& text, KeyState state) { handler(parse_accelerator(text).value(), state); }
};

class FakeGrabber : public KeyGrabber {
public:
    explicit FakeGrabber(FakeKeyboard& keyboard) : keyboard_(keyboard) {}
    // A refused text leaves grabbed untouched, so a test can see whether the plugin gave back the
    // earlier grabs of the same call.
    Result<void> grab(const Accelerator& a) override {
        if (keyboard_.held_elsewhere.contains(a.text()))
            return fail(QStringLiteral("shortcut %1 is held by another application").arg(a.text()));
        keyboard_.grabbed.insert(a.text());
        return {};
    }
    void ungrab(const Accelerator& a) override { keyboard_.grabbed.erase(a.text()); }

private:
    // The grabber refers to the fixture's keyboard and must not outlive the fixture.
    FakeKeyboard& keyboard_;
};

class GlobalShortcutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The plugin calls this factory only when it needs a grabber, not in setup, which is why
        // made is still 0 after SetUp.
        plugin_ = global_shortcut_plugin([this](KeyGrabber::Handler handler) -> Result<std::unique_ptr<KeyGrabber>> {
            if (!keyboard_.display) return fail("global shortcuts need an X11 display");
            ++keyboard_.made;
            keyboard_.handler = std::move(handler);
            return std::unique_ptr<KeyGrabber>(std::make_unique<FakeGrabber>(keyboard_));
        });
        ASSERT_TRUE(plugin_->setup(app_));
    }
    Result<QJsonValue> run(const QString& command, const QJsonObject& args, const QString& label = "main") {
        return call(*plugin_, app_, command, args, label);
    }
    // The handler goes as the text "__CHANNEL__:" followed by the number, the form the plugin
    // reads as a channel; label names the calling page.
    Result<QJsonValue> register_(const QJsonArray& shortcuts, qint64 channel, const QString& label = "main") {
        return run("register", {{"shortcuts", shortcuts}, {"handler", QStringLiteral("__CHANNEL__:%1").arg(channel)}},
                   label);
    }
    // Success becomes "<ok>", so EXPECT_EQ prints a readable mismatch whichever way the result
    // went.
    static QString error_of(const Result<QJsonValue>& r) { return r ? QStringLiteral("<ok>") : r.error().text; }

    // Declared before app_ because members start in declaration order, so the directory exists
    // before FakeApp takes its path.
    QTemporaryDir root_;
    FakeApp app_{root_.path()};
    FakeKeyboard keyboard_;
    std::unique_ptr<Plugin> plugin_;
};

TEST_F(GlobalShortcutTest, RegisterDeliversEachPressAndReleaseToThePagesChannel) {
    EXPECT_EQ(keyboard_.made, 0) << "no grabber before the first registration";
    ASSERT_TRUE(register_({"Super+C"}, 7));
    EXPECT_EQ(keyboard_.grabbed, std::set<QString>{"Super+C"});
    // Lookup ignores case: "super+c" finds the registered "Super+C".
    EXPECT_EQ(run("is_registered", {{"shortcut", "super+c"}}).value(), QJsonValue(true));
    EXPECT_EQ(run("is_registered", {{"shortcut", "Ctrl+F"}}).value(), QJsonValue(false));

    keyboard_.press("Super+C", KeyState::Pressed);
    keyboard_.press("Super+C", KeyState::Released);
    const auto sent = app_.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].label, "main");
    EXPECT_EQ(sent[0].channel, 7);
    EXPECT_EQ(sent[0].message.toObject().value("shortcut").toString(), "Super+C");
    EXPECT_EQ(sent[0].message.toObject().value("state").toString(), "Pressed");
    EXPECT_EQ(sent[1].message.toObject().value("state").toString(), "Released");
    // A press and its release carry the same id, so a page can pair them.
    EXPECT_EQ(sent[0].message.toObject().value("id"), sent[1].message.toObject().value("id"));
}

TEST_F(GlobalShortcutTest, TheSettingsPageMovesTheWakeUpCombination) {
    ASSERT_TRUE(register_({"Super+C"}, 1, "main"));
    // Another page cannot take a held combination, even written in other case; the error shows the
    // canonical spelling.
    EXPECT_EQ(error_of(register_({"super+C"}, 2, "settings")), "shortcut Super+C is already registered");
    // Settings tries the new combination, then main moves its registration.
    ASSERT_TRUE(register_({"Ctrl+Shift+K"}, 2, "settings"));
    ASSERT_TRUE(run("unregister", {{"shortcuts", QJsonArray{"Ctrl+Shift+K"}}}, "settings"));
    // Unregistering a shortcut the page never held is not an error.
    ASSERT_TRUE(run("unregister", {{"shortcuts", QJsonArray{"Super+C", "Alt+F4"}}}, "main"));  // Alt+F4 was never ours
    ASSERT_TRUE(register_({"Ctrl+Shift+K"}, 3, "main"));
    EXPECT_EQ(keyboard_.grabbed, std::set<QString>{"Ctrl+Shift+K"});
    keyboard_.press("Ctrl+Shift+K", KeyState::Pressed);
    ASSERT_EQ(app_.sent().size(), 1u);
    // Only main's latest registration on channel 3 gets the press; settings' channel 2 gets
    // nothing.
    EXPECT_EQ(app_.sent()[0].channel, 3);
}

TEST_F(GlobalShortcutTest, AllOrNoneAndKeysHeldElsewhere) {
    keyboard_.held_elsewhere.insert("Ctrl+Alt+T");
    // Super+V is grabbed before Ctrl+Alt+T fails, so the plugin has to ungrab it again for the
    // list to be all or none.
    EXPECT_EQ(error_of(register_({"Super+V", "Ctrl+Alt+T"}, 1)), "shortcut Ctrl+Alt+T is held by another application");
    EXPECT_TRUE(keyboard_.grabbed.empty()) << "the first grab was given back";
    EXPECT_EQ(run("is_registered", {{"shortcut", "Super+V"}}).value(), QJsonValue(false));
}

TEST_F(GlobalShortcutTest, APagesShortcutsEndWithIt) {
    ASSERT_TRUE(register_({"Super+C"}, 1, "main"));
    ASSERT_TRUE(register_({"Super+X"}, 1, "settings"));
    // Closing a page ungrabs just its own shortcuts.
    plugin_->on_page_closed(app_, "settings");
    EXPECT_EQ(keyboard_.grabbed, std::set<QString>{"Super+C"});
    // The fake handler still runs for a shortcut that is no longer registered; the plugin must
    // drop it.
    keyboard_.press("Super+X", KeyState::Pressed);  // a press that was already on its way
    EXPECT_TRUE(app_.sent().empty());
    // A reloaded page registers again.
    plugin_->on_page_closed(app_, "main");
    EXPECT_EQ(run("is_registered", {{"shortcut", "Super+C"}}).value(), QJsonValue(false));
    // Once main has closed, its former combination can be registered again.
    EXPECT_TRUE(register_({"Super+C"}, 9, "main"));
}

TEST_F(GlobalShortcutTest, ArgumentsAndAcceleratorsOfTheWrongShape) {
    struct Case {
        const char* command;
        QJsonObject args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"register",
         {{"handler", "__CHANNEL__:1"}},
         "invalid args `shortcuts` for command `register`: expected an array of strings"},
        {"register",
         {{"shortcuts", QJsonArray{1}}, {"handler", 1}},
         "invalid args `shortcuts` for command `register`: expected an array of strings"},
        {"register",
         {{"shortcuts", QJsonArray{"Super+C"}}},
         "invalid args `handler` for command `register`: expected a channel"},
        {"register",
         {{"shortcuts", QJsonArray{"Super+C"}}, {"handler", "channel"}},
         "invalid args `handler` for command `register`: expected a channel"},
        {"register",
         {{"shortcuts", QJsonArray{"Ctrl+Shift"}}, {"handler", 1}},
         "invalid shortcut \"Ctrl+Shift\": no key after the modifiers"},
        {"register",
         {{"shortcuts", QJsonArray{"Super+Nope"}}, {"handler", 1}},
         "invalid shortcut \"Super+Nope\": unknown key \"Nope\""},
        // A bare key would record what the user types in other programs; nothing of the list is taken.
        {"register",
         {{"shortcuts", QJsonArray{"a"}}, {"handler", 1}},
         "shortcut A is refused: a key that types or edits text needs Ctrl, Alt or Super"},
        {"register",
         {{"shortcuts", QJsonArray{"Ctrl+Alt+K", "Shift+Enter"}}, {"handler", 1}},
         "shortcut Shift+ENTER is refused: a key that types or edits text needs Ctrl, Alt or Super"},
        {"unregister",
         {{"shortcuts", "Super+C"}},
         "invalid args `shortcuts` for command `unregister`: expected an array of strings"},
        {"is_registered", {}, "invalid args `shortcut` for command `is_registered`: expected a string"},
        {"is_registered", {{"shortcut", "Super"}}, "invalid shortcut \"Super\": no key after the modifiers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Each case must fail with exactly this text; the check after the loop shows that none of
        // them left a grab.
        EXPECT_EQ(error_of(run(c.command, c.args)).toStdString(), c.error);
    }
    EXPECT_TRUE(keyboard_.grabbed.empty());
}

TEST_F(GlobalShortcutTest, NoDisplayIsAnErrorAndALaterRegistrationTriesAgain) {
    // The failed factory call leaves no grabber, so the next registration calls the factory again
    // and succeeds.
    keyboard_.display = false;
    EXPECT_EQ(error_of(register_({"Super+C"}, 1)), "global shortcuts need an X11 display");
    keyboard_.display = true;
    EXPECT_TRUE(register_({"Super+C"}, 1));
}

}  // namespace
}  // namespace qm
