/*
 * Lets pages claim system-wide key combinations through "register", drop them through "unregister"
 * and ask about one through "is_registered", each answered through a static command table.
 * Registrations sit in a shared Registry keyed by accelerator text and touched only on the event
 * loop. The key grabber is made at the first "register", after setup has stored the App. Its
 * callback runs on the grabber's thread and posts each press or release to the event loop, where a
 * weak pointer to the Registry drops events arriving after the plugin is gone. Closing a page or
 * exiting ungrabs the keys that are held.
 */
#include "services/global_shortcut_service.h"

#include <QJsonArray>
#include <QJsonObject>
#include <map>
#include <mutex>

#include "core/app.h"
#include "core/command_table.h"
#include "core/event_hub.h"
#include "platform/x11/key_grabber_x11.h"
#include "services/service_args.h"

namespace qm {
namespace {

// One grabbed accelerator; `id` comes from Registry::next_id, so every accelerator in a request
// gets its own consecutive id.
struct Registration {
    qint64 id;
    QString label;  // the page whose channel receives the messages
    qint64 channel;
    Accelerator accelerator;
};

// Registrations by accelerator text. Read on the event loop only; the grabber's
// thread reaches it through run_on_main and a weak pointer.
struct Registry {
    std::map<QString, Registration> by_text;
    qint64 next_id = 1;
};

// Needs "shortcuts" to be an array of strings; each item goes through parse_accelerator, whose
// error is returned as is. Items equal to one already kept are dropped, so a list naming the same
// accelerator twice yields one entry. An empty array yields an empty vector rather than an error.
Result<std::vector<Accelerator>> accelerators_of(const QJsonObject& args, const QString& command) {
    const QJsonValue list = args.value("shortcuts");
    if (!list.isArray()) return args::invalid("shortcuts", command, QStringLiteral("an array of strings"));
    std::vector<Accelerator> result;
    for (const QJsonValue& item : list.toArray()) {
        if (!item.isString()) return args::invalid("shortcuts", command, QStringLiteral("an array of strings"));
        auto parsed = parse_accelerator(item.toString());
        if (!parsed) return parsed.error();
        if (std::find(result.begin(), result.end(), parsed.value()) == result.end()) result.push_back(parsed.value());
    }
    return result;
}

class GlobalShortcutPlugin : public Plugin {
public:
    explicit GlobalShortcutPlugin(KeyGrabberFactory make_grabber) : make_grabber_(std::move(make_grabber)) {}

    QString name() const override { return QStringLiteral("global-shortcut"); }

    Result<void> setup(App& app) override {
        app_ = &app;
        return {};
    }

    bool handle(App& app, Invocation& inv) override {
        using Commands = CommandTable<GlobalShortcutPlugin>;
        static const Commands commands{
            {"register", Commands::answering(&GlobalShortcutPlugin::register_shortcuts)},
            {"unregister", Commands::answering(&GlobalShortcutPlugin::unregister_shortcuts)},
            {"is_registered", Commands::answering(&GlobalShortcutPlugin::is_registered)},
        };
        return commands.dispatch(*this, app, inv);
    }

    // Nothing can receive a closed page's shortcuts: let other programs have the keys.
    void on_page_closed(App&, const QString& label) override {
        // erase answers the next iterator, so the loop advances only when nothing was removed.
        for (auto it = registry_->by_text.begin(); it != registry_->by_text.end();) {
            if (it->second.label == label) {
                if (grabber_) grabber_->ungrab(it->second.accelerator);
                it = registry_->by_text.erase(it);
            } else {
                ++it;
            }
        }
    }

