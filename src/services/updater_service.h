#pragma once
// "updater": registered with the update endpoint and public key of the
// application context. Nothing in the program starts an update check, and
// every command answers that updates are not available.
#include <QString>
#include <QStringList>
#include <memory>

#include "core/plugin.h"

namespace qm {

struct UpdaterConfig {
    QStringList endpoints;
    QString pubkey;
};

std::unique_ptr<Plugin> updater_plugin();

}  // namespace qm
