#pragma once
// The application builder: the plug-in list in registration order, the setup
// hook and the program's own command dispatcher.
#include <functional>
#include <memory>
#include <vector>

#include "core/command_router.h"
#include "core/plugin.h"

namespace qm {

using SetupHook = std::function<Result<void>(App&)>;

class Builder {
public:
    // Registering a name already in the list removes the earlier entry and
    // appends the new one.
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook) {
        setup_hook_ = std::move(hook);
        return *this;
    }
    Builder& invoke_handler(Dispatcher dispatcher) {
        dispatcher_ = std::move(dispatcher);
        return *this;
    }

    std::vector<std::unique_ptr<Plugin>>& plugins() { return plugins_; }
    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }
    const SetupHook& setup_hook() const { return setup_hook_; }
    const Dispatcher& dispatcher() const { return dispatcher_; }

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_hook_;
    Dispatcher dispatcher_;
};

// Runs every plug-in's setup in list order; the first failure stops the rest
// and answers an error naming the plug-in.
Result<void> run_plugin_setups(App& app, const std::vector<std::unique_ptr<Plugin>>& plugins);

}  // namespace qm
