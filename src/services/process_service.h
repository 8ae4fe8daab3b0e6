#pragma once
// "process": the pages end the program (with the exit event) or start it anew.
#include <memory>

#include "core/plugin.h"

namespace qm {

std::unique_ptr<Plugin> process_plugin();

}  // namespace qm
