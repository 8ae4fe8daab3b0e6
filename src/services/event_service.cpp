/*
 * Answers the pages' event commands. handle() takes only the five names in its table. It checks
 * the "event" argument that all five share, and that the hub exists, before dispatching. Each
 * handler then reads its own arguments and answers through inv.respond. listen, unlisten and ack
 * go to the event hub keyed by the caller's window label; emit and emit_to go through the app's
 * events or emit_to.
 */
#include "services/event_service.h"

#include "core/app.h"
#include "core/command_table.h"
#include "core/event_hub.h"
#include "services/service_args.h"

namespace qm {
namespace {

class EventPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("event"); }

    bool handle(App& app, Invocation& inv) override {
        // Built on the first call and shared by every later call.
        static const CommandTable<EventPlugin> commands{
            {"listen", &EventPlugin::listen},   {"unlisten", &EventPlugin::unlisten},
            {"emit", &EventPlugin::emit_event}, {"emit_to", &EventPlugin::emit_event_to},
            {"ack", &EventPlugin::acknowledge},
        };
        // Any other command returns false unanswered.
        if (!commands.knows(inv.command)) return false;
        const QJsonValue event = inv.args.value("event");
        // Checked once here for all five commands, so the handlers read the name without checking
        // it again.
        if (!event.isString() || event.toString().isEmpty())
            return args::answer(inv, args::invalid("event", inv.command, "a non-empty string"));
        if (!app.event_hub()) return args::answer(inv, fail(QStringLiteral("events are not available")));
        return commands.dispatch(*this, app, inv);
    }

private:
    // Checked by handle() before any of these runs: a non-empty string.
    static QString event_name(const Invocation& inv) { return inv.args.value("event").toString(); }

    void listen(App& app, Invocation& inv) {
        auto target = parse_event_target(inv.args.value("target"));
        auto channel = parse_channel(inv.args.value("handler"));
        if (!target)
            return inv.respond(args::invalid("target", inv.command, "{kind: \"Any\"} or {kind: \"Window\", label}"));
        if (!channel) return inv.respond(args::invalid("handler", inv.command, "a channel"));
        // The hub is given a way to send its held deliveries through the app's channel. The lambda
        // holds the app by reference.
        const auto send_held = [&app](const Delivery& d) { app.send_channel(d.label, d.channel, d.envelope); };
        const qint64 id = app.event_hub()->listen(inv.caller.label, event_name(inv), *target, *channel, send_held);
        // The id goes out as a JSON number, a double; unlisten reads it back the same way and
        // casts it to an integer.
        inv.respond(QJsonValue(static_cast<double>(id)));
    }

    void unlisten(App& app, Invocation& inv) {
        const QJsonValue id = inv.args.value("eventId");
        if (!id.isDouble()) return inv.respond(args::invalid("eventId", inv.command, "a number"));
        // The cast truncates a fractional id toward zero.
        app.event_hub()->unlisten(inv.caller.label, event_name(inv), static_cast<qint64>(id.toDouble()));
        inv.respond(QJsonValue());
    }

    void acknowledge(App& app, Invocation& inv) {
        const QJsonValue ack = inv.args.value("ack");
        // The ack number gets the same double-to-integer reading as the listener ids.
        if (!ack.isDouble()) return inv.respond(args::invalid("ack", inv.command, "a number"));
        app.event_hub()->acknowledge(inv.caller.label, static_cast<qint64>(ack.toDouble()));
        inv.respond(QJsonValue());
    }

    void emit_event(App& app, Invocation& inv) {
        (void)app.events().emit_all(event_name(inv), inv.args.value("payload"));
        inv.respond(QJsonValue());
    }

    void emit_event_to(App& app, Invocation& inv) {
        auto target = parse_event_target(inv.args.value("target"));
        if (!target) return inv.respond(args::invalid("target", inv.command, "a window target"));
        // A target of kind Any reaches every window, as emit does. Otherwise only the window with
        // that label receives the event.
        if (target->any)
            (void)app.events().emit_all(event_name(inv), inv.args.value("payload"));
        else
            app.emit_to(target->label, event_name(inv), inv.args.value("payload"));
        inv.respond(QJsonValue());
    }
};

}  // namespace

std::unique_ptr<Plugin> event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace qm
