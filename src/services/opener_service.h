#pragma once
// "opener": addresses of links that the pages' link interception hands over,
// opened with the desktop's default handler when the opener scope of the
// grant allows them.
#include <memory>

#include "core/grant.h"
#include "core/plugin.h"
#include "services/shell_service.h"

namespace qm {

// "*" in a pattern stands for any run of characters ("https://*").
bool opener_scope_allows(const Scope& scope, const QString& url);

std::unique_ptr<Plugin> opener_plugin(std::shared_ptr<UrlOpener> opener = desktop_url_opener());

}  // namespace qm
