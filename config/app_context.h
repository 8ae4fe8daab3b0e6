#pragma once
// The compiled-in description of the application the shell starts from.
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/window_config.h"

namespace qm {

class AssetTable;
class Grant;

struct SemVer {
    int major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
    QString name;
    SemVer version;
    QString version_text;
    QStringList authors;
    QString description;
    QString crate_name;
};

// Names the program's folders; known before the context is built, so that
// a second start can be refused before anything else runs.
inline constexpr char kAppIdentifier[] = "com.zov.Quillmark";

struct AppContext {
    QString product_name;
    QString version;
    QString identifier;
    WindowConfig main_window;
    // The program's windows: "main" above and those its pages open. A page
    // may make no window under another label.
    QStringList window_labels;
    QJsonObject plugin_config;  // "updater": {endpoints, pubkey}
    PackageInfo package;
    const AssetTable* assets = nullptr;
    std::span<const std::uint8_t> default_window_icon;  // 16x16 RGBA, 1024 bytes
    int default_window_icon_size = 16;
    const Grant* grant = nullptr;
};

// "MAJOR.MINOR.PATCH" in decimal without leading zeros; throws std::invalid_argument
// on anything else (this program's versions carry no pre-release or build part).
SemVer parse_semver(std::string_view text);

// Straight-line construction from constants. Throws on a constant that does not parse.
AppContext build_app_context();

}  // namespace qm
