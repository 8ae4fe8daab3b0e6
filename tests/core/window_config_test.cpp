/*
 * Checks WindowConfig::from_json, which turns a page's JSON window options into a WindowConfig,
 * and three helpers that limit what a page gets. from_json is tested for keeping defaults on
 * missing or null keys, for reading each option, and for refusing wrong types and out-of-range
 * numbers with a message that names the JSON key. page_window takes an already parsed config, the
 * program's window labels and the screens' room; it either refuses the label or lowers the sizes
 * to that room. fit_to_screens does the per-side lowering, and place_on_screen moves and shrinks a
 * kept rectangle onto the screen that holds its top-left corner.
 */
#include "core/window_config.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace qm {
namespace {

// QJsonDocument::fromJson yields a null document on a syntax error, and object() of that is empty,
// so a typo in a test string silently becomes the all-defaults case instead of failing to parse.
QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }

// An empty object and an object with every option set to null must both give a default
// WindowConfig; the second also carries parent and transparent, which must not make from_json
// fail.
TEST(WindowConfigFromJson, MissingAndNullKeepTheDefaults) {
    for (const char* json : {"{}", R"({"label": null, "title": null, "url": null, "width": null, "height": null,
          "minWidth": null, "minHeight": null, "maxWidth": null, "maxHeight": null, "x": null, "y": null,
          "center": null, "maximized": null, "decorations": null, "alwaysOnTop": null, "dragDropEnabled": null,
          "visible": null, "focus": null, "resizable": null, "skipTaskbar": null, "fullscreen": null,
          "parent": "main", "transparent": true})"}) {
        // Both loop passes share the same assertions, so the trace names which JSON text a failure
        // came from.
        SCOPED_TRACE(json);
        auto c = WindowConfig::from_json(parse(json));
        // ASSERT stops the pass here, because value() is read right below; the streamed text is
        // from_json's own error message.
        ASSERT_TRUE(c.ok()) << c.error().text.toStdString();
        const WindowConfig& w = c.value();
        // Only label is compared with a default-constructed config; url, width and height are
        // compared with literals, so a change to those struct defaults fails here as well.
        const WindowConfig d;
        EXPECT_EQ(w.label, d.label);
        EXPECT_EQ(w.url, "index.html");
        EXPECT_EQ(w.width, 800);
        EXPECT_EQ(w.height, 600);
        // On std::optional<double>, || tests has_value(), so a bound or position that is present
        // with the value 0 still counts as set and fails the check.
        EXPECT_FALSE(w.min_width || w.min_height || w.max_width || w.max_height || w.x || w.y);
        // One assertion for ten flags; the two tuples pair up position by position, so the order
        // of the literal values must follow the order of the fields on the left.
        EXPECT_EQ(std::tuple(w.center, w.visible, w.decorations, w.always_on_top, w.skip_taskbar, w.resizable,
                             w.maximized, w.fullscreen, w.focus, w.drag_drop_enabled),
                  std::tuple(false, true, true, false, false, true, false, false, true, true));
    }
}

// Every option gets a value different from its default, so a key that is ignored or read into the
// wrong field shows up as a mismatch.
TEST(WindowConfigFromJson, ReadsEveryOptionOfThePage) {
    // The non-ASCII title checks the text survives the JSON round trip, 270.5 checks that
    // fractional sizes are kept and not rounded, and x of -20 checks that negative positions are
    // accepted.
    auto c = WindowConfig::from_json(parse(R"({"label": "about", "title": "关于", "url": "/about",
        "width": 350, "height": 270.5, "minWidth": 100, "minHeight": 110, "maxWidth": 900, "maxHeight": 910,
        "x": -20, "y": 30, "center": true, "maximized": true, "decorations": false, "alwaysOnTop": true,
        "dragDropEnabled": false, "visible": false, "focus": false, "resizable": false, "skipTaskbar": true,
        "fullscreen": true})"));
    ASSERT_TRUE(c.ok()) << c.error().text.toStdString();
    const WindowConfig& w = c.value();
    EXPECT_EQ(w.label, "about");
    EXPECT_EQ(w.title, QStringLiteral("关于"));
    EXPECT_EQ(w.url, "/about");
    EXPECT_EQ(std::tuple(w.width, w.height), std::tuple(350.0, 270.5));
    // Each bound and position is dereferenced, so all six must come back present; the ints in the
    // JSON are compared as doubles.
    EXPECT_EQ(std::tuple(*w.min_width, *w.min_height, *w.max_width, *w.max_height, *w.x, *w.y),
              std::tuple(100.0, 110.0, 900.0, 910.0, -20.0, 30.0));
    EXPECT_EQ(std::tuple(w.center, w.maximized, w.decorations, w.always_on_top, w.drag_drop_enabled, w.visible, w.focus,
                         w.resizable, w.skip_taskbar, w.fullscreen),
              std::tuple(true, true, false, true, false, false, false, false, true, true));
}

