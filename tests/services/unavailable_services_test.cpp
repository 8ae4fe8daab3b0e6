/*
 * Sets up the store and updater plugins on a fake app rooted in a temporary directory, then checks
 * that each granted command fails with a fixed "not available" message, while other names still
 * report as unknown.
 */
#include <gtest/gtest.h>

#include "services/store_service.h"
#include "services/updater_service.h"
#include "tests/core/fake_app.h"

namespace qm {
namespace {

using testing::call;
using testing::FakeApp;

TEST(UnavailableServices, GrantedCommandsAnswerNotAvailable) {
    QTemporaryDir root;
    FakeApp app(root.path());
    auto store = store_plugin();
    auto updater = updater_plugin();
    ASSERT_TRUE(store->setup(app));
    ASSERT_TRUE(updater->setup(app));
    // Each command gets empty arguments, and streaming the command name tells which one produced a
    // wrong error.
    for (const char* command : {"get", "set", "load", "save", "clear"})
        EXPECT_EQ(call(*store, app, command, {}).error().text, "the key-value store is not available") << command;
    for (const char* command : {"check", "download", "download_and_install", "install"})
        EXPECT_EQ(call(*updater, app, command, {}).error().text, "updates are not available") << command;
    // Names the grant does not know stay unknown commands.
    EXPECT_EQ(call(*store, app, "drop", {}).error().text, "unknown command drop");
    EXPECT_EQ(call(*updater, app, "apply", {}).error().text, "unknown command apply");
    // Plugin names are checked after setup.
    EXPECT_EQ(store->name(), "store");
    EXPECT_EQ(updater->name(), "updater");
}

}  // namespace
}  // namespace qm
