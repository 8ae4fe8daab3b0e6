// Real grabs on an X server, pressed with xdotool. Needs DISPLAY (Xvfb is
// fine) and xdotool; skipped without them.
#include "platform/x11/key_grabber_x11.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <thread>

#include "services/global_shortcut_service.h"
#include "tests/core/fake_app.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::FakeApp;

// QProcess::execute returns xdotool's exit code, or a negative value if it could not start or
// crashed, so only a clean exit counts as success.
bool xdotool(const QStringList& args) { return QProcess::execute("xdotool", args) == 0; }

class X11GrabTest : public ::testing::Test {
protected:
    // A missing display or xdotool skips the test instead of failing it, and setup must succeed
    // before any test registers shortcuts.
    void SetUp() override {
        if (qEnvironmentVariable("DISPLAY").isEmpty()) GTEST_SKIP() << "no DISPLAY";
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "no xdotool";
        plugin_ = global_shortcut_plugin();
        ASSERT_TRUE(plugin_->setup(app_));
    }
    // TearDown runs even after a skip in SetUp, and plugin_ is still null then.
    void TearDown() override {
        if (plugin_) plugin_->on_exit(app_);
    }
    // Registers one accelerator on the given channel, and the messages for that shortcut come back
    // tagged with this channel.
    Result<QJsonValue> register_(const QString& accelerator, qint64 channel) {
        return call(*plugin_, app_, "register", {{"shortcuts", QJsonArray{accelerator}}, {"handler", channel}});
    }
    // Keeps each message's "state" in order, so a sequence can be compared with e.g. {"Pressed",
    // "Released"}.
    std::vector<QString> states(const std::vector<testing::ChannelMessage>& messages) {
        std::vector<QString> out;
        for (const auto& m : messages) out.push_back(m.message.toObject().value("state").toString());
        return out;
    }

    // root_ is declared before app_ because members are built in declaration order, and app_ needs
    // the folder's path.
    QTemporaryDir root_;
    FakeApp app_{root_.path()};
    std::unique_ptr<Plugin> plugin_;
};

TEST_F(X11GrabTest, XdotoolPressesReachThePageOncePerPressAndRelease) {
    auto registered = register_("Super+C", 5);
    ASSERT_TRUE(registered) << registered.error().text.toStdString();
    ASSERT_TRUE(xdotool({"key", "super+c"}));
    auto sent = app_.wait_for_messages(2, 5s);
    ASSERT_EQ(states(sent), (std::vector<QString>{"Pressed", "Released"}));
    EXPECT_EQ(sent[0].channel, 5);
    EXPECT_EQ(sent[0].message.toObject().value("shortcut").toString(), "Super+C");

    // NumLock and CapsLock on change nothing.
    for (const char* lock : {"Num_Lock", "Caps_Lock"}) {
        SCOPED_TRACE(lock);
        // The first lock press turns the lock on, the combination is pressed under it, and the
        // second press turns it off again for the next round.
        ASSERT_TRUE(xdotool({"key", lock}));
        ASSERT_TRUE(xdotool({"key", "super+c"}));
        ASSERT_TRUE(xdotool({"key", lock}));
        // Each round waits for two more messages: 2 become 4, then 6, hence the final count of 6.
        sent = app_.wait_for_messages(sent.size() + 2, 5s);
        EXPECT_EQ(states(sent).back(), "Released");
    }
    EXPECT_EQ(sent.size(), 6u);

    // Other modifiers make another combination.
    ASSERT_TRUE(xdotool({"key", "super+shift+c", "c"}));
    // With no message expected there is nothing to wait for, so a fixed pause gives stray messages
    // time to arrive before counting.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app_.sent().size(), 6u);
}

TEST_F(X11GrabTest, HoldingTheKeyReportsOnePressAndOneRelease) {
    auto registered = register_("Ctrl+Alt+K", 1);
    ASSERT_TRUE(registered) << registered.error().text.toStdString();
    ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+k"}));
    std::this_thread::sleep_for(1200ms);  // long enough for key repeat to start
    ASSERT_TRUE(xdotool({"keyup", "ctrl+alt+k"}));
    auto sent = app_.wait_for_messages(2, 5s);
    // After the two awaited messages, a further pause lets any extra Pressed from key repeat
    // arrive, and app_.sent() then shows every message.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(states(app_.sent()), (std::vector<QString>{"Pressed", "Released"}));
}

TEST_F(X11GrabTest, ACombinationAnotherClientHoldsIsRefused) {
    // Another connection is another client to the X server.
    auto other = x11_key_grabber([](const Accelerator&, KeyState) {});
    ASSERT_TRUE(other);
    auto accelerator = parse_accelerator("Ctrl+Alt+F5").value();
    ASSERT_TRUE(other.value()->grab(accelerator));
    // The accelerator goes in as lower case, yet the error names it Ctrl+Alt+F5.
    EXPECT_EQ(register_("ctrl+alt+f5", 1).error().text, "shortcut Ctrl+Alt+F5 is held by another application");
    // A refused registration leaves the shortcut unregistered.
    EXPECT_EQ(call(*plugin_, app_, "is_registered", {{"shortcut", "Ctrl+Alt+F5"}}).value(), QJsonValue(false));

    other.value()->ungrab(accelerator);
    EXPECT_TRUE(register_("Ctrl+Alt+F5", 1)) << "free once the other client let go";
}

TEST_F(X11GrabTest, UnregisterLetsTheKeyGo) {
    auto registered = register_("Super+Z", 1);
    ASSERT_TRUE(registered) << registered.error().text.toStdString();
    ASSERT_TRUE(call(*plugin_, app_, "unregister", {{"shortcuts", QJsonArray{"Super+Z"}}}));
    ASSERT_TRUE(xdotool({"key", "super+z"}));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(app_.sent().empty());
    // Another client can take it now.
    auto other = x11_key_grabber([](const Accelerator&, KeyState) {});
    ASSERT_TRUE(other);
    // A second client's grab succeeding shows that the X grab itself was released, not only that
    // messages stopped.
    EXPECT_TRUE(other.value()->grab(parse_accelerator("Super+Z").value()));
}

}  // namespace
}  // namespace qm
