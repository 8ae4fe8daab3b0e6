#pragma once
// The tray menu: the plug-in "tray_manager", its state, its texts and the
// handlers of the icon's clicks and menu items. The notification-area icon
// itself sits behind `TrayIcon`, so everything here runs without a display.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/plugin.h"
#include "tray/tray_texts.h"

namespace qm {

class App;
class Window;

inline constexpr std::string_view TRAY_LOG_TARGET = "quillmark_lib::tray";

struct TrayMenuItem {
    QString id;
    QString text;
    bool enabled = true;  // no item has a keyboard accelerator
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };

// A pointer event on the icon. Only a click carries a state.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Released;
};

// One notification-area icon.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Puts a new menu in place of the current one; image and handlers stay.
    virtual Result<void> set_menu(const std::vector<TrayMenuItem>& items) = 0;
};

struct TrayIconOptions {
    std::span<const std::uint8_t> rgba;  // size x size pixels, four bytes each
    int size = 16;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;
    std::function<void(const TrayIconEvent&)> on_icon_event;
    std::function<void(const QString& id)> on_menu_event;
};

// The platform's way of putting an icon into the notification area.
using TrayIconFactory = std::function<Result<std::shared_ptr<TrayIcon>>(const TrayIconOptions&)>;

// Managed state of "tray_manager": the application's single tray icon.
struct TrayState {
    explicit TrayState(TrayIconFactory factory) : create_icon(std::move(factory)) {}

    const TrayIconFactory create_icon;
    // Held while the icon is created or its menu replaced; the handlers never take it.
    std::mutex icon_lock;
    std::shared_ptr<TrayIcon> icon_handle;  // empty until the icon exists, then never replaced
};

std::unique_ptr<Plugin> tray_manager_plugin(TrayIconFactory create_icon);
Result<void> setup_tray(App& app, TrayIconFactory create_icon);

// What to do with a "language.json" that exists but cannot be read or parsed.
enum class BadTexts {
    UseBuiltIn,  // start-up: log the reader's error and label the menu with the built-in texts
    Refuse,      // reload: answer the error and leave the current menu alone
};
Result<void> refresh_tray_menu(App& app, BadTexts bad_texts = BadTexts::Refuse);

// The texts of "language.json" in the data directory, or the built-in ones
// when no such file exists.
Result<Tray> load_tray_texts(App& app);
std::vector<TrayMenuItem> tray_menu_items(const Tray& texts);

void handle_tray_icon_event(App& app, const TrayIconEvent& event);
void handle_tray_menu_event(App& app, const QString& id);

// The program's own command: relabels the menu from "language.json".
Result<void> reload_tray_menu(App& app);

}  // namespace qm
