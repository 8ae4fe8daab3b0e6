#pragma once
// The application icon at 16 x 16 pixels, 8-bit RGBA, rows top to bottom:
// the default window icon and the tray icon. Drawn by tools/draw_icon at build time.
#include <cstdint>
#include <span>

namespace qm {

std::span<const std::uint8_t, 1024> default_window_icon_rgba();

}  // namespace qm
