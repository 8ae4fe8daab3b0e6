/*
 * Registers global shortcuts as passive key grabs on the root window, over an xcb connection of
 * its own, and reports presses and releases of grabbed combinations to a handler from a reader
 * thread. start must run first: it loads the keyboard and modifier mappings, creates an unmapped
 * wake window and starts the reader. grab turns an accelerator into a keycode plus modifier mask
 * and grabs it once for each NumLock/CapsLock variant. grabs_ is shared between callers and the
 * reader under mutex_, while pressed_ belongs to the reader alone. Destruction ungrabs everything,
 * wakes and joins the reader, then disconnects.
 */
#include "platform/x11/key_grabber_x11.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <QHash>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

// The X error a checked grab returns when another client already holds the combination; any other
// code is reported by its number.
constexpr std::uint8_t kBadAccess = 10;

// Defaults for when the modifier mapping shows no such key; load_keyboard overwrites each one with
// the modifier bit whose keys carry that keysym.
struct ModifierMasks {
    std::uint16_t alt = XCB_MOD_MASK_1;
    std::uint16_t super = XCB_MOD_MASK_4;
    std::uint16_t num_lock = XCB_MOD_MASK_2;
};

// xcb allocates replies and errors with malloc, so Reply releases them with free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class X11KeyGrabber : public KeyGrabber {
public:
    X11KeyGrabber(xcb_connection_t* connection, Handler handler)
        : connection_(connection), handler_(std::move(handler)) {}

    ~X11KeyGrabber() override {
        {
            // Given back before we go, so that the keys are free once this returns.
            std::lock_guard lock(mutex_);
            for (const Grab& g : grabs_) ungrab_locked(Combination{g.keycode, g.modifiers});
            grabs_.clear();
        }
        // The reader blocks in xcb_wait_for_event, and only the client message sent to the wake
        // window makes it return.
        if (reader_.joinable()) {
            wake_reader();
            reader_.join();
        }
        // Only after the join, since the reader uses the connection until it returns.
        xcb_disconnect(connection_);
    }

    // Everything the reader and grab rely on is set before the thread starts, so the reader sees
    // root_, the masks and the wake window already filled in.
    Result<void> start() {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        // The root of the first screen of the setup.
        root_ = xcb_setup_roots_iterator(setup).data->root;
        min_keycode_ = setup->min_keycode;
        load_keyboard(setup->max_keycode);
        // An unmapped window of our own, only to wake the reader when we stop.
        wake_window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, wake_window_, root_, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        // Flushed so the window exists on the server before a wake message can be sent to it.
        xcb_flush(connection_);
        reader_ = std::thread([this] { read_events(); });
        return {};
    }

    // Two accelerators can reach the same combination: with '!' on the shifted level of the '1'
    // key, Ctrl+'!' and Ctrl+Shift+'1' both become the '1' keycode with Control and Shift, and the
    // second is refused as a duplicate.
    Result<void> grab(const Accelerator& accelerator) override {
        auto combination = combination_of(accelerator);
        if (!combination) return fail(QStringLiteral("no key of this keyboard makes %1").arg(accelerator.text()));
        std::lock_guard lock(mutex_);
        for (const Grab& g : grabs_)
            if (g.keycode == combination->keycode && g.modifiers == combination->modifiers)
                return fail(QStringLiteral("shortcut %1 is already registered as %2")
                                .arg(accelerator.text(), g.accelerator.text()));
        // The same combination with NumLock and CapsLock on or off.
        std::vector<xcb_void_cookie_t> cookies;
        // All four requests go out before any is checked, so the first check waits for the server
        // and the others already have their answers.
        for (std::uint16_t locks : lock_variants())
            cookies.push_back(xcb_grab_key_checked(connection_, 1, root_, combination->modifiers | locks,
                                                   combination->keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool taken = false;
        std::optional<std::uint8_t> other_error;
        for (const auto& cookie : cookies) {
            if (Reply<xcb_generic_error_t> error{xcb_request_check(connection_, cookie)}) {
                if (error->error_code == kBadAccess)
                    taken = true;
                else
                    other_error = error->error_code;
            }
        }
        // Some variants may have succeeded, so all four are ungrabbed before failing; a
        // held-by-another answer is reported ahead of any other error.
        if (taken || other_error) {
            ungrab_locked(*combination);
            if (taken)
                return fail(QStringLiteral("shortcut %1 is held by another application").arg(accelerator.text()));
            return fail(QStringLiteral("shortcut %1 could not be grabbed (X error %2)")
                            .arg(accelerator.text())
                            .arg(*other_error));
        }
        // Recorded only once every variant is held.
        grabs_.push_back(Grab{combination->keycode, combination->modifiers, accelerator});
        return {};
    }

    // Matched by accelerator equality rather than by combination; an accelerator that was never
    // grabbed is ignored.
    void ungrab(const Accelerator& accelerator) override {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.accelerator == accelerator; });
        if (it == grabs_.end()) return;
        ungrab_locked(Combination{it->keycode, it->modifiers});
        grabs_.erase(it);
    }