// Neither the camelCase nor the snake_case spelling can set hide_on_close from a page, not even
// for the label main; the key is accepted without error but has no effect.
TEST(WindowConfigFromJson, APageCannotMakeItsWindowOutliveAClose) {
    // Only the program's own declaration (the history window) hides on close.
    for (const char* json : {R"({"label": "main", "hideOnClose": true})", R"({"label": "x", "hide_on_close": true})"}) {
        SCOPED_TRACE(json);
        auto c = WindowConfig::from_json(parse(json));
        ASSERT_TRUE(c.ok()) << c.error().text.toStdString();
        EXPECT_FALSE(c.value().hide_on_close);
    }
}

// A wrong type is never coerced: the string "350" is not taken as a number, and 1 and 0 are not
// taken as booleans. The message names the key as spelled in JSON, for example minHeight and not
// min_height.
TEST(WindowConfigFromJson, WrongTypeNamesTheKey) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"label": 5})", "invalid window option `label`: expected a string"},
        {R"({"url": ["/list"]})", "invalid window option `url`: expected a string"},
        {R"({"width": "350"})", "invalid window option `width`: expected a number"},
        {R"({"minHeight": true})", "invalid window option `minHeight`: expected a number"},
        {R"({"x": {}})", "invalid window option `x`: expected a number"},
        {R"({"visible": "false"})", "invalid window option `visible`: expected a boolean"},
        {R"({"alwaysOnTop": 1})", "invalid window option `alwaysOnTop`: expected a boolean"},
        {R"({"skipTaskbar": 0})", "invalid window option `skipTaskbar`: expected a boolean"},
        {R"({"fullscreen": "yes"})", "invalid window option `fullscreen`: expected a boolean"},
    };
    for (const Case& c : cases) {
        auto result = WindowConfig::from_json(parse(c.json));
        // ASSERT ends the whole test at the first accepted case, since error() on an ok result has
        // no message to compare.
        ASSERT_FALSE(result.ok()) << c.json;
        EXPECT_EQ(result.error().text.toStdString(), c.message);
    }
}

// Sizes and size bounds must lie in 0 to 16384 inclusive and positions in -16384 to 16384;
// infinities and NaN fall outside both. The message echoes the value in from_json's own format, so
// 1e9 appears as 1e+09 and infinity as inf.
TEST(WindowConfigFromJson, SizesAndPositionsStayOnAScreen) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* key;
        double value;
        const char* message;  // nullptr: accepted
    };
    // Worked edges: 16384 is accepted and 16384.5 is refused, so the upper limit is inclusive and
    // fractions just past it count; -0.5 is refused, so the lower limit is not rounded either.
    const Case cases[] = {
        {"width", 1e9, "invalid window option `width`: expected a number from 0 to 16384, got 1e+09"},
        {"height", 1e9, "invalid window option `height`: expected a number from 0 to 16384, got 1e+09"},
        {"width", 16384.5, "invalid window option `width`: expected a number from 0 to 16384, got 16384.5"},
        {"width", 16384, nullptr},
        {"height", 0, nullptr},
        {"width", -1, "invalid window option `width`: expected a number from 0 to 16384, got -1"},
        {"height", -0.5, "invalid window option `height`: expected a number from 0 to 16384, got -0.5"},
        {"width", inf, "invalid window option `width`: expected a number from 0 to 16384, got inf"},
        {"height", nan, "invalid window option `height`: expected a number from 0 to 16384, got nan"},
        {"minWidth", 20000, "invalid window option `minWidth`: expected a number from 0 to 16384, got 20000"},
        {"minHeight", -3, "invalid window option `minHeight`: expected a number from 0 to 16384, got -3"},
        {"maxWidth", inf, "invalid window option `maxWidth`: expected a number from 0 to 16384, got inf"},
        {"maxHeight", 1e300, "invalid window option `maxHeight`: expected a number from 0 to 16384, got 1e+300"},
        {"maxHeight", 16384, nullptr},
        {"x", -16384, nullptr},
        {"y", 16384, nullptr},
        {"x", -16385, "invalid window option `x`: expected a number from -16384 to 16384, got -16385"},
        {"y", 1e9, "invalid window option `y`: expected a number from -16384 to 16384, got 1e+09"},
        {"x", -inf, "invalid window option `x`: expected a number from -16384 to 16384, got -inf"},
        {"y", nan, "invalid window option `y`: expected a number from -16384 to 16384, got nan"},
    };
    for (const Case& c : cases) {
        // std::to_string prints six decimals (1e9 becomes 1000000000.000000), so the trace reads
        // differently from the expected message.
        SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.value));
        // JSON text has no literal for infinity or NaN, so the options are built in memory; the
        // fixed label makes each case differ by one key only.
        const QJsonObject options{{"label", "probe"}, {QLatin1String(c.key), c.value}};
        auto result = WindowConfig::from_json(options);
        if (!c.message) {
            // gtest evaluates the streamed error() only when the expectation fails, that is only
            // when the result is an error.
            EXPECT_TRUE(result.ok()) << result.error().text.toStdString();
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text.toStdString(), c.message);
    }
}

