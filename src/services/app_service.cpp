#include "services/app_service.h"

#include <QJsonArray>
#include <QJsonObject>

#include "config/app_context.h"
#include "core/app.h"
#include "common/json_bytes.h"

namespace qm {
namespace {

class AppPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("app"); }

    bool handle(App& app, Invocation& inv) override {
        const AppContext& ctx = app.context();
        if (inv.command == "version") {
            inv.respond(QJsonValue(ctx.package.version_text));
        } else if (inv.command == "name") {
            inv.respond(QJsonValue(ctx.package.name));
        } else if (inv.command == "identifier") {
            inv.respond(QJsonValue(ctx.identifier));
        } else if (inv.command == "shell_version") {
            inv.respond(QJsonValue(QStringLiteral(QT_VERSION_STR)));
        } else if (inv.command == "default_window_icon") {
            const QByteArray rgba(reinterpret_cast<const char*>(ctx.default_window_icon.data()),
                                  static_cast<qsizetype>(ctx.default_window_icon.size()));
            inv.respond(QJsonValue(QJsonObject{{"rgba", bytes_to_json(rgba)},
                                               {"width", ctx.default_window_icon_size},
                                               {"height", ctx.default_window_icon_size}}));
        } else {
            return false;
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> app_plugin() { return std::make_unique<AppPlugin>(); }

}  // namespace qm
