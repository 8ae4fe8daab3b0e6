/*
 * Tests the accelerator parser, the system-wide check and the X11 keysym lookup. parse_accelerator
 * accepts loose spellings: any letter case, aliases such as Meta, Win, Control, CmdOrCtrl, Minus,
 * Plus, KeyA and Digit5, and blanks around '+'. It turns each into one canonical text, with
 * modifiers in the order Ctrl, Shift, Alt, Super, and that text must parse back to an equal value.
 * check_system_wide refuses keys that type or edit text unless Ctrl, Alt or Super is held. Every
 * name from accelerator_key_names is run through that rule and must have an X11 keysym.
 */
#include "platform/key_grabber.h"

#include <gtest/gtest.h>

#include "platform/x11/key_grabber_x11.h"

namespace qm {
namespace {

// Each input must give its canonical text, and parsing that text again must give an equal
// Accelerator, so the canonical form reads back as itself.
TEST(ParseAccelerator, TextsThePagesMake) {
    struct Case {
        const char* in;
        const char* canonical;
    };
    const std::vector<Case> cases = {
        {"Super+C", "Super+C"},
        {"super+c", "Super+C"},
        {"Ctrl+F", "Ctrl+F"},
        {"Ctrl+Shift+K", "Ctrl+Shift+K"},
        {"Shift+Ctrl+K", "Ctrl+Shift+K"},  // one text per combination
        {"Alt+Super+Ctrl+Shift+Z", "Ctrl+Shift+Alt+Super+Z"},
        {"Ctrl+Shift+SPACE", "Ctrl+Shift+SPACE"},
        {"Meta+ARROWUP", "Super+ARROWUP"},
        {"Win+Up", "Super+ARROWUP"},
        {"Control+Escape", "Ctrl+ESCAPE"},
        {"CmdOrCtrl+Enter", "Ctrl+ENTER"},
        {"Ctrl+F12", "Ctrl+F12"},
        {"F9", "F9"},
        {"Ctrl+1", "Ctrl+1"},
        {"Ctrl+Shift+!", "Ctrl+Shift+!"},
        {"Alt+-", "Alt+-"},
        {"Alt+Minus", "Alt+-"},
        {"Ctrl++", "Ctrl++"},
        {"Ctrl+Plus", "Ctrl++"},
        {"Ctrl+KeyA", "Ctrl+A"},
        {"Ctrl+Digit5", "Ctrl+5"},
        {"Ctrl+Numpad5", "Ctrl+NUMPAD5"},
        {"Ctrl + Shift + K", "Ctrl+Shift+K"},
        {"Super+/", "Super+/"},
        {"Ctrl+PAGEDOWN", "Ctrl+PAGEDOWN"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_accelerator(c.in);
        // ASSERT ends the test at the first input that fails, before value() could be read from an
        // error.
        ASSERT_TRUE(parsed) << c.in << ": " << parsed.error().text.toStdString();
        EXPECT_EQ(parsed.value().text().toStdString(), c.canonical) << c.in;
        // The canonical text reads back as itself.
        auto again = parse_accelerator(parsed.value().text());
        ASSERT_TRUE(again) << c.canonical;
        EXPECT_EQ(again.value(), parsed.value());
    }
}

// Errors quote the whole input, then name the first problem. The last part is the key and every
// part before it must be a modifier, so an empty part between plus signs reads as a non-modifier
// named "", while "Ctrl+" alone is a missing key.
TEST(ParseAccelerator, ClearErrors) {
    struct Case {
        const char* in;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"", "invalid shortcut \"\": empty"},
        {"  ", "invalid shortcut \"  \": empty"},
        {"Super", "invalid shortcut \"Super\": no key after the modifiers"},
        {"Ctrl+Shift", "invalid shortcut \"Ctrl+Shift\": no key after the modifiers"},
        {"Ctrl+", "invalid shortcut \"Ctrl+\": no key after the modifiers"},
        {"Super+Foo", "invalid shortcut \"Super+Foo\": unknown key \"Foo\""},
        {"Ctrl+F25", "invalid shortcut \"Ctrl+F25\": unknown key \"F25\""},
        {"Ctrl+é", "invalid shortcut \"Ctrl+é\": unknown key \"é\""},
        {"A+B", "invalid shortcut \"A+B\": \"A\" is not a modifier"},
        {"C+Ctrl", "invalid shortcut \"C+Ctrl\": \"C\" is not a modifier"},
        {"+C", "invalid shortcut \"+C\": \"\" is not a modifier"},
        {"Ctrl++C", "invalid shortcut \"Ctrl++C\": \"\" is not a modifier"},
        {"Hyper+C", "invalid shortcut \"Hyper+C\": \"Hyper\" is not a modifier"},
    };
    for (const Case& c : cases) {
        // fromUtf8 makes the non-ASCII input reach the parser as one character, which the error
        // then quotes whole.
        auto parsed = parse_accelerator(QString::fromUtf8(c.in));
        ASSERT_FALSE(parsed) << c.in;
        EXPECT_EQ(parsed.error().text.toStdString(), c.error);
    }
}

TEST(CheckSystemWide, AKeyThatTypesNeedsCtrlAltOrSuper) {
    const QString refusal = QStringLiteral("a key that types or edits text needs Ctrl, Alt or Super");
    struct Case {
        const char* accelerator;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"A", false},           {"Shift+A", false},
        {"z", false},           {"7", false},
        {"Shift+1", false},     {"/", false},
        {"+", false},           {"SPACE", false},
        {"Shift+SPACE", false}, {"ENTER", false},
        {"TAB", false},         {"BACKSPACE", false},
        {"DELETE", false},      {"INSERT", false},
        {"ARROWLEFT", false},   {"Shift+HOME", false},
        {"END", false},         {"PAGEUP", false},
        {"NUMPAD5", false},     {"NUMPADENTER", false},
        {"Super+C", true},      {"Ctrl+A", true},
        {"Alt+A", true},        {"Ctrl+Alt+K", true},
        {"Ctrl+Shift+K", true}, {"Shift+Super+SPACE", true},
        {"Alt+TAB", true},      {"Ctrl+DELETE", true},
        {"F1", true},           {"Shift+F24", true},
        {"PRINTSCREEN", true},  {"PAUSE", true},
        {"SCROLLLOCK", true},   {"ESCAPE", true},
        {"CONTEXTMENU", true},
    };
    for (const Case& c : cases) {
        // value() is taken unchecked because every text in the table is a valid accelerator.
        const Accelerator accelerator = parse_accelerator(c.accelerator).value();
        auto checked = check_system_wide(accelerator);
        EXPECT_EQ(bool(checked), c.allowed) << c.accelerator;
        if (!checked) {
            // The refusal names the shortcut by its canonical text, not by the spelling in the
            // table, for example "Shift+1" rather than a variant.
            EXPECT_EQ(checked.error().text,
                      QStringLiteral("shortcut %1 is refused: ").arg(accelerator.text()) + refusal);
        }
    }

