/*
 * Tests app_grant against a permission table written out here: the exact set of
 * "plugin:NAME|COMMAND" keys it holds, that each key is allowed from the four window labels of
 * local pages, and that other labels, remote pages and keys differing in any character are refused
 * with a message naming the key as sent. It also tests the fs and opener scopes. expected_keys
 * expands the table and kLabels lists the windows, and the tests compare against these, so a
 * change in the grant shows up as a set difference.
 */
#include "config/grant.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>

// Readable failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace qm {
namespace {

// The grant by plug-in, as the application's permission table lists it.
std::set<QString> expected_keys() {
    // Each row holds a plug-in and its commands separated by comma and space. The fs row also ends
    // with two scope-* names, which become keys in the same form as commands.
    const std::pair<const char*, const char*> table[] = {
        {"app", "default_window_icon, identifier, name, version, shell_version"},
        {"autostart", "disable, enable, is_enabled"},
        {"clipboard-manager", "clear, read_image, read_text, write_html, write_image, write_text"},
        {"event", "ack, emit, emit_to, listen, unlisten"},
        {"fs",
         "copy_file, create, exists, fstat, ftruncate, lstat, mkdir, open, read, read_dir, read_file, read_text_file, "
         "read_text_file_lines, read_text_file_lines_next, remove, rename, seek, size, stat, truncate, unwatch, watch, "
         "write, write_file, write_text_file, scope-app-index, scope-app-recursive"},
        {"global-shortcut", "is_registered, register, unregister"},
        {"image", "from_bytes, from_path, new, rgba, size"},
        {"log", "log"},
        {"menu",
         "append, create_default, get, insert, is_checked, is_enabled, items, new, popup, prepend, remove, remove_at, "
         "set_accelerator, set_as_app_menu, set_as_help_menu_for_nsapp, set_as_window_menu, "
         "set_as_windows_menu_for_nsapp, set_checked, set_enabled, set_icon, set_text, text"},
        {"opener", "open_url, reveal_item_in_dir"},
        {"path", "basename, dirname, extname, is_absolute, join, normalize, resolve, resolve_directory"},
        {"process", "exit, restart"},
        {"resources", "close"},
        {"shell", "open"},
        {"sql", "close, execute, load, select"},
        {"store", "clear, delete, entries, get, get_store, has, keys, length, load, reload, reset, save, set, values"},
        {"tray",
         "get_by_id, new, remove_by_id, set_icon, set_icon_as_template, set_menu, set_show_menu_on_left_click, "
         "set_temp_dir_path, set_title, set_tooltip, set_visible"},
        {"updater", "check, download, download_and_install, install"},
        {"webview",
         "clear_all_browsing_data, create_webview, create_webview_window, get_all_webviews, internal_toggle_devtools, "
         "print, reparent, set_webview_background_color, set_webview_focus, set_webview_position, set_webview_size, "
         "set_webview_zoom, webview_close, webview_hide, webview_position, webview_show, webview_size"},
        {"window-state", "filename, restore_state, save_window_state"},
        {"window",
         "available_monitors, center, close, create, current_monitor, cursor_position, destroy, get_all_windows, hide, "
         "inner_position, inner_size, internal_toggle_maximize, is_always_on_top, is_closable, is_decorated, "
         "is_enabled, is_focused, is_fullscreen, is_maximizable, is_maximized, is_minimizable, is_minimized, "
         "is_resizable, is_visible, maximize, minimize, monitor_from_point, outer_position, outer_size, "
         "primary_monitor, request_user_attention, scale_factor, set_focus, show, theme, title"},
    };
    std::set<QString> keys;
    for (const auto& [plugin, commands] : table) {
        // For example, the row {"log", "log"} yields the single key "plugin:log|log".
        for (const QString& command : QString(commands).split(", "))
            keys.insert(QStringLiteral("plugin:%1|%2").arg(plugin, command));
    }
    return keys;
}

// The same four labels as the context's window list, in another order. Only membership matters.
const QStringList kLabels{"main", "settings", "tags", "about"};

// This is the text check returns for a refused key: the key exactly as sent, inside a fixed
// sentence.
QString refusal(const QString& key) { return "Command " + key + " not allowed by ACL"; }

TEST(AppGrant, HoldsExactlyTheTableOfTheApplication) {
    // The cast to AppGrant gives access to keys(), which hands back UTF-8 string views that are
    // converted here for comparison.
    const auto& grant = static_cast<const AppGrant&>(app_grant());
    std::set<QString> actual;
    for (std::string_view key : grant.keys()) actual.insert(QString::fromUtf8(key.data(), key.size()));
    EXPECT_EQ(actual, expected_keys());
    // 180 keys spread over the table's 21 plug-ins.
    EXPECT_EQ(actual.size(), 180u);
    std::set<QString> plugins;
    // section('|', 0, 0) keeps the text before the first bar, such as "plugin:sql".
    for (const QString& key : actual) plugins.insert(key.section('|', 0, 0));
    EXPECT_EQ(plugins.size(), 21u);
}

TEST(AppGrant, AllowsEveryKeyFromEachOfTheFourWindows) {
    const Grant& grant = app_grant();
    for (const QString& key : expected_keys()) {
        for (const QString& label : kLabels)
            EXPECT_EQ(grant.check(key, label, true), std::nullopt)
                << key.toStdString() << " from " << label.toStdString();
    }
}

TEST(AppGrant, RefusesOtherLabelsAndRemotePages) {
    const Grant& grant = app_grant();
    for (const QString& key :
         {QString("plugin:sql|load"), QString("plugin:app|version"), QString("plugin:fs|read_file")}) {
        // Labels must match exactly, so a change of case, a trailing space, an empty label and a
        // wildcard lookalike are all refused.
        for (const QString& label :
             {QString("other"), QString("Main"), QString("main "), QString(""), QString("main*")})
            EXPECT_EQ(grant.check(key, label, true), refusal(key)) << label.toStdString();
        // With false the page is remote, and even the four known labels are refused.
        for (const QString& label : kLabels) EXPECT_EQ(grant.check(key, label, false), refusal(key));
    }
}

TEST(AppGrant, RefusesUnknownAndNearMissKeysWithTheKeyAsSent) {
    const Grant& grant = app_grant();
    // Each near miss differs from an allowed key by case, a trailing space, a separator, an
    // underscore for a hyphen, an added segment or a suffix. None is matched after any
    // normalizing.
    const QString keys[] = {
        "plugin:sql|drop",
        "plugin:sql|load ",
        "plugin:SQL|load",
        "plugin:sql|Load",
        "plugin:sql|",
        "plugin:sql",
        "sql|load",
        "plugin:sql:load",
        "plugin:clipboard_manager|write_text",
        "plugin:fs|read_file/..",
        "plugin:app|shellversion",
        "reload_tray_menu",
        "",
        "plugin:log|log|log",
        "plugin:window|set_focus_",
    };
    for (const QString& key : keys) EXPECT_EQ(grant.check(key, "main", true), refusal(key)) << key.toStdString();
    // A NUL after a valid key must not end the comparison early. The refusal repeats the key with
    // its NUL.
    const QString with_nul = QString("plugin:sql|load") + QChar(0);
    EXPECT_EQ(grant.check(with_nul, "main", true), refusal(with_nul));
}

TEST(AppGrant, ScopesOfFileAccessAndOpener) {
    const Grant& grant = app_grant();
    // Scopes come back as ordered lists of patterns built on $APP… placeholders, and the list
    // order is part of the check.
    EXPECT_EQ(grant.scope("fs").allowed,
              (QStringList{"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPDATA/**", "$APPLOCALDATA",
                           "$APPLOCALDATA/*", "$APPLOCALDATA/**"}));
    // The denied list carves the journal file, and files named after it with a suffix, out of the
    // allowed local-data tree.
    EXPECT_EQ(grant.scope("fs").denied,
              (QStringList{"$APPLOCALDATA/clipboard-queue.journal", "$APPLOCALDATA/clipboard-queue.journal.*"}));
    EXPECT_EQ(grant.scope("opener").allowed, (QStringList{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_TRUE(grant.scope("opener").denied.isEmpty());
    // A plug-in with no scope gives empty lists rather than failing.
    EXPECT_TRUE(grant.scope("sql").allowed.isEmpty());
    EXPECT_TRUE(grant.scope("shell").allowed.isEmpty());
}

}  // namespace
}  // namespace qm
