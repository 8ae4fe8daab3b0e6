/*
 * Holds the application's command grant: a compile-time sorted table of permitted plug-in command
 * keys, a short list of window labels, and the fs and opener scopes that the constructor fills in.
 * check allows a call only from a local origin whose window label and command key are both in the
 * tables, found by binary search over byte-wise ordered string_views. scope hands out a plug-in's
 * scope by name, and app_grant keeps one shared instance for the whole program.
 */
#include "config/grant.h"

#include <algorithm>
#include <array>

namespace qm {
namespace {

// The platform commands the pages may call, by plug-in. The two "fs|scope-*"
// keys are scope permissions: granted, yet no command carries their names.
constexpr auto kGrantedKeys = [] {
    // The declared size must equal the number of entries. More entries fail to compile, and fewer
    // leave empty string_views at the end, which the checks below reject.
    std::array<std::string_view, 180> keys{
        // app
        "plugin:app|default_window_icon",
        "plugin:app|identifier",
        "plugin:app|name",
        "plugin:app|version",
        "plugin:app|shell_version",
        // autostart
        "plugin:autostart|disable",
        "plugin:autostart|enable",
        "plugin:autostart|is_enabled",
        // clipboard-manager
        "plugin:clipboard-manager|clear",
        "plugin:clipboard-manager|read_image",
        "plugin:clipboard-manager|read_text",
        "plugin:clipboard-manager|write_html",
        "plugin:clipboard-manager|write_image",
        "plugin:clipboard-manager|write_text",
        // event
        "plugin:event|emit",
        "plugin:event|emit_to",
        "plugin:event|ack",
        "plugin:event|listen",
        "plugin:event|unlisten",
        // fs
        "plugin:fs|copy_file",
        "plugin:fs|create",
        "plugin:fs|exists",
        "plugin:fs|fstat",
        "plugin:fs|ftruncate",
        "plugin:fs|lstat",
        "plugin:fs|mkdir",
        "plugin:fs|open",
        "plugin:fs|read",
        "plugin:fs|read_dir",
        "plugin:fs|read_file",
        "plugin:fs|read_text_file",
        "plugin:fs|read_text_file_lines",
        "plugin:fs|read_text_file_lines_next",
        "plugin:fs|remove",
        "plugin:fs|rename",
        "plugin:fs|seek",
        "plugin:fs|size",
        "plugin:fs|stat",
        "plugin:fs|truncate",
        "plugin:fs|unwatch",
        "plugin:fs|watch",
        "plugin:fs|write",
        "plugin:fs|write_file",
        "plugin:fs|write_text_file",
        "plugin:fs|scope-app-index",
        "plugin:fs|scope-app-recursive",
        // global-shortcut
        "plugin:global-shortcut|is_registered",
        "plugin:global-shortcut|register",
        "plugin:global-shortcut|unregister",
        // image
        "plugin:image|from_bytes",
        "plugin:image|from_path",
        "plugin:image|new",
        "plugin:image|rgba",
        "plugin:image|size",
        // log
        "plugin:log|log",
        // menu
        "plugin:menu|append",
        "plugin:menu|create_default",
        "plugin:menu|get",
        "plugin:menu|insert",
        "plugin:menu|is_checked",
        "plugin:menu|is_enabled",
        "plugin:menu|items",
        "plugin:menu|new",
        "plugin:menu|popup",
        "plugin:menu|prepend",
        "plugin:menu|remove",
        "plugin:menu|remove_at",
        "plugin:menu|set_accelerator",
        "plugin:menu|set_as_app_menu",
        "plugin:menu|set_as_help_menu_for_nsapp",
        "plugin:menu|set_as_window_menu",
        "plugin:menu|set_as_windows_menu_for_nsapp",
        "plugin:menu|set_checked",
        "plugin:menu|set_enabled",
        "plugin:menu|set_icon",
        "plugin:menu|set_text",
        "plugin:menu|text",
        // opener
        "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir",
        // path
        "plugin:path|basename",
        "plugin:path|dirname",
        "plugin:path|extname",
        "plugin:path|is_absolute",
        "plugin:path|join",
        "plugin:path|normalize",
        "plugin:path|resolve",
        "plugin:path|resolve_directory",
        // process
        "plugin:process|exit",
        "plugin:process|restart",
        // resources
        "plugin:resources|close",
        // shell
        "plugin:shell|open",
        // sql
        "plugin:sql|close",
        "plugin:sql|execute",
        "plugin:sql|load",
        "plugin:sql|select",
        // store
        "plugin:store|clear",
        "plugin:store|delete",
        "plugin:store|entries",
        "plugin:store|get",
        "plugin:store|get_store",
        "plugin:store|has",
        "plugin:store|keys",
        "plugin:store|length",
        "plugin:store|load",
        "plugin:store|reload",
        "plugin:store|reset",
        "plugin:store|save",
        "plugin:store|set",
        "plugin:store|values",
        // tray
        "plugin:tray|get_by_id",
        "plugin:tray|new",
        "plugin:tray|remove_by_id",
        "plugin:tray|set_icon",
        "plugin:tray|set_icon_as_template",
        "plugin:tray|set_menu",
        "plugin:tray|set_show_menu_on_left_click",
        "plugin:tray|set_temp_dir_path",
        "plugin:tray|set_title",
        "plugin:tray|set_tooltip",
        "plugin:tray|set_visible",
        // updater
        "plugin:updater|check",
        "plugin:updater|download",
        "plugin:updater|download_and_install",
        "plugin:updater|install",
        // webview
        "plugin:webview|clear_all_browsing_data",
        "plugin:webview|create_webview",
        "plugin:webview|create_webview_window",
        "plugin:webview|get_all_webviews",
        "plugin:webview|internal_toggle_devtools",
        "plugin:webview|print",
        "plugin:webview|reparent",
        "plugin:webview|set_webview_background_color",
        "plugin:webview|set_webview_focus",
        "plugin:webview|set_webview_position",
        "plugin:webview|set_webview_size",
        "plugin:webview|set_webview_zoom",
        "plugin:webview|webview_close",
        "plugin:webview|webview_hide",
        "plugin:webview|webview_position",
        "plugin:webview|webview_show",
        "plugin:webview|webview_size",
        // window-state
        "plugin:window-state|filename",
        "plugin:window-state|restore_state",
        "plugin:window-state|save_window_state",
        // window
        "plugin:window|available_monitors",
        "plugin:window|center",
        "plugin:window|close",
        "plugin:window|create",
        "plugin:window|current_monitor",
        "plugin:window|cursor_position",
        "plugin:window|destroy",
        "plugin:window|get_all_windows",
        "plugin:window|hide",
        "plugin:window|inner_position",
        "plugin:window|inner_size",
        "plugin:window|internal_toggle_maximize",
        "plugin:window|is_always_on_top",
        "plugin:window|is_closable",
        "plugin:window|is_decorated",
        "plugin:window|is_enabled",
        "plugin:window|is_focused",
        "plugin:window|is_fullscreen",
        "plugin:window|is_maximizable",
        "plugin:window|is_maximized",
        "plugin:window|is_minimizable",
        "plugin:window|is_minimized",
        "plugin:window|is_resizable",
        "plugin:window|is_visible",
        "plugin:window|maximize",
        "plugin:window|minimize",
        "plugin:window|monitor_from_point",
        "plugin:window|outer_position",
        "plugin:window|outer_size",
        "plugin:window|primary_monitor",
        "plugin:window|request_user_attention",
        "plugin:window|scale_factor",
        "plugin:window|set_focus",
        "plugin:window|show",
        "plugin:window|theme",
        "plugin:window|title",
    };
    // Sorting at compile time lets lookups use binary search and puts any duplicates next to each
    // other.
    std::sort(keys.begin(), keys.end());
    return keys;
}();
// After sorting, equal keys are adjacent, so one pass finds a repeated entry.
static_assert(std::adjacent_find(kGrantedKeys.begin(), kGrantedKeys.end()) == kGrantedKeys.end(),
              "a granted key is listed twice");
// An unfilled slot is an empty string_view, the smallest possible value, so it would sort to the
// front.
static_assert(!kGrantedKeys.front().empty(), "fewer granted keys than the table's size");

// Plain labels, matched exactly: a window created under any other label is refused.
constexpr std::array<std::string_view, 4> kGrantedLabels{"about", "main", "settings", "tags"};

// Binary search needs sorted input. kGrantedKeys is sorted above, but kGrantedLabels is not sorted
// by code and relies on being written in alphabetical order, so a new label must be placed
// accordingly.
bool contains(std::span<const std::string_view> sorted, std::string_view value) {
    return std::binary_search(sorted.begin(), sorted.end(), value);
}

}  // namespace

// These patterns name folders and files through variables such as $APPDATA; how they are matched
// is left to the code that reads the Scope.
AppGrant::AppGrant() {
    fs_.allowed = {"$APPCONFIG",  "$APPCONFIG/*",  "$APPDATA",        "$APPDATA/*",
                   "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/*", "$APPLOCALDATA/**"};
    // The journal of copies not yet stored, its rewrite's temporary files and
    // what is kept beside it: the program's own, not the pages' data.
    fs_.denied = {"$APPLOCALDATA/clipboard-queue.journal", "$APPLOCALDATA/clipboard-queue.journal.*"};
    // The opener's scope admits these four schemes as patterns.
    opener_.allowed = {"mailto:*", "tel:*", "http://*", "https://*"};
}

// Compares UTF-8 bytes, which matches the tables' byte ordering. A non-local origin is refused
// whatever its label and key, and the label is tested before the key. Example:
// "plugin:fs|read_file" from local "settings" passes and gives nullopt, while the same key from
// label "editor" gives "Command plugin:fs|read_file not allowed by ACL".
std::optional<QString> AppGrant::check(const QString& key, const QString& label, bool local) const {
    const QByteArray key_utf8 = key.toUtf8();
    const QByteArray label_utf8 = label.toUtf8();
    const bool granted = local &&
                         contains(kGrantedLabels, std::string_view(label_utf8.constData(), label_utf8.size())) &&
                         contains(kGrantedKeys, std::string_view(key_utf8.constData(), key_utf8.size()));
    if (granted) return std::nullopt;
    return "Command " + key + " not allowed by ACL";
}

// A plug-in other than fs and opener gets none_, a default-constructed Scope.
const Scope& AppGrant::scope(const QString& plugin) const {
    if (plugin == "fs") return fs_;
    if (plugin == "opener") return opener_;
    return none_;
}

// The spans view constexpr arrays with static storage, so they stay valid for the whole program.
std::span<const std::string_view> AppGrant::keys() const { return kGrantedKeys; }
std::span<const std::string_view> AppGrant::labels() const { return kGrantedLabels; }

// A function-local static: it is built on the first call, with initialization that C++ makes
// thread-safe, and then shared by every caller.
const Grant& app_grant() {
    static const AppGrant grant;
    return grant;
}

}  // namespace qm
