#pragma once
// "store": the key-value store is registered and granted, and nothing in the
// program uses it; every command answers that it is not available.
#include <memory>

#include "core/plugin.h"

namespace qm {

std::unique_ptr<Plugin> store_plugin();

}  // namespace qm
