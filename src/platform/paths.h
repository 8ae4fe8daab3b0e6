#pragma once
// Per-user application directories named by the application identifier.
// Linux: configuration = data = $XDG_CONFIG_HOME/<id>, local data = $XDG_DATA_HOME/<id>,
// logs = <local data>/logs. (On Windows: RoamingAppData and LocalAppData.)
#include <QString>

namespace qm {

struct AppDirs {
    QString config;      // also the data directory
    QString data;
    QString local_data;
    QString log;

    static AppDirs resolve(const QString& identifier);
};

// $XDG_CONFIG_HOME/autostart (log-in autostart entries).
QString autostart_dir();

}  // namespace qm
