#pragma once
// The options of a window: the context's declaration of "main" and the
// options a page sends with "plugin:webview|create_webview_window".
#include <QJsonObject>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "common/result.h"

namespace qm {

struct WindowConfig {
    QString label;
    QString title;
    QString url = "index.html";
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool resizable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool focus = true;
    bool drag_drop_enabled = true;
    // The desktop's close request hides the window instead of destroying it.
    // Set by the program's own declarations; a page cannot ask for it.
    bool hide_on_close = false;

    // Reads the page's option object: JSON null or a missing key means "not
    // given" and keeps the default above. A value of the wrong type is an error.
    static Result<WindowConfig> from_json(const QJsonObject& options);
};

// A size no larger than `screens`, the room all screens offer together (an
// empty `screens`, no display known, leaves it as it is).
QSize fit_to_screens(QSize size, QSize screens);

// One screen: all of it, and the part windows may cover (without panels and docks).
struct ScreenArea {
    QRect whole;
    QRect available;
};

// Where a window kept at `kept` comes back among `screens`: on the screen that
// holds its top-left corner, no larger than that screen's available part and
// moved in until all of it lies there. Nothing when no screen holds the corner.
// A move from a larger monitor to a smaller one must not leave the window's
// buttons past the edge.
std::optional<QRect> place_on_screen(QRect kept, const std::vector<ScreenArea>& screens);

// A window a page asks for: only one of the program's `windows`, by label;
// its size and least size no larger than `screens` (each window has a page
// of its own, and a window far past the screens takes gigabytes to draw).
Result<WindowConfig> page_window(WindowConfig config, const QStringList& windows, QSize screens);

}  // namespace qm
