#include "config/app_context.h"

#include <QJsonArray>
#include <charconv>
#include <stdexcept>
#include <string>

#include "config/default_icon.h"
#include "config/grant.h"
#include "core/assets.h"

namespace qm {
namespace {

constexpr const char* kVersion = "0.0.3";

// Updates are signed with the key pair whose public half this is (a minisign
// public-key file, base64). No update check is ever started by the program.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEEzQ0E5QTFBOUFBMDQ4NEQKUldSTlNLQ2FHcHJLbzcrOFlkZG41bFpX"
    "SE1HckpCd2RBQytpbHRTdm5jNS92MC81WlRZaitiMHUK";
constexpr const char* kUpdaterEndpoint = "https://updates.quillmark.invalid/latest.json";

int parse_semver_number(std::string_view part, std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    const bool leading_zero = part.size() > 1 && part.front() == '0';
    const bool digits_only = part.find_first_not_of("0123456789") == std::string_view::npos;
    if (part.empty() || !digits_only || ec != std::errc() || end != part.data() + part.size() || leading_zero)
        throw std::invalid_argument("not a semantic version: \"" + std::string(text) + "\"");
    return value;
}

WindowConfig main_window() {
    WindowConfig main;
    main.label = "main";
    main.title = "main";
    main.url = "/list";
    main.width = 350;
    main.height = 550;
    main.min_width = 350;
    main.min_height = 550;
    main.visible = false;  // the window-state service shows it when it is created
    main.decorations = false;
    main.always_on_top = true;
    main.skip_taskbar = true;
    main.drag_drop_enabled = false;  // drag and drop inside the page reaches the page
    main.hide_on_close = true;       // its page is what stores the clipboard history
    return main;
}

}  // namespace

SemVer parse_semver(std::string_view text) {
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos)
        throw std::invalid_argument("not a semantic version: \"" + std::string(text) + "\"");
    SemVer v;
    v.major = parse_semver_number(text.substr(0, first), text);
    v.minor = parse_semver_number(text.substr(first + 1, second - first - 1), text);
    v.patch = parse_semver_number(text.substr(second + 1), text);
    return v;
}

AppContext build_app_context() {
    AppContext context;
    context.product_name = "Quillmark";
    context.version = kVersion;
    context.identifier = QString::fromLatin1(kAppIdentifier);
    context.main_window = main_window();

    QJsonObject updater;
    updater.insert("endpoints", QJsonArray{kUpdaterEndpoint});
    updater.insert("pubkey", kUpdaterPubkey);
    context.plugin_config.insert("updater", updater);

    context.package.name = "Quillmark";
    context.package.version = parse_semver(kVersion);
    context.package.version_text = kVersion;
    context.package.authors = QStringList{"Quillmark developers"};
    context.package.description = QStringLiteral("简易的剪贴板管理工具");
    context.package.crate_name = "Quillmark";

    context.assets = &embedded_assets();
    context.default_window_icon = default_window_icon_rgba();
    context.default_window_icon_size = 16;
    context.grant = &app_grant();
    // The labels the grant lets call the platform, no more and no fewer.
    for (const std::string_view label : static_cast<const AppGrant&>(app_grant()).labels())
        context.window_labels << QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
    return context;
}

}  // namespace qm
