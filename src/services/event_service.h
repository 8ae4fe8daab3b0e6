#pragma once
// "event": the pages' listen, unlisten, emit and emit_to.
#include <memory>

#include "core/plugin.h"

namespace qm {

std::unique_ptr<Plugin> event_plugin();

}  // namespace qm
