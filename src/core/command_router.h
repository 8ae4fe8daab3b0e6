#pragma once
// Routes one page command: the grant for "plugin:" keys, then the plug-in or
// the program's own dispatcher. Knows nothing of Qt widgets.
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "core/plugin.h"

namespace qm {

class Grant;

using Dispatcher = std::function<bool(App&, Invocation&)>;

struct CommandKey {
    QString plugin;  // empty for the program's own commands
    QString command;
};

// "plugin:<name>|<command>" or a bare name; nullopt for a malformed plug-in key.
std::optional<CommandKey> parse_command_key(const QString& key);

class CommandRouter {
public:
    CommandRouter(const std::vector<std::unique_ptr<Plugin>>& plugins, const Grant& grant, Dispatcher dispatcher)
        : plugins_(plugins), grant_(grant), dispatcher_(std::move(dispatcher)) {}

    // Answers through `respond` exactly once, now or later.
    void route(App& app, const QString& key, const QJsonValue& args, const Caller& caller, Respond respond) const;

private:
    const std::vector<std::unique_ptr<Plugin>>& plugins_;
    const Grant& grant_;
    Dispatcher dispatcher_;
};

// Wraps a Respond so that only the first answer counts.
Respond respond_once(Respond respond);

}  // namespace qm