private:
    struct Combination {
        xcb_keycode_t keycode;
        std::uint16_t modifiers;
    };
    struct Grab {
        xcb_keycode_t keycode;
        std::uint16_t modifiers;
        Accelerator accelerator;
    };

    // With NumLock on Mod2 this gives the masks 0, 0x02, 0x10 and 0x12, so the grab fires
    // whichever of the two locks is on.
    std::vector<std::uint16_t> lock_variants() const {
        const std::uint16_t lock = XCB_MOD_MASK_LOCK, num = masks_.num_lock;
        return {0, lock, num, static_cast<std::uint16_t>(lock | num)};
    }

    // Waits for the server, so that the combination is free for others once this returns.
    void ungrab_locked(const Combination& combination) {
        for (std::uint16_t locks : lock_variants())
            xcb_ungrab_key(connection_, combination.keycode, root_, combination.modifiers | locks);
        // GetInputFocus is only a round trip: its reply comes after the server has handled the
        // ungrab requests sent before it.
        Reply<xcb_get_input_focus_reply_t> sync{
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)};
    }

    // keysyms_ becomes a table of one row per keycode from min_keycode_ up, per_keycode_ entries
    // wide; if the mapping request fails, per_keycode_ stays 0 and every later grab fails to find
    // a key.
    void load_keyboard(xcb_keycode_t max_keycode) {
        const int count = max_keycode - min_keycode_ + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> mapping{xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, min_keycode_, count), nullptr)};
        if (mapping) {
            per_keycode_ = mapping->keysyms_per_keycode;
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
            keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
        }
        Reply<xcb_get_modifier_mapping_reply_t> modifiers{
            xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr)};
        if (!modifiers) return;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const int per_modifier = modifiers->keycodes_per_modifier;
        // Which of Mod1..Mod5 Alt, Super and NumLock sit on varies between keyboards.
        for (int index = 3; index < 8; ++index) {
            const auto mask = static_cast<std::uint16_t>(1u << index);
            for (int k = 0; k < per_modifier; ++k) {
                const xcb_keycode_t code = codes[index * per_modifier + k];
                // Rows are padded with keycode 0 to keycodes_per_modifier entries.
                if (code == 0) continue;
                for (xcb_keysym_t sym : keysyms_of(code)) {
                    // When a keysym sits on several modifiers, the last row that holds it wins.
                    if (sym == XK_Super_L || sym == XK_Super_R) masks_.super = mask;
                    if (sym == XK_Alt_L || sym == XK_Alt_R) masks_.alt = mask;
                    if (sym == XK_Num_Lock) masks_.num_lock = mask;
                }
            }
        }
    }

    std::vector<xcb_keysym_t> keysyms_of(xcb_keycode_t code) const {
        // With min_keycode_ 8 and 7 keysyms per keycode, keycode 10 gives entries 14 to 20; a
        // keycode outside the table gives an empty row.
        const std::size_t start = static_cast<std::size_t>(code - min_keycode_) * per_keycode_;
        if (code < min_keycode_ || start + per_keycode_ > keysyms_.size()) return {};
        return {keysyms_.begin() + start, keysyms_.begin() + start + per_keycode_};
    }

    // The key that makes the keysym; a symbol on the shifted level of its key needs Shift.
    std::optional<Combination> combination_of(const Accelerator& accelerator) const {
        auto sym = x11_keysym(accelerator.key);
        if (!sym || per_keycode_ == 0) return std::nullopt;
        std::uint16_t modifiers = 0;
        if (accelerator.modifiers & Accelerator::Ctrl) modifiers |= XCB_MOD_MASK_CONTROL;
        if (accelerator.modifiers & Accelerator::Shift) modifiers |= XCB_MOD_MASK_SHIFT;
        if (accelerator.modifiers & Accelerator::Alt) modifiers |= masks_.alt;
        if (accelerator.modifiers & Accelerator::Super) modifiers |= masks_.super;
        const int keycodes = static_cast<int>(keysyms_.size() / per_keycode_);
        for (int level = 0; level < std::min<int>(2, per_keycode_); ++level) {
            for (int i = 0; i < keycodes; ++i) {
                if (keysyms_[static_cast<std::size_t>(i) * per_keycode_ + level] != *sym) continue;
                if (level == 1) modifiers |= XCB_MOD_MASK_SHIFT;
                return Combination{static_cast<xcb_keycode_t>(min_keycode_ + i), modifiers};
            }
        }
        return std::nullopt;
    }

    void wake_reader() {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = wake_window_;
        // A sent event with an empty mask goes to the client that created the window, which is
        // this connection, so the reader receives it.
        xcb_send_event(connection_, 0, wake_window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    void read_events() {
        for (;;) {
            Reply<xcb_generic_event_t> event{xcb_wait_for_event(connection_)};
            if (!event) return;  // the connection broke
            // The high bit marks events sent with SendEvent, which the wake message is.
            const std::uint8_t type = event->response_type & 0x7f;
            // Any client message ends the thread; once it ends, no grabbed key is reported.
            if (type == XCB_CLIENT_MESSAGE) return;
            if (type == XCB_KEY_PRESS) on_press(*reinterpret_cast<xcb_key_press_event_t*>(event.get()));
            if (type == XCB_KEY_RELEASE) on_release(*reinterpret_cast<xcb_key_release_event_t*>(event.get()));
        }
    }

    void on_press(const xcb_key_press_event_t& press) {
        // pressed_ holds each key reported as pressed until its release is reported, so a held
        // key's repeated presses are dropped.
        if (pressed_.contains(press.detail)) return;  // key repeat
        // Lock keys and mouse buttons are masked out of the state: Ctrl+A with NumLock on arrives
        // as 0x14 and matches the grab made with 0x04.
        const std::uint16_t relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | masks_.alt | masks_.super;
        const std::uint16_t state = press.state & relevant;
        std::optional<Accelerator> hit;
        {
            std::lock_guard lock(mutex_);
            for (const Grab& g : grabs_)
                if (g.keycode == press.detail && g.modifiers == state) hit = g.accelerator;
        }
        if (!hit) return;
        pressed_[press.detail] = *hit;
        // The handler runs on the reader thread and outside mutex_, so it may call grab or ungrab.
        handler_(*hit, KeyState::Pressed);
    }

    // Matched by key alone: the modifiers may already be up. Key repeat sends a
    // release and a press while the key stays down; such a release is not reported.
    void on_release(const xcb_key_release_event_t& release) {
        auto it = pressed_.find(release.detail);
        // QueryKeymap shows the keyboard as it is now; at a repeat's release the key is still
        // down, so the entry stays and the following press is dropped by on_press.
        if (it == pressed_.end() || key_is_down(release.detail)) return;
        const Accelerator accelerator = it->second;
        pressed_.erase(it);
        handler_(accelerator, KeyState::Released);
    }

    bool key_is_down(xcb_keycode_t keycode) {
        Reply<xcb_query_keymap_reply_t> keymap{
            xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr)};
        // keys is a 256-bit vector: keycode 38 is bit 6 of byte 4; a failed query counts as the
        // key being up.
        return keymap && (keymap->keys[keycode / 8] & (1u << (keycode % 8)));
    }

    xcb_connection_t* connection_;
    Handler handler_;
    xcb_window_t root_ = 0;
    xcb_window_t wake_window_ = 0;
    // Overwritten by start with the server's value.
    xcb_keycode_t min_keycode_ = 8;
    int per_keycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
    ModifierMasks masks_;
    std::mutex mutex_;  // grabs_
    std::vector<Grab> grabs_;
    std::map<xcb_keycode_t, Accelerator> pressed_;  // reader thread only
    std::thread reader_;
};

}  // namespace