    void on_exit(App&) override {
        grabber_.reset();
        registry_->by_text.clear();
    }

private:
    // All-or-nothing: every accelerator is checked (system-wide rule, not yet taken) before any
    // grab, and a failed grab ungrabs those already grabbed in this call. Example: for A and B
    // where grabbing B fails, A is ungrabbed, the error is returned and the registry stays
    // unchanged. An empty list still makes the grabber and answers null.
    Result<QJsonValue> register_shortcuts(const Invocation& inv) {
        auto accelerators = accelerators_of(inv.args, inv.command);
        if (!accelerators) return accelerators.error();
        auto channel = parse_channel(inv.args.value("handler"));
        if (!channel) return args::invalid("handler", inv.command, QStringLiteral("a channel"));
        for (const Accelerator& a : accelerators.value())
            if (auto allowed = check_system_wide(a); !allowed) return allowed.error();
        // An accelerator held by any page refuses the whole request, not just that entry.
        for (const Accelerator& a : accelerators.value())
            if (registry_->by_text.contains(a.text()))
                return fail(QStringLiteral("shortcut %1 is already registered").arg(a.text()));
        auto grabber = ensure_grabber();
        if (!grabber) return grabber.error();

        std::vector<Accelerator> grabbed;
        for (const Accelerator& a : accelerators.value()) {
            auto done = grabber_->grab(a);
            if (!done) {
                for (const Accelerator& g : grabbed) grabber_->ungrab(g);
                return done.error();
            }
            grabbed.push_back(a);
        }
        for (const Accelerator& a : grabbed)
            registry_->by_text[a.text()] = Registration{registry_->next_id++, inv.caller.label, *channel, a};
        return QJsonValue();
    }

    // Accelerators that are not registered are skipped, so unregistering twice answers null both
    // times.
    Result<QJsonValue> unregister_shortcuts(const Invocation& inv) {
        auto accelerators = accelerators_of(inv.args, inv.command);
        if (!accelerators) return accelerators.error();
        for (const Accelerator& a : accelerators.value()) {
            auto it = registry_->by_text.find(a.text());
            if (it == registry_->by_text.end()) continue;
            if (grabber_) grabber_->ungrab(a);
            registry_->by_text.erase(it);
        }
        return QJsonValue();
    }

    Result<QJsonValue> is_registered(const Invocation& inv) {
        auto text = args::string(inv.args, "shortcut", inv.command);
        if (!text) return text.error();
        auto accelerator = parse_accelerator(text.value());
        if (!accelerator) return accelerator.error();
        // Looks up the parsed accelerator's text, the same key that register stores, so the page's
        // spelling is normalised by parse_accelerator first.
        return QJsonValue(registry_->by_text.contains(accelerator.value().text()));
    }

    // Makes the grabber once and keeps it; it fails if setup has not yet stored the App.
    Result<void> ensure_grabber() {
        if (grabber_) return {};
        if (!app_) return fail(QStringLiteral("global shortcuts are not set up"));
        std::weak_ptr<Registry> registry = registry_;
        App* app = app_;
        auto made = make_grabber_([registry, app](const Accelerator& accelerator, KeyState state) {
            // The grabber's thread cannot read the Registry, which is used only on the event loop,
            // so the lookup and the send happen there.
            app->run_on_main([registry, app, accelerator, state] {
                // A failed lock means the plugin is gone while this task was queued; the event is
                // dropped.
                auto alive = registry.lock();
                if (!alive) return;
                auto it = alive->by_text.find(accelerator.text());
                // The shortcut may have been unregistered between the key event and this task;
                // then nothing is sent.
                if (it == alive->by_text.end()) return;
                const Registration& r = it->second;
                app->send_channel(r.label, r.channel,
                                  QJsonObject{{"shortcut", accelerator.text()},
                                              {"id", r.id},
                                              {"state", state == KeyState::Pressed ? "Pressed" : "Released"}});
            });
        });
        if (!made) return made.error();
        grabber_ = std::move(made.value());
        return {};
    }

    KeyGrabberFactory make_grabber_;
    App* app_ = nullptr;
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
    // Members are destroyed in reverse order, so the grabber stops before the Registry goes.
    std::unique_ptr<KeyGrabber> grabber_;  // after registry_: stopped first
};

}  // namespace

std::unique_ptr<Plugin> global_shortcut_plugin(KeyGrabberFactory make_grabber) {
    return std::make_unique<GlobalShortcutPlugin>(std::move(make_grabber));
}

std::unique_ptr<Plugin> global_shortcut_plugin() { return global_shortcut_plugin(x11_key_grabber); }

}  // namespace qm
