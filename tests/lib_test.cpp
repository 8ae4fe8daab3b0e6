#include "lib.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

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

// Under the address sanitizer its own allocator stands in for the system's.
#if defined(__SANITIZE_ADDRESS__)
#define QM_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifndef QM_SANITIZER_ALLOCATOR
TEST(Startup, LargeBuffersGoBackToTheSystemEvenAfterOneOfTheSameSizeWasFreed) {
    keep_large_buffers_out_of_the_heap();
    constexpr std::size_t kImageSize = std::size_t{8} << 20;
    // The second round comes after a buffer of the same size was freed, when
    // the allocator's default would have taken it into its heap.
    for (int round = 0; round < 2; ++round) {
        const std::size_t mapped_before = mallinfo2().hblkhd;
        auto* buffer = static_cast<volatile char*>(std::malloc(kImageSize));
        ASSERT_NE(buffer, nullptr);
        buffer[kImageSize - 1] = 1;
        EXPECT_GE(mallinfo2().hblkhd, mapped_before + kImageSize) << "round " << round;
        std::free(const_cast<char*>(buffer));
        EXPECT_EQ(mallinfo2().hblkhd, mapped_before) << "round " << round;
    }
}
#endif

TEST(Startup, TheDispatcherTakesOnlyTheExactName) {
    testing::FakeApp app;
    for (const char* name : {"Reload_tray_menu", "reload_tray_menu ", "reload_tray_men", "RELOAD_TRAY_MENU", "",
                             "reload_tray_menu\n", "plugin:reload_tray_menu"}) {
        bool answered = false;
        Invocation inv{
            QString::fromUtf8(name), {}, Caller{"settings", true}, [&](Result<QJsonValue>) { answered = true; }};
        EXPECT_FALSE(dispatch_command(app, inv)) << name;
        EXPECT_FALSE(answered) << name;
    }
    // The exact name is taken and answered (here with the tray's error, as the
    // fake application has no tray).
    std::optional<Result<QJsonValue>> answer;
    Invocation inv{"reload_tray_menu", {{"ignored", 1}}, Caller{"settings", true}, [&](Result<QJsonValue> r) {
                       answer = std::move(r);
                   }};
    EXPECT_TRUE(dispatch_command(app, inv));
    ASSERT_TRUE(answer.has_value());
}

}  // namespace
}  // namespace qm
