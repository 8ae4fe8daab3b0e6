#include "services/event_service.h"

#include "services/service_args.h"
#include "core/app.h"
#include "core/event_hub.h"

namespace qm {
namespace {

class EventPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("event"); }

    bool handle(App& app, Invocation& inv) override {
        const QJsonValue event = inv.args.value("event");
        if (inv.command != "listen" && inv.command != "unlisten" && inv.command != "emit" && inv.command != "emit_to")
            return false;
        if (!event.isString() || event.toString().isEmpty())
            return args::answer(inv, args::invalid("event", inv.command, "a non-empty string"));
        const QString name = event.toString();
        EventHub* hub = app.event_hub();
        if (!hub) return args::answer(inv, fail(QStringLiteral("events are not available")));
        if (inv.command == "listen") {
            auto target = parse_event_target(inv.args.value("target"));
            auto channel = parse_channel(inv.args.value("handler"));
            if (!target) return args::answer(inv, args::invalid("target", inv.command, "{kind: \"Any\"} or {kind: \"Window\", label}"));
            if (!channel) return args::answer(inv, args::invalid("handler", inv.command, "a channel"));
            const auto send_held = [&app](const Delivery& d) { app.send_channel(d.label, d.channel, d.envelope); };
            inv.respond(QJsonValue(static_cast<double>(hub->listen(inv.caller.label, name, *target, *channel, send_held))));
        } else if (inv.command == "unlisten") {
            const QJsonValue id = inv.args.value("eventId");
            if (!id.isDouble()) return args::answer(inv, args::invalid("eventId", inv.command, "a number"));
            hub->unlisten(inv.caller.label, name, static_cast<qint64>(id.toDouble()));
            inv.respond(QJsonValue());
        } else if (inv.command == "emit") {
            (void)app.events().emit_all(name, inv.args.value("payload"));
            inv.respond(QJsonValue());
        } else {
            auto target = parse_event_target(inv.args.value("target"));
            if (!target) return args::answer(inv, args::invalid("target", inv.command, "a window target"));
            if (target->any) (void)app.events().emit_all(name, inv.args.value("payload"));
            else app.emit_to(target->label, name, inv.args.value("payload"));
            inv.respond(QJsonValue());
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace qm
