#pragma once
// "clipboard-manager": the pages write texts and images to the system
// clipboard (and may read it). Qt's clipboard lives on the GUI thread; the
// program then serves the data to other applications.
#include <memory>

#include "core/plugin.h"

namespace qm {

std::unique_ptr<Plugin> clipboard_plugin();

}  // namespace qm
