#pragma once
// Per-user application directories named by the application identifier.
// Linux: configuration = data = $XDG_CONFIG_HOME/<id>, local data = $XDG_DATA_HOME/<id>,
// logs = <local data>/logs. (On Windows: RoamingAppData and LocalAppData.)
#include <QString>
#include <QStringList>

namespace qm {

struct AppDirs {
    QString config;  // also the data directory
    QString data;
    QString local_data;
    QString log;

    static AppDirs resolve(const QString& identifier);
};

// Takes the group's and others' access away from the program's folders and
// everything inside them (the history, settings, images, logs) that earlier
// versions created readable by all. Symbolic links are left alone. Answers the
// paths that could not be changed.
QStringList make_private(const AppDirs& dirs);

// $XDG_CONFIG_HOME/autostart (log-in autostart entries).
QString autostart_dir();

}  // namespace qm
