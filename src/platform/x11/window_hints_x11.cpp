/*
 * Small X11 helpers for windows, using Qt's own xcb connection; when the application is not on X11
 * there is no connection and each helper does nothing or falls back to Qt. keep_out_of_taskbar
 * adds the skip-taskbar state to a window's _NET_WM_STATE without dropping the states already
 * there; primary_button_held asks the server for the pointer's button state; send_pending_requests
 * flushes what Qt has queued.
 */
#include "platform/window_hints.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qm::platform {
namespace {

// Null without a QGuiApplication or on a platform other than X11.
xcb_connection_t* x11_connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
    // only_if_exists is 0, so the atom is created if the server lacks it; a failed reply gives
    // XCB_ATOM_NONE.
    const auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

}  // namespace

void keep_out_of_taskbar(QWindow& window) {
    xcb_connection_t* connection = x11_connection();
    if (!connection) return;
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t state = intern(connection, "_NET_WM_STATE");
    const xcb_atom_t skip = intern(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    if (state == XCB_ATOM_NONE || skip == XCB_ATOM_NONE) return;

    // Qt adds its own states to what the property holds when it maps the window.
    std::vector<xcb_atom_t> atoms;
    // The length is counted in 32-bit units, so up to 1024 atoms are read.
    const auto cookie = xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 1024);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        // A value of another type or format is dropped, and the property is rewritten with the
        // skip atom alone.
        if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            atoms.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
    }
    // Already present: nothing is written.
    for (xcb_atom_t atom : atoms)
        if (atom == skip) return;
    atoms.push_back(skip);
    // The whole list is written back, and it is flushed so it leaves without waiting for Qt to
    // flush.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(atoms.size()), atoms.data());
    xcb_flush(connection);
}

bool primary_button_held() {
    xcb_connection_t* connection = x11_connection();
    if (!connection) return QGuiApplication::mouseButtons().testFlag(Qt::LeftButton);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen) return false;
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, screen->root), nullptr);
    if (!reply) return false;
    // The mask is the server's state when queried, not the button events Qt has already processed.
    const bool held = reply->mask & XCB_KEY_BUT_MASK_BUTTON_1;
    std::free(reply);
    return held;
}

void send_pending_requests() {
    if (xcb_connection_t* connection = x11_connection()) xcb_flush(connection);
}

}  // namespace qm::platform
