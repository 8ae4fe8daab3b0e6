#pragma once
// A plug-in's commands by name, each with its handler: a plug-in's handle()
// looks the command up here instead of testing names one after another.
#include <QJsonValue>
#include <QString>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>

#include "common/result.h"
#include "core/plugin.h"

namespace qm {

template <class Owner>
class CommandTable {
public:
    // Answers through inv.respond, now or later. A member function
    // `void Owner::f(App&, Invocation&)` fits, as does a lambda.
    using Handler = std::function<void(Owner&, App&, Invocation&)>;

    // The handler of a member that answers at once with what it returns.
    static Handler answering(Result<QJsonValue> (Owner::*answer)(const Invocation&)) {
        return [answer](Owner& owner, App&, Invocation& inv) { inv.respond((owner.*answer)(inv)); };
    }

    CommandTable(std::initializer_list<std::pair<const char*, Handler>> entries) {
        for (const auto& [name, handler] : entries) handlers_.emplace(QString::fromLatin1(name), handler);
    }

    // Names match exactly: no case folding, no trimming.
    bool knows(const QString& command) const { return handlers_.contains(command); }

    // Runs the command's handler; false for a command not in the table, which
    // the plug-in leaves to the shell to refuse.
    bool dispatch(Owner& owner, App& app, Invocation& inv) const {
        const auto it = handlers_.find(inv.command);
        if (it == handlers_.end()) return false;
        it->second(owner, app, inv);
        return true;
    }

private:
    std::map<QString, Handler> handlers_;
};

}  // namespace qm
