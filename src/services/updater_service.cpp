/*
 * Registers the "updater" plugin. setup copies the configured endpoints and public key into
 * config_, which nothing here reads afterwards; handle claims the four update commands and answers
 * each with a failure, and returns false for any other command.
 */
#include "services/updater_service.h"

#include <QJsonArray>
#include <QJsonObject>

#include "config/app_context.h"
#include "core/app.h"

namespace qm {
namespace {

class UpdaterPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("updater"); }

    // Kept as configured, so that an updater can take it over.
    Result<void> setup(App& app) override {
        const QJsonObject updater = app.context().plugin_config.value("updater").toObject();
        // A missing "updater" object or "endpoints" array yields an empty list; a non-string entry
        // becomes an empty string.
        for (const QJsonValue& endpoint : updater.value("endpoints").toArray())
            config_.endpoints << endpoint.toString();
        config_.pubkey = updater.value("pubkey").toString();
        // Setup succeeds whatever the configuration holds.
        return {};
    }

    bool handle(App&, Invocation& inv) override {
        static const QStringList commands{"check", "download", "download_and_install", "install"};
        if (!commands.contains(inv.command)) return false;
        inv.respond(fail(QStringLiteral("updates are not available")));
        return true;
    }

private:
    UpdaterConfig config_;
};

}  // namespace

std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace qm
