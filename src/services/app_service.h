#pragma once
// "app": what a page may read of the application's identity.
#include <memory>

#include "core/plugin.h"

namespace qm {

std::unique_ptr<Plugin> app_plugin();

}  // namespace qm
