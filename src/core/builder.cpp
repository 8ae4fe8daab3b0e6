/*
 * Keeps a plug-in list with one entry per name and runs each plug-in's setup in list order,
 * turning a thrown exception into an error.
 */
#include "core/builder.h"

#include <algorithm>

namespace qm {

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    const QString name = plugin->name();
    // Removing the same-named entry before the push puts the new plug-in at the end, not in the
    // old one's place.
    std::erase_if(plugins_, [&](const auto& p) { return p->name() == name; });
    plugins_.push_back(std::move(plugin));
    return *this;
}

Result<void> run_plugin_setups(App& app, const std::vector<std::unique_ptr<Plugin>>& plugins) {
    for (const auto& plugin : plugins) {
        Result<void> result = [&]() -> Result<void> {
            try {
                return plugin->setup(app);
            } catch (const std::exception& e) {
                return fail(QString::fromUtf8(e.what()));
            }
        }();
        if (!result)
            return fail(
                QStringLiteral("failed to initialize plugin `%1`: %2").arg(plugin->name(), result.error().text));
    }
    return {};
}

}  // namespace qm