// page_window admits a config only if its label is one of the given names, matched exactly (case
// and trailing blanks count, an empty label has its own message). It then lowers width, height and
// the minimum sizes to the screens' room, each side on its own; an empty QSize room leaves every
// size as asked. Label and url pass through unchanged.
TEST(PageWindow, OnlyTheProgramsWindowsAndNoneLargerThanTheScreens) {
    const QStringList windows{"about", "main", "settings", "tags"};
    // The screens' room used by most cases: 1280 wide and 800 high.
    const QSize screens(1280, 800);
    struct Case {
        const char* name;
        const char* label;
        double width, height;
        std::optional<double> min_width, min_height;
        QSize room;
        const char* error;  // nullptr: admitted, with the size below
        double fitted_width, fitted_height;
        std::optional<double> fitted_min_width, fitted_min_height;
    };
    // Worked rows: tags asking 2000x500 keeps its height and gets width 1280; a minimum of
    // 9000x700 becomes 1280x700; 1280x800 exactly equal to the room stays as it is.
    const Case cases[] = {
        {"a window of the program, as asked", "settings", 650, 500, {}, {}, screens, nullptr, 650, 500, {}, {}},
        {"the largest size a page may give", "about", 16384, 16384, {}, {}, screens, nullptr, 1280, 800, {}, {}},
        {"one side past the screens", "tags", 2000, 500, {}, {}, screens, nullptr, 1280, 500, {}, {}},
        {"least sizes past the screens", "tags", 650, 500, 9000, 700, screens, nullptr, 650, 500, 1280, 700},
        {"exactly the screens' room", "main", 1280, 800, 1280, 800, screens, nullptr, 1280, 800, 1280, 800},
        {"no display known: left as asked", "about", 16384, 16384, 9000, 9000, QSize(), nullptr, 16384, 16384, 9000,
         9000},
        {"an undeclared label",
         "evil",
         300,
         300,
         {},
         {},
         screens,
         "window label `evil` is not one of the program's windows",
         0,
         0,
         {},
         {}},
        {"a label in another case",
         "Settings",
         300,
         300,
         {},
         {},
         screens,
         "window label `Settings` is not one of the program's windows",
         0,
         0,
         {},
         {}},
        {"a label with more around it",
         "main ",
         300,
         300,
         {},
         {},
         screens,
         "window label `main ` is not one of the program's windows",
         0,
         0,
         {},
         {}},
        {"no label", "", 300, 300, {}, {}, screens, "a window needs a label", 0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowConfig asked;
        asked.label = c.label;
        asked.url = "/about";
        asked.width = c.width;
        asked.height = c.height;
        asked.min_width = c.min_width;
        asked.min_height = c.min_height;
        // page_window keeps this bound although from_json refuses anything above 16384, so the
        // range check is not repeated here.
        asked.max_width = 20000;  // an upper bound takes no memory
        auto admitted = page_window(asked, windows, c.room);
        // Rows with an error carry 0 and empty optionals as their fitted values; these are never
        // compared.
        if (c.error) {
            ASSERT_FALSE(admitted.ok());
            EXPECT_EQ(admitted.error().text.toStdString(), c.error);
            continue;
        }
        ASSERT_TRUE(admitted.ok()) << admitted.error().text.toStdString();
        const WindowConfig& w = admitted.value();
        // Exact double comparison is fine here because every fitted value is a whole number taken
        // from a QSize or from the request.
        EXPECT_EQ(std::tuple(w.width, w.height), std::tuple(c.fitted_width, c.fitted_height));
        EXPECT_EQ(w.min_width, c.fitted_min_width);
        EXPECT_EQ(w.min_height, c.fitted_min_height);
        EXPECT_EQ(w.max_width, 20000);
        EXPECT_EQ(std::tuple(w.label, w.url), std::tuple(QString(c.label), QString("/about")));
    }
}

// Each side is the smaller of the asked side and the room's side, taken separately: 16384x300 in
// 2560x1440 gives 2560x300. An invalid QSize() as room returns the size unchanged.
TEST(PageWindow, ASizeFitsTheScreensRoomSideBySide) {
    EXPECT_EQ(fit_to_screens(QSize(16384, 300), QSize(2560, 1440)), QSize(2560, 300));
    EXPECT_EQ(fit_to_screens(QSize(400, 600), QSize(2560, 1440)), QSize(400, 600));
    EXPECT_EQ(fit_to_screens(QSize(16384, 16384), QSize()), QSize(16384, 16384));
}

// place_on_screen picks the screen whose whole rectangle contains the kept top-left corner,
// shrinks the window to that screen's available rectangle, then shifts it inside. It returns
// nullopt when no screen holds the corner.
TEST(PlaceOnScreen, AKeptWindowLiesWhollyOnTheScreenThatHoldsItsCorner) {
    // 1280x800 with a 32 px panel at the top, and a second screen of 1920x1080 to its right.
    const ScreenArea small{QRect(0, 0, 1280, 800), QRect(0, 32, 1280, 768)};
    // The second screen has no panel, so its whole and available rectangles are the same.
    const ScreenArea large{QRect(1280, 0, 1920, 1080), QRect(1280, 0, 1920, 1080)};
    const struct {
        const char* name;
        QRect kept;
        std::vector<ScreenArea> screens;
        std::optional<QRect> placed;
    } cases[] = {
        {"inside: kept as it is", QRect(100, 50, 350, 560), {small}, QRect(100, 50, 350, 560)},
        {"past the right and bottom edges: moved in", QRect(1100, 400, 350, 560), {small}, QRect(930, 240, 350, 560)},
        {"larger than the screen: shrunk to it, then moved in",
         QRect(100, 50, 1500, 1000),
         {small},
         QRect(0, 32, 1280, 768)},
        {"its corner under the panel: moved below it", QRect(10, 5, 350, 560), {small}, QRect(10, 32, 350, 560)},
        {"on the second screen: fitted to that one",
         QRect(2000, 900, 1500, 1000),
         {small, large},
         QRect(1700, 80, 1500, 1000)},
        {"reaching over to the other screen: kept on the one holding its corner",
         QRect(1000, 100, 800, 600),
         {small, large},
         QRect(480, 100, 800, 600)},
        {"no screen holds its corner", QRect(4000, 50, 350, 560), {small, large}, std::nullopt},
        {"no screen at all", QRect(100, 50, 350, 560), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QRect> placed = place_on_screen(c.kept, c.screens);
        EXPECT_EQ(placed, c.placed);
        if (placed) {
            // This runs only when a placement was returned, which happens only in rows where a
            // screen holds the corner, so find_if always finds one.
            const auto holder = std::find_if(c.screens.begin(), c.screens.end(),
                                             [&](const ScreenArea& s) { return s.whole.contains(c.kept.topLeft()); });
            // QRect::contains of a rectangle is true only when it lies wholly inside, so the
            // placement must not cross into the panel or onto the other screen.
            EXPECT_TRUE(holder->available.contains(*placed));
        }
    }
}

}  // namespace
}  // namespace qm
