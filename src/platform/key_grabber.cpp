/*
 * Turns accelerator texts into Accelerator values and back, and judges which of them may be
 * grabbed system-wide. parse_accelerator splits off the key, then maps each modifier token through
 * modifier_of and the key through canonical_key. text() rebuilds one fixed spelling, and
 * accelerator_key_names lists the same names canonical_key can answer.
 */
#include "platform/key_grabber.h"

#include <QHash>

namespace qm {
namespace {

struct Named {
    const char* name;
    const char* canonical;
};

// Names of KeyboardEvent.key and KeyboardEvent.code upper-cased, with a few
// common spellings; printable characters stand for themselves.
constexpr Named kNamedKeys[] = {
    {"SPACE", "SPACE"},
    {" ", "SPACE"},
    {"ENTER", "ENTER"},
    {"RETURN", "ENTER"},
    {"ESCAPE", "ESCAPE"},
    {"ESC", "ESCAPE"},
    {"TAB", "TAB"},
    {"BACKSPACE", "BACKSPACE"},
    {"DELETE", "DELETE"},
    {"DEL", "DELETE"},
    {"INSERT", "INSERT"},
    {"HOME", "HOME"},
    {"END", "END"},
    {"PAGEUP", "PAGEUP"},
    {"PAGEDOWN", "PAGEDOWN"},
    {"ARROWUP", "ARROWUP"},
    {"UP", "ARROWUP"},
    {"ARROWDOWN", "ARROWDOWN"},
    {"DOWN", "ARROWDOWN"},
    {"ARROWLEFT", "ARROWLEFT"},
    {"LEFT", "ARROWLEFT"},
    {"ARROWRIGHT", "ARROWRIGHT"},
    {"RIGHT", "ARROWRIGHT"},
    {"PRINTSCREEN", "PRINTSCREEN"},
    {"PRINT", "PRINTSCREEN"},
    {"PAUSE", "PAUSE"},
    {"SCROLLLOCK", "SCROLLLOCK"},
    {"CONTEXTMENU", "CONTEXTMENU"},
    {"NUMPADADD", "NUMPADADD"},
    {"NUMPADSUBTRACT", "NUMPADSUBTRACT"},
    {"NUMPADMULTIPLY", "NUMPADMULTIPLY"},
    {"NUMPADDIVIDE", "NUMPADDIVIDE"},
    {"NUMPADDECIMAL", "NUMPADDECIMAL"},
    {"NUMPADENTER", "NUMPADENTER"},
    {"MINUS", "-"},
    {"EQUAL", "="},
    {"BRACKETLEFT", "["},
    {"BRACKETRIGHT", "]"},
    {"BACKSLASH", "\\"},
    {"SEMICOLON", ";"},
    {"QUOTE", "'"},
    {"COMMA", ","},
    {"PERIOD", "."},
    {"SLASH", "/"},
    {"BACKQUOTE", "`"},
    {"PLUS", "+"},
};

// Upper-cases first, so "a", "KeyA" and "keya" all become "A". A single printable ASCII character
// other than space answers itself, anything else goes through the table, and an unknown name
// answers an empty string, which parse_accelerator reports as an unknown key.
QString canonical_key(const QString& token) {
    const QString upper = token.toUpper();
    if (upper.size() == 1) {
        const char16_t c = upper.at(0).unicode();
        if (c > 0x20 && c < 0x7f) return upper;  // letters, digits and punctuation of the keyboard
    }
    // Built once on first call from the named keys, F1 to F24, and the code forms: KEYA..KEYZ and
    // DIGIT0..DIGIT9 map to the bare letter or digit, while NUMPAD0..NUMPAD9 are kept as they are.
    static const QHash<QString, QString> named = [] {
        QHash<QString, QString> map;
        for (const Named& n : kNamedKeys) map.insert(n.name, n.canonical);
        for (int i = 1; i <= 24; ++i) map.insert(QStringLiteral("F%1").arg(i), QStringLiteral("F%1").arg(i));
        for (char c = 'A'; c <= 'Z'; ++c) map.insert(QStringLiteral("KEY") + QChar(c), QString(QChar(c)));
        for (char d = '0'; d <= '9'; ++d) {
            map.insert(QStringLiteral("DIGIT") + QChar(d), QString(QChar(d)));
            map.insert(QStringLiteral("NUMPAD") + QChar(d), QStringLiteral("NUMPAD") + QChar(d));
        }
        return map;
    }();
    return named.value(upper);
}

std::optional<Accelerator::Modifier> modifier_of(const QString& token) {
    const QString upper = token.toUpper();
    if (upper == "CTRL" || upper == "CONTROL" || upper == "COMMANDORCONTROL" || upper == "CMDORCTRL")
        return Accelerator::Ctrl;
    if (upper == "SHIFT") return Accelerator::Shift;
    if (upper == "ALT" || upper == "OPTION") return Accelerator::Alt;
    if (upper == "SUPER" || upper == "META" || upper == "WIN" || upper == "CMD" || upper == "COMMAND")
        return Accelerator::Super;
    return std::nullopt;
}

Error invalid(const QString& text, const QString& why) {
    return fail(QStringLiteral("invalid shortcut \"%1\": %2").arg(text, why));
}

// The keys that may be grabbed with no modifier or with Shift alone.
bool types_nothing(const QString& key) {
    static const QStringList alone = [] {
        QStringList keys{"PRINTSCREEN", "PAUSE", "SCROLLLOCK", "ESCAPE", "CONTEXTMENU"};
        for (int i = 1; i <= 24; ++i) keys << QStringLiteral("F%1").arg(i);
        return keys;
    }();
    return alone.contains(key);
}

}  // namespace

QString Accelerator::text() const {
    QStringList parts;
    if (modifiers & Ctrl) parts << "Ctrl";
    if (modifiers & Shift) parts << "Shift";
    if (modifiers & Alt) parts << "Alt";
    if (modifiers & Super) parts << "Super";
    // Example: modifiers Ctrl|Alt (5) with key "K" give "Ctrl+Alt+K".
    parts << key;
    return parts.join('+');
}

Result<Accelerator> parse_accelerator(const QString& text) {
    if (text.trimmed().isEmpty()) return invalid(text, QStringLiteral("empty"));
    // The last "+" separates the key, unless the key is "+" itself ("Ctrl++", "+").
    QString head;
    QString key_token;
    bool has_head = false;
    // A trailing "++", or "+" alone, means the key is "+". "Ctrl++" gives key "+" with head
    // "Ctrl", while "+" and "++" have no head. "Ctrl+" falls to the else branch and leaves an
    // empty key.
    if (text.endsWith('+') && (text.size() == 1 || text.endsWith(QStringLiteral("++")))) {
        key_token = QStringLiteral("+");
        has_head = text.size() > 2;
        head = text.left(text.size() - 2);
    } else {
        // With no "+" split is -1, so the whole text is the key and there is no head.
        // "Ctrl+Shift+K" gives head "Ctrl+Shift" and key "K".
        const qsizetype split = text.lastIndexOf('+');
        key_token = text.mid(split + 1).trimmed();
        has_head = split >= 0;
        head = text.left(split);
    }
    Accelerator accelerator;
    if (has_head) {
        // Each part of the head must be a modifier, so the empty part in "Ctrl++K" is refused; a
        // repeated modifier only sets its bit again.
        for (const QString& part : head.split('+')) {
            const QString token = part.trimmed();
            auto modifier = modifier_of(token);
            if (!modifier) return invalid(text, QStringLiteral("\"%1\" is not a modifier").arg(token));
            accelerator.modifiers |= *modifier;
        }
    }
    // A last token that is itself a modifier, as in "Ctrl+Shift", means no key was given.
    if (key_token.isEmpty() || modifier_of(key_token))
        return invalid(text, QStringLiteral("no key after the modifiers"));
    accelerator.key = canonical_key(key_token);
    if (accelerator.key.isEmpty()) return invalid(text, QStringLiteral("unknown key \"%1\"").arg(key_token));
    return accelerator;
}

Result<void> check_system_wide(const Accelerator& accelerator) {
    constexpr unsigned kHeldApart = Accelerator::Ctrl | Accelerator::Alt | Accelerator::Super;
    // Shift is not in the mask: Shift+A (modifiers 2) is refused, Shift+F5 passes because F5 types
    // nothing, and Ctrl+A passes on its Ctrl bit.
    if ((accelerator.modifiers & kHeldApart) || types_nothing(accelerator.key)) return {};
    return fail(QStringLiteral("shortcut %1 is refused: a key that types or edits text needs Ctrl, Alt or Super")
                    .arg(accelerator.text()));
}

const QStringList& accelerator_key_names() {
    static const QStringList names = [] {
        QStringList list;
        // Every printable ASCII character except the lower-case letters, which canonical_key never
        // answers. Then come the named canonical values not listed yet (one-character ones and
        // repeats such as ENTER are skipped), F1 to F24 and the keypad digits.
        for (char16_t c = 0x21; c < 0x7f; ++c)
            if (!(c >= 'a' && c <= 'z')) list << QString(QChar(c));
        for (const Named& n : kNamedKeys)
            if (!list.contains(n.canonical)) list << n.canonical;
        for (int i = 1; i <= 24; ++i) list << QStringLiteral("F%1").arg(i);
        for (char d = '0'; d <= '9'; ++d) list << QStringLiteral("NUMPAD") + QChar(d);
        return list;
    }();
    return names;
}

}  // namespace qm