    // Over every key: Ctrl, Alt or Super make any key a shortcut; alone or with
    // Shift only the keys that type nothing.
    const QStringList alone = {"F1",          "F2",    "F3",         "F4",     "F5",         "F6",  "F7",  "F8",
                               "F9",          "F10",   "F11",        "F12",    "F13",        "F14", "F15", "F16",
                               "F17",         "F18",   "F19",        "F20",    "F21",        "F22", "F23", "F24",
                               "PRINTSCREEN", "PAUSE", "SCROLLLOCK", "ESCAPE", "CONTEXTMENU"};
    // Each key is tried with Ctrl, Alt and Super alone, and with Shift plus Super; all four must
    // pass.
    for (const QString& key : accelerator_key_names()) {
        for (unsigned held : {unsigned(Accelerator::Ctrl), unsigned(Accelerator::Alt), unsigned(Accelerator::Super),
                              unsigned(Accelerator::Shift | Accelerator::Super)})
            EXPECT_TRUE(check_system_wide(Accelerator{held, key})) << key.toStdString() << " with " << held;
        // With no modifier or with Shift alone, a key passes exactly when it is in the alone list.
        for (unsigned held : {0u, unsigned(Accelerator::Shift)})
            EXPECT_EQ(bool(check_system_wide(Accelerator{held, key})), alone.contains(key)) << key.toStdString();
    }
}

TEST(X11Keysym, EveryKeyNameHasAKeysym) {
    // Every key name the parser accepts must map to a nonzero keysym.
    for (const QString& key : accelerator_key_names()) EXPECT_TRUE(x11_keysym(key)) << key.toStdString();
    EXPECT_EQ(x11_keysym("C"), 0x63u);  // the lower-case keysym of a letter
    EXPECT_EQ(x11_keysym("F1"), 0xffbeu);
    EXPECT_EQ(x11_keysym("NUMPAD0"), 0xffb0u);
    // An unknown name gives a false result rather than a keysym.
    EXPECT_FALSE(x11_keysym("NOPE"));
}

}  // namespace
}  // namespace qm
