/*
 * Turns a page's or the program's window options into a WindowConfig and keeps their sizes and
 * positions in bounds. from_json reads each key through the typed readers, stops at the first
 * wrong type, and only then runs the range checks. page_window further limits a page's request to
 * the program's own labels and to the room the screens offer. place_on_screen and fit_to_screens
 * fit a remembered or requested geometry onto the displays that exist now.
 */
#include "core/window_config.h"

#include <QJsonValue>
#include <algorithm>
#include <cmath>

namespace qm {
namespace {

// The error text names the JSON key and the type it needed, e.g. `width`: expected a number.
Error wrong_type(const char* key, const char* expected) {
    return fail(
        QStringLiteral("invalid window option `%1`: expected %2").arg(QLatin1String(key), QLatin1String(expected)));
}

// A missing key and an explicit null both count as not given, so the field keeps its default.
bool given(const QJsonValue& v) { return !v.isUndefined() && !v.isNull(); }

// Hands the value to `take` when it has `type`; leaves it alone when the key is missing or null.
template <class Take>
std::optional<Error> read_typed(const QJsonObject& o, const char* key, QJsonValue::Type type, const char* expected,
                                Take take) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!given(v)) return std::nullopt;
    // A present value of another type fails rather than being converted, such as the string "800"
    // for width.
    if (v.type() != type) return wrong_type(key, expected);
    take(v);
    return std::nullopt;
}

std::optional<Error> read(const QJsonObject& o, const char* key, QString& out) {
    return read_typed(o, key, QJsonValue::String, "a string", [&](const QJsonValue& v) { out = v.toString(); });
}

std::optional<Error> read(const QJsonObject& o, const char* key, bool& out) {
    return read_typed(o, key, QJsonValue::Bool, "a boolean", [&](const QJsonValue& v) { out = v.toBool(); });
}

std::optional<Error> read(const QJsonObject& o, const char* key, double& out) {
    return read_typed(o, key, QJsonValue::Double, "a number", [&](const QJsonValue& v) { out = v.toDouble(); });
}

std::optional<Error> read(const QJsonObject& o, const char* key, std::optional<double>& out) {
    return read_typed(o, key, QJsonValue::Double, "a number", [&](const QJsonValue& v) { out = v.toDouble(); });
}

// Beyond any screen; far larger sizes have brought the web engine down.
constexpr double kMaxWindowExtent = 16384;

std::optional<Error> out_of_range(const char* key, double value, double low) {
    return fail(QStringLiteral("invalid window option `%1`: expected a number from %2 to %3, got %4")
                    .arg(QLatin1String(key))
                    .arg(low)
                    .arg(kMaxWindowExtent)
                    .arg(value));
}

// Sizes from 0, positions either side of the origin (a screen left of or
// above the primary one has negative coordinates); never NaN or infinite.
std::optional<Error> check_extent(const char* key, std::optional<double> value, bool position) {
    if (!value) return std::nullopt;
    // Example: x = -20000 fails against the low bound of -16384, width = -1 fails against 0, and
    // NaN fails isfinite before either bound is compared.
    const double low = position ? -kMaxWindowExtent : 0;
    if (!std::isfinite(*value) || *value < low || *value > kMaxWindowExtent) return out_of_range(key, *value, low);
    return std::nullopt;
}

std::optional<Error> check_geometry(const WindowConfig& c) {
    // Every extent is checked, and the first failure in this order is the one reported.
    const std::optional<Error> errors[] = {
        check_extent("width", c.width, false),
        check_extent("height", c.height, false),
        check_extent("minWidth", c.min_width, false),
        check_extent("minHeight", c.min_height, false),
        check_extent("maxWidth", c.max_width, false),
        check_extent("maxHeight", c.max_height, false),
        check_extent("x", c.x, true),
        check_extent("y", c.y, true),
    };
    for (const auto& error : errors)
        if (error) return error;
    return std::nullopt;
}

}  // namespace

// boundedTo takes each side's minimum: 3000x2000 on screens of 2560x1440 gives 2560x1440.
QSize fit_to_screens(QSize size, QSize screens) { return screens.isEmpty() ? size : size.boundedTo(screens); }

std::optional<QRect> place_on_screen(QRect kept, const std::vector<ScreenArea>& screens) {
    for (const ScreenArea& screen : screens) {
        // Only a screen holding the top-left corner counts, and the first such screen in the list
        // wins.
        if (!screen.whole.contains(kept.topLeft())) continue;
        // An invalid available area falls back to the whole screen.
        const QRect room = screen.available.isValid() ? screen.available : screen.whole;
        QRect placed(kept.topLeft(), kept.size().boundedTo(room.size()));
        // Back from the right and bottom edges first, then in from the left and top.
        placed.moveRight(std::min(placed.right(), room.right()));
        placed.moveBottom(std::min(placed.bottom(), room.bottom()));
        // The size is already bounded to the room, so moving in from the left and top cannot push
        // the window back out past the right or bottom.
        placed.moveLeft(std::max(placed.left(), room.left()));
        placed.moveTop(std::max(placed.top(), room.top()));
        return placed;
    }
    return std::nullopt;
}

Result<WindowConfig> page_window(WindowConfig config, const QStringList& windows, QSize screens) {
    if (config.label.isEmpty()) return fail(QStringLiteral("a window needs a label"));
    // Labels the program does not declare are refused, so a page cannot open windows under names
    // of its own.
    if (!windows.contains(config.label))
        return fail(QStringLiteral("window label `%1` is not one of the program's windows").arg(config.label));
    // With no display known, the size is left as requested.
    if (screens.isEmpty()) return config;
    // This caps each extent at the screens' room: a width of 5000 on screens 3840 wide becomes
    // 3840.
    const auto fit = [](double extent, int room) { return std::min(extent, static_cast<double>(room)); };
    config.width = fit(config.width, screens.width());
    config.height = fit(config.height, screens.height());
    if (config.min_width) config.min_width = fit(*config.min_width, screens.width());
    if (config.min_height) config.min_height = fit(*config.min_height, screens.height());
    return config;
}

Result<WindowConfig> WindowConfig::from_json(const QJsonObject& options) {
    WindowConfig c;
    const std::optional<Error> errors[] = {
        read(options, "label", c.label),
        read(options, "title", c.title),
        read(options, "url", c.url),
        read(options, "width", c.width),
        read(options, "height", c.height),
        read(options, "minWidth", c.min_width),
        read(options, "minHeight", c.min_height),
        read(options, "maxWidth", c.max_width),
        read(options, "maxHeight", c.max_height),
        read(options, "x", c.x),
        read(options, "y", c.y),
        read(options, "center", c.center),
        read(options, "maximized", c.maximized),
        read(options, "decorations", c.decorations),
        read(options, "alwaysOnTop", c.always_on_top),
        read(options, "dragDropEnabled", c.drag_drop_enabled),
        read(options, "visible", c.visible),
        read(options, "focus", c.focus),
        read(options, "resizable", c.resizable),
        read(options, "skipTaskbar", c.skip_taskbar),
        read(options, "fullscreen", c.fullscreen),
    };
    for (const auto& error : errors) {
        // All type errors are reported before any range check, so a wrongly typed key wins over an
        // out-of-range one.
        if (error) return *error;
    }
    if (auto error = check_geometry(c)) return *error;
    return c;
}

}  // namespace qm
