#include "services/process_service.h"

#include <limits>

#include "services/service_args.h"
#include "core/app.h"

namespace qm {
namespace {

class ProcessPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("process"); }

    bool handle(App& app, Invocation& inv) override {
        if (inv.command == "exit") {
            qint64 code = 0;
            if (args::given(inv.args, "code")) {
                auto given = args::integer(inv.args, "code", inv.command);
                if (!given || given.value() < std::numeric_limits<int>::min() || given.value() > std::numeric_limits<int>::max()) {
                    inv.respond(args::invalid("code", inv.command, QStringLiteral("an integer")));
                    return true;
                }
                code = given.value();
            }
            // Answered first: the page may still hear it while the program ends.
            inv.respond(QJsonValue());
            app.request_exit(static_cast<int>(code));
        } else if (inv.command == "restart") {
            auto started = app.restart();
            if (!started) inv.respond(started.error());
            else inv.respond(QJsonValue());
        } else {
            return false;
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace qm
