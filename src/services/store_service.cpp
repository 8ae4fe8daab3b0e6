/*
 * Registers the "store" plugin: it claims each listed key-value command and answers it with a
 * failure, while a command outside the list returns false so that another plugin may take it.
 */
#include "services/store_service.h"

#include <QStringList>

namespace qm {
namespace {

class StorePlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("store"); }

    bool handle(App&, Invocation& inv) override {
        static const QStringList commands{"clear",  "delete", "entries", "get",   "get_store", "has", "keys",
                                          "length", "load",   "reload",  "reset", "save",      "set", "values"};
        if (!commands.contains(inv.command)) return false;
        inv.respond(fail(QStringLiteral("the key-value store is not available")));
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> store_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace qm
