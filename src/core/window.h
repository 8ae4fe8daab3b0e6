#pragma once
// A native window of the shell as the services and plug-ins see it.
#include <QRect>
#include <QString>

namespace qm {

struct WindowState {
    QRect geometry;  // inner geometry in logical pixels
    bool maximized = false;
    bool visible = false;
    bool decorated = false;
    bool fullscreen = false;
};

class Window {
public:
    virtual ~Window() = default;
    virtual QString label() const = 0;
    virtual void show() = 0;  // also brings a minimised window back
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void close() = 0;  // destroys the window and frees its label
    virtual bool is_visible() const = 0;
    virtual WindowState state() const = 0;
    virtual void apply_state(const WindowState& state) = 0;
    // Moves the window with the pointer (the page's title bar drag region).
    virtual void start_drag() = 0;
};

}  // namespace qm
