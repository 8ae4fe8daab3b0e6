#pragma once
// Window-manager hints that Qt does not set on its own.
class QWindow;

namespace qm::platform {

// Asks the window manager to keep the window out of taskbars (the EWMH state
// skip-taskbar, which Qt sets for no window type). Call it while the window is
// hidden, before each show: the manager drops the state when a window is
// withdrawn. Nothing happens outside X11.
void keep_out_of_taskbar(QWindow& window);

// Whether the display server holds the first pointer button down now. Asked of
// the server, not of the events read so far: a release may still be on its way.
// Outside X11, what the application last heard.
bool primary_button_held();

// Sends the requests Qt has queued for the display server now, rather than
// when the event loop next waits (the tray's dock request before a long step).
void send_pending_requests();

}  // namespace qm::platform
