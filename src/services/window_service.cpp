/*
 * Two plugins for windows. "window" answers get_all_windows with every label, and runs each other
 * known command on the window named by the "label" argument, answering an error for a missing
 * label or an unknown window. "webview" reads "options" into a WindowConfig, lets page_window
 * admit it against the configured labels and the screens' size, and creates the window from what
 * it admits.
 */
#include "services/window_service.h"

#include <QJsonArray>
#include <functional>
#include <map>

#include "config/app_context.h"
#include "core/app.h"
#include "core/window.h"
#include "services/service_args.h"

namespace qm {
namespace {

class WindowPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("window"); }

    bool handle(App& app, Invocation& inv) override {
        if (inv.command == "get_all_windows") {
            inv.respond(QJsonValue(QJsonArray::fromStringList(app.window_labels())));
            return true;
        }
        // Built once; every operation answers null except is_visible, which answers a boolean.
        static const std::map<QString, std::function<QJsonValue(Window&)>> ops = {
            {"show",
             [](Window& w) {
                 w.show();
                 return QJsonValue();
             }},
            {"hide",
             [](Window& w) {
                 w.hide();
                 return QJsonValue();
             }},
            {"set_focus",
             [](Window& w) {
                 w.set_focus();
                 return QJsonValue();
             }},
            {"minimize",
             [](Window& w) {
                 w.minimize();
                 return QJsonValue();
             }},
            {"maximize",
             [](Window& w) {
                 w.maximize();
                 return QJsonValue();
             }},
            {"close",
             [](Window& w) {
                 w.close();
                 return QJsonValue();
             }},
            {"destroy",
             [](Window& w) {
                 w.close();
                 return QJsonValue();
             }},
            {"is_visible", [](Window& w) { return QJsonValue(w.is_visible()); }},
        };
        auto op = ops.find(inv.command);
        if (op == ops.end()) return false;
        // The label is read only once the command is known, so a command of another plugin falls
        // through without an argument error.
        auto label = args::string(inv.args, "label", inv.command);
        if (!label) return args::answer(inv, label.error());
        Window* window = app.window(label.value());
        if (!window) return args::answer(inv, fail(QStringLiteral("window not found: %1").arg(label.value())));
        inv.respond(op->second(*window));
        return true;
    }
};

class WebviewPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("webview"); }

    bool handle(App& app, Invocation& inv) override {
        if (inv.command != "create_webview_window") return false;
        const QJsonValue options = inv.args.value("options");
        if (!options.isObject()) return args::answer(inv, args::invalid("options", inv.command, "an object"));
        auto config = WindowConfig::from_json(options.toObject());
        if (!config) return args::answer(inv, config.error());
        // The window is created from what page_window returns, not from the page's own config, and
        // only if it is admitted.
        auto admitted = page_window(config.value(), app.context().window_labels, app.screens_size());
        if (!admitted) return args::answer(inv, admitted.error());
        auto created = app.create_window(admitted.value());
        // A failed creation answers its error; a created window answers null.
        if (!created)
            inv.respond(created.error());
        else
            inv.respond(QJsonValue());
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> window_plugin() { return std::make_unique<WindowPlugin>(); }
std::unique_ptr<Plugin> webview_plugin() { return std::make_unique<WebviewPlugin>(); }

}  // namespace qm