// Printable ASCII maps to its lower-case code, so "A" and "a" give the same keysym; space and
// control characters have no single-character form and need their names.
std::optional<std::uint32_t> x11_keysym(const QString& key) {
    if (key.size() == 1) {
        const char16_t c = key.at(0).unicode();
        if (c > 0x20 && c < 0x7f) return QChar(c).toLower().unicode();  // Latin-1 keysyms equal their code
        return std::nullopt;
    }
    // Built once on the first named lookup; F1 to F24 and the keypad digits follow on from XK_F1
    // and XK_KP_0, so "F5" is XK_F1 + 4.
    static const QHash<QString, std::uint32_t> named = [] {
        QHash<QString, std::uint32_t> map{
            {"SPACE", XK_space},
            {"ENTER", XK_Return},
            {"ESCAPE", XK_Escape},
            {"TAB", XK_Tab},
            {"BACKSPACE", XK_BackSpace},
            {"DELETE", XK_Delete},
            {"INSERT", XK_Insert},
            {"HOME", XK_Home},
            {"END", XK_End},
            {"PAGEUP", XK_Prior},
            {"PAGEDOWN", XK_Next},
            {"ARROWUP", XK_Up},
            {"ARROWDOWN", XK_Down},
            {"ARROWLEFT", XK_Left},
            {"ARROWRIGHT", XK_Right},
            {"PRINTSCREEN", XK_Print},
            {"PAUSE", XK_Pause},
            {"SCROLLLOCK", XK_Scroll_Lock},
            {"CONTEXTMENU", XK_Menu},
            {"NUMPADADD", XK_KP_Add},
            {"NUMPADSUBTRACT", XK_KP_Subtract},
            {"NUMPADMULTIPLY", XK_KP_Multiply},
            {"NUMPADDIVIDE", XK_KP_Divide},
            {"NUMPADDECIMAL", XK_KP_Decimal},
            {"NUMPADENTER", XK_KP_Enter},
        };
        for (int i = 1; i <= 24; ++i) map.insert(QStringLiteral("F%1").arg(i), XK_F1 + i - 1);
        for (int d = 0; d <= 9; ++d) map.insert(QStringLiteral("NUMPAD%1").arg(d), XK_KP_0 + d);
        return map;
    }();
    auto it = named.find(key);
    if (it == named.end()) return std::nullopt;
    return *it;
}

Result<std::unique_ptr<KeyGrabber>> x11_key_grabber(KeyGrabber::Handler handler) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // A connection that failed must still be disconnected to release it.
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return fail(QStringLiteral("global shortcuts need an X11 display"));
    }
    auto grabber = std::make_unique<X11KeyGrabber>(connection, std::move(handler));
    auto started = grabber->start();
    if (!started) return started.error();
    // Converted to the base-class pointer that callers hold.
    return std::unique_ptr<KeyGrabber>(std::move(grabber));
}

}  // namespace qm
