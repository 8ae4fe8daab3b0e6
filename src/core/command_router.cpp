/*
 * Turns a page command key into a plug-in name and a command, then routes it. Plug-in keys,
 * malformed ones included, must pass the grant before anything else. Bare names go to the
 * program's dispatcher, and plug-in commands go to the plug-in of that name. Every path ends in
 * the same wrapped respond, which lets only the first answer through.
 */
#include "core/command_router.h"

#include <QJsonObject>
#include <atomic>

#include "core/grant.h"

namespace qm {

// A key without the prefix is a bare command with an empty plug-in. The split is at the first bar,
// so "plugin:notes|save|as" gives plug-in "notes" and command "save|as", while "plugin:|save" and
// "plugin:notes" give nullopt.
std::optional<CommandKey> parse_command_key(const QString& key) {
    static const QString prefix = QStringLiteral("plugin:");
    if (!key.startsWith(prefix)) return CommandKey{QString(), key};
    const qsizetype bar = key.indexOf('|', prefix.size());
    if (bar < 0) return std::nullopt;
    CommandKey parsed{key.mid(prefix.size(), bar - prefix.size()), key.mid(bar + 1)};
    if (parsed.plugin.isEmpty() || parsed.command.isEmpty()) return std::nullopt;
    return parsed;
}

Respond respond_once(Respond respond) {
    auto done = std::make_shared<std::atomic_bool>(false);
    // Every copy of the returned callable shares one flag, and exchange() is atomic, so only the
    // first call from any copy or thread reaches `respond`.
    return [respond = std::move(respond), done](Result<QJsonValue> result) {
        if (done->exchange(true)) return;
        respond(std::move(result));
    };
}

void CommandRouter::route(App& app, const QString& key, const QJsonValue& args, const Caller& caller,
                          Respond respond) const {
    // Wrapped first, so a handler that answers and then returns false does not also send "not
    // found".
    respond = respond_once(std::move(respond));
    const auto parsed = parse_command_key(key);
    if (!parsed || !parsed->plugin.isEmpty()) {
        // Every plug-in key, well-formed or not, passes the grant first.
        if (auto refusal = grant_.check(key, caller.label, caller.local)) {
            respond(fail(*refusal));
            return;
        }
    }
    const QString not_found = QStringLiteral("Command %1 not found").arg(key);
    if (!parsed) {
        respond(fail(not_found));
        return;
    }
    // Undefined and null args become an empty object through toObject().
    if (!args.isObject() && !args.isUndefined() && !args.isNull()) {
        respond(fail(QStringLiteral("invalid args for command %1: expected a JSON object").arg(key)));
        return;
    }
    Invocation inv{parsed->command, args.toObject(), caller, respond};
    if (parsed->plugin.isEmpty()) {
        if (!dispatcher_ || !dispatcher_(app, inv)) respond(fail(not_found));
        return;
    }
    // The first plug-in with a matching name decides, and later ones with the same name are never
    // asked.
    for (const auto& plugin : plugins_) {
        if (plugin->name() != parsed->plugin) continue;
        if (!plugin->handle(app, inv)) respond(fail(not_found));
        return;
    }
    respond(fail(not_found));
}

}  // namespace qm
