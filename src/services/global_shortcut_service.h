#pragma once
// "global-shortcut": system-wide key combinations that the pages register with
// a callback channel; each press and release becomes one channel message.
#include <memory>

#include "core/plugin.h"
#include "platform/key_grabber.h"

namespace qm {

// The grabber is made at the first registration, so the program starts
// without a display and a later registration can still find one.
std::unique_ptr<Plugin> global_shortcut_plugin(KeyGrabberFactory make_grabber);
// With the X11 key grabber.
std::unique_ptr<Plugin> global_shortcut_plugin();

}  // namespace qm
