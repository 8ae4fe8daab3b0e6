#pragma once
// "window" (operations on a window by label) and "webview" (windows created
// by the pages).
#include <memory>

#include "core/plugin.h"

namespace qm {

std::unique_ptr<Plugin> window_plugin();
std::unique_ptr<Plugin> webview_plugin();

}  // namespace qm
