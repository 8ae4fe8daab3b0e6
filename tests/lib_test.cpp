#include "lib.h"

#include <gtest/gtest.h>

#include "core/builder.h"
#include "tests/core/fake_app.h"

namespace qm {
namespace {

TEST(Startup, RegistersThePluginsInTheirOrderWithTheHookAndTheDispatcher) {
    Builder builder;
    register_plugins(builder);
    QStringList names;
    for (const auto& plugin : builder.plugins()) names << plugin->name();
    EXPECT_EQ(names, (QStringList{"updater", "shell", "global-shortcut", "store", "window-state", "log", "process",
                                  "fs", "clipboard-manager", "opener", "sql", "tray_manager", "clipboard_manager"}));
    EXPECT_TRUE(builder.setup_hook());
    EXPECT_TRUE(builder.dispatcher());
}

TEST(Startup, OnlyTheWindowStatePluginShowsNewWindowsItself) {
    Builder builder;
    register_plugins(builder);
    QStringList restorers;
    for (const auto& plugin : builder.plugins())
        if (plugin->restores_window_state()) restorers << plugin->name();
    EXPECT_EQ(restorers, QStringList{"window-state"});
}

TEST(Startup, TheDispatcherTakesOnlyTheExactName) {
    testing::FakeApp app;
    for (const char* name : {"Reload_tray_menu", "reload_tray_menu ", "reload_tray_men", "RELOAD_TRAY_MENU", "",
                             "reload_tray_menu\n", "plugin:reload_tray_menu"}) {
        bool answered = false;
        Invocation inv{QString::fromUtf8(name), {}, Caller{"settings", true},
                       [&](Result<QJsonValue>) { answered = true; }};
        EXPECT_FALSE(dispatch_command(app, inv)) << name;
        EXPECT_FALSE(answered) << name;
    }
    // The exact name is taken and answered (here with the tray's error, as the
    // fake application has no tray).
    std::optional<Result<QJsonValue>> answer;
    Invocation inv{"reload_tray_menu", {{"ignored", 1}}, Caller{"settings", true},
                   [&](Result<QJsonValue> r) { answer = std::move(r); }};
    EXPECT_TRUE(dispatch_command(app, inv));
    ASSERT_TRUE(answer.has_value());
}

}  // namespace
}  // namespace qm
