#pragma once
// System-wide key combinations: the accelerator texts the pages send, and the
// interface of the platform's key grabber.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "common/result.h"

namespace qm {

struct Accelerator {
    enum Modifier : unsigned { Ctrl = 1, Shift = 2, Alt = 4, Super = 8 };
    unsigned modifiers = 0;
    QString key;  // one of accelerator_key_names()

    // "Ctrl+Shift+Alt+Super+KEY", the modifiers in this order: one text per combination.
    QString text() const;
    bool operator==(const Accelerator&) const = default;
};

// Modifiers then one key joined by "+", in any letter case: "Super+C",
// "ctrl+shift+k", "Ctrl+F5", "Alt+ARROWUP", "Ctrl++".
Result<Accelerator> parse_accelerator(const QString& text);

// Every key name an accelerator can hold after parsing.
const QStringList& accelerator_key_names();

// Whether a page may take the combination from every other program. A key
// that types or edits text (a character, Space, Enter, Tab, Backspace, Delete,
// Insert, the arrows and Home/End/Page keys, the keypad) needs Ctrl, Alt or
// Super held: alone or with Shift a grab would record what the user types
// elsewhere. Function keys, Print, Pause, Scroll Lock, Escape and the menu key
// may stand alone.
Result<void> check_system_wide(const Accelerator& accelerator);

enum class KeyState { Pressed, Released };

class KeyGrabber {
public:
    // Called on the grabber's own thread for each press and release of a grabbed combination.
    using Handler = std::function<void(const Accelerator&, KeyState)>;

    virtual ~KeyGrabber() = default;
    // Fails when another program holds the combination or no key of the keyboard makes it.
    virtual Result<void> grab(const Accelerator& accelerator) = 0;
    virtual void ungrab(const Accelerator& accelerator) = 0;
};

using KeyGrabberFactory = std::function<Result<std::unique_ptr<KeyGrabber>>(KeyGrabber::Handler)>;

}  // namespace qm
