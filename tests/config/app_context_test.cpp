/*
 * Tests the fixed values that build_app_context returns: identity and package data, the window
 * labels, the main window's size and flags, the updater plugin settings and the built-in 16-pixel
 * icon. It also tests that parse_semver accepts only three plain dotted numbers. Each test builds
 * a fresh context. The grant and the assets are compared by address with app_grant() and
 * embedded_assets(), so the context points at those shared objects.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QUrl>
#include <stdexcept>

#include "config/default_icon.h"
#include "config/grant.h"
#include "core/assets.h"

namespace qm {
namespace {

TEST(AppContext, IdentityAndPackage) {
    const AppContext c = build_app_context();
    EXPECT_EQ(c.product_name, "Quillmark");
    EXPECT_EQ(c.version, "0.0.3");
    EXPECT_EQ(c.identifier, "com.zov.Quillmark");
    EXPECT_EQ(c.package.name, "Quillmark");
    EXPECT_EQ(c.package.version_text, "0.0.3");
    // The numeric version is version_text split into its three parts: "0.0.3" gives 0, 0 and 3.
    EXPECT_EQ(std::tuple(c.package.version.major, c.package.version.minor, c.package.version.patch),
              std::tuple(0, 0, 3));
    EXPECT_EQ(c.package.description, QStringLiteral("简易的剪贴板管理工具"));
    EXPECT_EQ(c.package.authors, QStringList{"Quillmark developers"});
    EXPECT_EQ(c.package.crate_name, "Quillmark");
    EXPECT_EQ(c.grant, &app_grant());
    EXPECT_EQ(c.assets, &embedded_assets());
}

TEST(AppContext, TheProgramsWindowsAreTheLabelsTheGrantKnows) {
    // The labels are listed in sorted order. The grant test holds the same four names in another
    // order.
    EXPECT_EQ(build_app_context().window_labels, (QStringList{"about", "main", "settings", "tags"}));
}

TEST(AppContext, DeclaresTheHiddenFramelessHistoryWindow) {
    const WindowConfig w = build_app_context().main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "main");
    EXPECT_EQ(w.url, "/list");
    EXPECT_EQ(std::tuple(w.width, w.height), std::tuple(350.0, 550.0));
    EXPECT_EQ(w.min_width, 350.0);
    EXPECT_EQ(w.min_height, 550.0);
    // Neither a maximum size nor a fixed position is set.
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
    // The window starts hidden, without a frame, above other windows and outside the taskbar, with
    // file drops off.
    EXPECT_EQ(std::tuple(w.visible, w.decorations, w.always_on_top, w.skip_taskbar, w.drag_drop_enabled),
              std::tuple(false, false, true, true, false));
    EXPECT_EQ(std::tuple(w.resizable, w.focus, w.center, w.maximized, w.fullscreen),
              std::tuple(true, true, false, false, false));
}

TEST(AppContext, TheHistoryWindowHidesWhenTheDesktopClosesIt) {
    // Its page holds the clipboard history: closing it must not end that page.
    EXPECT_TRUE(build_app_context().main_window.hide_on_close);
    // A default WindowConfig has hide_on_close false, so the main window must set it itself.
    EXPECT_FALSE(WindowConfig{}.hide_on_close);
}

TEST(AppContext, UpdaterSettingsHoldAnEndpointAndAPublicKeyFile) {
    const QJsonObject plugins = build_app_context().plugin_config;
    EXPECT_EQ(plugins.keys(), QStringList{"updater"});
    const QJsonObject updater = plugins.value("updater").toObject();
    EXPECT_EQ(updater.keys(), (QStringList{"endpoints", "pubkey"}));

    const QJsonArray endpoints = updater.value("endpoints").toArray();
    ASSERT_EQ(endpoints.size(), 1);
    const QUrl endpoint(endpoints[0].toString(), QUrl::StrictMode);
    EXPECT_TRUE(endpoint.isValid());
    EXPECT_EQ(endpoint.scheme(), "https");
    EXPECT_TRUE(endpoint.path().endsWith("/latest.json"));
    // A '{' in the text would mean a placeholder left in the URL. The endpoint must be a fixed
    // address.
    EXPECT_FALSE(endpoints[0].toString().contains('{'));

    const QString pubkey = updater.value("pubkey").toString();
    // The key is a base64 text of 152 characters. Decoded, it must be a comment line and a base64
    // line, each ending in a newline, so the split yields three parts with an empty last one.
    EXPECT_EQ(pubkey.size(), 152);
    auto file = QByteArray::fromBase64Encoding(pubkey.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(file);
    const QList<QByteArray> lines = (*file).split('\n');
    ASSERT_EQ(lines.size(), 3);  // two lines, each ended
    EXPECT_TRUE(lines[0].startsWith("untrusted comment: "));
    EXPECT_TRUE(QByteArray::fromBase64Encoding(lines[1], QByteArray::AbortOnBase64DecodingErrors));
    EXPECT_TRUE(lines[2].isEmpty());
}

TEST(AppContext, DefaultWindowIconIsTheSixteenPixelIcon) {
    const AppContext c = build_app_context();
    // 16 × 16 pixels × 4 RGBA bytes = 1,024 bytes.
    ASSERT_EQ(c.default_window_icon.size(), 1024u);
    EXPECT_EQ(c.default_window_icon_size, 16);
    // The same data pointer shows that the context refers to the built-in pixel array.
    EXPECT_EQ(c.default_window_icon.data(), default_window_icon_rgba().data());
    // Pixel (x, y) starts at byte (y·16 + x)·4, so (3, 3) is at 204. Its bytes are R, G, B and A.
    const auto px = [&](int x, int y) { return c.default_window_icon.subspan(std::size_t(y * 16 + x) * 4, 4); };
    for (int x = 0; x < 16; ++x) EXPECT_EQ(px(x, 0)[3], 0) << "top row, x=" << x;
    // Light blue near the tile's top left, opaque; something teal or violet drawn on it.
    EXPECT_EQ(px(3, 3)[3], 255);
    EXPECT_GT(px(3, 3)[2], px(3, 3)[0]);
    int strokes = 0;
    for (int y = 1; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const auto p = px(x, y);
            // For example, an opaque pixel with R 40 and G 150 counts, while R 40 with G 220 does
            // not.
            if (p[3] == 255 && p[1] > p[0] + 60 && p[1] < 200) ++strokes;  // teal: green well over red
        }
    }
    EXPECT_GT(strokes, 3);
}

TEST(ParseSemver, AcceptsPlainVersionsOnly) {
    const SemVer v = parse_semver("12.0.345");
    EXPECT_EQ(std::tuple(v.major, v.minor, v.patch), std::tuple(12, 0, 345));
    // Each of these is rejected: a wrong number of parts, an empty part, a prefix, a pre-release
    // or build suffix, a leading zero, a sign, surrounding space, and an eleven-digit part.
    for (const char* bad : {"", "0.0", "0.0.3.1", "0..3", "v0.0.3", "0.0.3-beta", "0.0.3+build", "00.0.3", "0.01.3",
                            "0.0.-3", " 0.0.3", "0.0.99999999999"}) {
        EXPECT_THROW(parse_semver(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace qm
