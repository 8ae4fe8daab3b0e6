/*
 * Drives the process plug-in's exit and restart commands through a FakeApp and checks what reaches
 * the app's exit and restart hooks. It also checks which code values are refused before anything
 * ends.
 */
#include "services/process_service.h"

#include <gtest/gtest.h>

#include "tests/core/fake_app.h"

namespace qm {
namespace {

using testing::call;
using testing::FakeApp;

TEST(ProcessService, ExitAnswersThenAsksTheLoopToEndWithTheCode) {
    QTemporaryDir root;
    FakeApp app(root.path());
    auto plugin = process_plugin();
    EXPECT_TRUE(call(*plugin, app, "exit", {{"code", 0}}));
    EXPECT_TRUE(call(*plugin, app, "exit", {{"code", 3}}));
    // With no code given, the exit still goes through and records 0, the third entry checked
    // below.
    EXPECT_TRUE(call(*plugin, app, "exit", {}));
    EXPECT_EQ(app.exit_codes, (std::vector<int>{0, 3, 0}));

    // A numeric string, a fraction and a number far outside int range are each refused with one
    // message, so code must be a JSON integer.
    for (const QJsonValue& bad : {QJsonValue("0"), QJsonValue(1.5), QJsonValue(1e12)}) {
        auto r = call(*plugin, app, "exit", {{"code", bad}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "invalid args `code` for command `exit`: expected an integer");
    }
    EXPECT_EQ(app.exit_codes.size(), 3u) << "a refused exit ends nothing";
}

TEST(ProcessService, RestartPassesOnWhetherANewProcessStarted) {
    QTemporaryDir root;
    FakeApp app(root.path());
    auto plugin = process_plugin();
    EXPECT_TRUE(call(*plugin, app, "restart", {}));
    // From here the fake's restart fails with this text, and the plug-in must hand it back
    // unchanged.
    app.restart_error = "failed to start /usr/bin/quillmark";
    auto r = call(*plugin, app, "restart", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "failed to start /usr/bin/quillmark");
    // Both calls reach the app's restart hook, the failing one included.
    EXPECT_EQ(app.restarts, 2);
    EXPECT_TRUE(app.exit_codes.empty()) << "a restart delivers no exit event";
}

}  // namespace
}  // namespace qm
