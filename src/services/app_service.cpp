/*
 * "app" answers five read-only commands by name from a table built on the first call and shared by
 * every instance. version, name and identifier come from the AppContext, shell_version is the Qt
 * version the code was compiled against, and default_window_icon sends the icon's RGBA bytes with
 * its size.
 */
#include "services/app_service.h"

#include <QJsonArray>
#include <QJsonObject>

#include "common/json_bytes.h"
#include "config/app_context.h"
#include "core/app.h"
#include "core/command_table.h"

namespace qm {
namespace {

class AppPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("app"); }

    bool handle(App& app, Invocation& inv) override {
        static const CommandTable<AppPlugin> commands{
            {"version", [](AppPlugin&, App& app,
                           Invocation& inv) { inv.respond(QJsonValue(app.context().package.version_text)); }},
            {"name",
             [](AppPlugin&, App& app, Invocation& inv) { inv.respond(QJsonValue(app.context().package.name)); }},
            {"identifier",
             [](AppPlugin&, App& app, Invocation& inv) { inv.respond(QJsonValue(app.context().identifier)); }},
            {"shell_version",
             [](AppPlugin&, App&, Invocation& inv) { inv.respond(QJsonValue(QStringLiteral(QT_VERSION_STR))); }},
            {"default_window_icon", &AppPlugin::default_window_icon},
        };
        return commands.dispatch(*this, app, inv);
    }

private:
    // Width and height are both default_window_icon_size; the bytes are sent as stored, without
    // being checked against that size.
    void default_window_icon(App& app, Invocation& inv) {
        const AppContext& ctx = app.context();
        const QByteArray rgba(reinterpret_cast<const char*>(ctx.default_window_icon.data()),
                              static_cast<qsizetype>(ctx.default_window_icon.size()));
        inv.respond(QJsonValue(QJsonObject{{"rgba", bytes_to_json(rgba)},
                                           {"width", ctx.default_window_icon_size},
                                           {"height", ctx.default_window_icon_size}}));
    }
};

}  // namespace

std::unique_ptr<Plugin> app_plugin() { return std::make_unique<AppPlugin>(); }

}  // namespace qm
