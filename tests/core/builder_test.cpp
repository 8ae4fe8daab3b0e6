/*
 * Checks how Builder registers plugins and how run_plugin_setups runs their setups. The
 * recording() helper makes plugins that push their name into a shared vector and can fail on
 * request, so each test can see which setups ran, in what order, and what error text came back.
 */
#include "core/builder.h"

#include <gtest/gtest.h>

#include "tests/core/fake_app.h"

namespace qm {
namespace {

// The lambda captures ran by reference, so the vector must outlive every setup call. It captures
// name and ok by value. With ok false, the setup still records its name before it fails.
std::unique_ptr<Plugin> recording(const QString& name, std::vector<QString>& ran, bool ok = true) {
    return std::make_unique<SimplePlugin>(name, [&ran, name, ok](App&) -> Result<void> {
        ran.push_back(name);
        if (!ok) return fail("cannot open logs.log");
        return {};
    });
}

TEST(Builder, RegisteringANameAgainReplacesTheEarlierEntryAndMovesItLast) {
    std::vector<QString> ran;
    Builder builder;
    // The second "updater" replaces the first one. The expected order, shell then updater, shows
    // that the replacement also moves to the end.
    builder.plugin(recording("updater", ran)).plugin(recording("shell", ran)).plugin(recording("updater", ran));
    ASSERT_EQ(builder.plugins().size(), 2u);
    EXPECT_EQ(builder.plugins()[0]->name(), "shell");
    EXPECT_EQ(builder.plugins()[1]->name(), "updater");
}

TEST(Builder, SetupsRunInOrderAndTheFirstFailureStopsTheRest) {
    std::vector<QString> ran;
    Builder builder;
    builder.plugin(recording("updater", ran))
        .plugin(recording("log", ran, false))
        .plugin(recording("tray_manager", ran))
        .plugin(recording("clipboard_manager", ran));
    testing::FakeApp app;
    auto result = run_plugin_setups(app, builder.plugins());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "failed to initialize plugin `log`: cannot open logs.log");
    // clipboard_manager and tray_manager never appear in ran, so setups run in order and stop
    // after the first failure.
    EXPECT_EQ(ran, (std::vector<QString>{"updater", "log"}));
}

TEST(Builder, AThrowingSetupIsAFailureNotACrash) {
    Builder builder;
    // The setup throws instead of returning a failure. The expected text shows the exception's
    // message wrapped with the plugin name, as a returned error would be.
    builder.plugin(std::make_unique<SimplePlugin>("tray_manager",
                                                  [](App&) -> Result<void> { throw std::runtime_error("no tray"); }));
    testing::FakeApp app;
    auto result = run_plugin_setups(app, builder.plugins());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "failed to initialize plugin `tray_manager`: no tray");
}

}  // namespace
}  // namespace qm
