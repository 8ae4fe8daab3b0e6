#include "platform/paths.h"

#include <QDir>

namespace qm {
namespace {

QString xdg_dir(const char* variable, const char* fallback_below_home) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + "/" + fallback_below_home);
}

}  // namespace

AppDirs AppDirs::resolve(const QString& identifier) {
    AppDirs dirs;
    dirs.config = xdg_dir("XDG_CONFIG_HOME", ".config") + "/" + identifier;
    dirs.data = dirs.config;
    dirs.local_data = xdg_dir("XDG_DATA_HOME", ".local/share") + "/" + identifier;
    dirs.log = dirs.local_data + "/logs";
    return dirs;
}

QString autostart_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config") + "/autostart"; }

}  // namespace qm
