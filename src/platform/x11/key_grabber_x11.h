#pragma once
// The key grabber of an X11 desktop: passive grabs on the root window over a
// connection of its own, read by a thread of its own.
#include <cstdint>
#include <optional>

#include "platform/key_grabber.h"

namespace qm {

// The keysym of an accelerator key name (accelerator_key_names()).
std::optional<std::uint32_t> x11_keysym(const QString& key);

// Connects to $DISPLAY; fails with "global shortcuts need an X11 display".
Result<std::unique_ptr<KeyGrabber>> x11_key_grabber(KeyGrabber::Handler handler);

}  // namespace qm
