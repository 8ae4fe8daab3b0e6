/*
 * Reads a window's options from a JSON object into a WindowConfig, starting from the config's
 * defaults. Overloaded readers check each key's JSON type: a missing or null key keeps the
 * default, and a wrong type gives an error that names the key. from_json runs every reader before
 * it looks at any result, then returns the first error in key order, or else the filled config.
 */
#include "shell/window_config.h"

#include <QJsonValue>

namespace qm {
namespace {

Error wrong_type(const char* key, const char* expected) {
    return fail(QStringLiteral("invalid window option `%1`: expected %2").arg(QLatin1String(key), QLatin1String(expected)));
}

// An absent key and an explicit null count alike as not given.
bool given(const QJsonValue& v) { return !v.isUndefined() && !v.isNull(); }

// Each reader leaves `out` alone when the key is missing or null.
std::optional<Error> read(const QJsonObject& o, const char* key, QString& out) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!given(v)) return std::nullopt;
    if (!v.isString()) return wrong_type(key, "a string");
    out = v.toString();
    return std::nullopt;
}

std::optional<Error> read(const QJsonObject& o, const char* key, bool& out) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!given(v)) return std::nullopt;
    if (!v.isBool()) return wrong_type(key, "a boolean");
    out = v.toBool();
    return std::nullopt;
}

std::optional<Error> read(const QJsonObject& o, const char* key, double& out) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!given(v)) return std::nullopt;
    if (!v.isDouble()) return wrong_type(key, "a number");
    out = v.toDouble();
    return std::nullopt;
}

// Reads into a local and assigns only when the key is given, so `"x": 3` sets out to 3 while a
// missing or null `x` leaves out as it was.
std::optional<Error> read(const QJsonObject& o, const char* key, std::optional<double>& out) {
    double value = 0;
    if (auto error = read(o, key, value)) return error;
    if (given(o.value(QLatin1String(key)))) out = value;
    return std::nullopt;
}

}  // namespace

Result<WindowConfig> WindowConfig::from_json(const QJsonObject& options) {
    WindowConfig c;
    // Every read runs even after one fails; the array's order decides which error is returned, so
    // `"width": "a"` together with `"x": true` reports width.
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
        if (error) return *error;
    }
    return c;
}

}  // namespace qm
