/*
 * Serves the pages' "exit" and "restart" commands through a command table that is built once and
 * shared by every instance. exit checks the optional code, answers null, and only then asks the
 * application to end. restart answers with App::restart's error, or with null when the restart
 * began.
 */
#include "services/process_service.h"

#include <limits>

#include "core/app.h"
#include "core/command_table.h"
#include "services/service_args.h"

namespace qm {
namespace {

class ProcessPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("process"); }

    bool handle(App& app, Invocation& inv) override {
        static const CommandTable<ProcessPlugin> commands{
            {"exit", &ProcessPlugin::exit},
            {"restart",
             [](ProcessPlugin&, App& app, Invocation& inv) {
                 auto started = app.restart();
                 if (!started)
                     inv.respond(started.error());
                 else
                     inv.respond(QJsonValue());
             }},
        };
        return commands.dispatch(*this, app, inv);
    }

private:
    void exit(App& app, Invocation& inv) {
        qint64 code = 0;
        // A code that is missing or JSON null means exit code 0.
        if (args::given(inv.args, "code")) {
            auto given = args::integer(inv.args, "code", inv.command);
            // The code must also fit an int: 2147483648 is a whole number but is refused, with the
            // same "an integer" text.
            if (!given || given.value() < std::numeric_limits<int>::min() ||
                given.value() > std::numeric_limits<int>::max())
                return inv.respond(args::invalid("code", inv.command, QStringLiteral("an integer")));
            code = given.value();
        }
        // Answered first: the page may still hear it while the program ends.
        inv.respond(QJsonValue());
        app.request_exit(static_cast<int>(code));
    }
};

}  // namespace

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace qm
