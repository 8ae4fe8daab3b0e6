#pragma once
// "autostart": the log-in autostart entry of the desktop,
// $XDG_CONFIG_HOME/autostart/quillmark.desktop, which starts this executable
// with the launch arguments the program was set up with.
#include <QString>
#include <QStringList>
#include <memory>

#include "core/plugin.h"

namespace qm {

inline constexpr const char* kAutostartFileName = "quillmark.desktop";

// The Exec value of a desktop entry: each argument quoted where the format
// needs it, "%" doubled, and the string escapes applied.
QString desktop_exec_value(const QString& executable, const QStringList& args);

// The whole entry file.
QByteArray autostart_entry(const QString& name, const QString& executable, const QStringList& args);

// `executable` empty: this process's own executable, found when the entry is written.
std::unique_ptr<Plugin> autostart_plugin(QStringList args, QString executable = {});

}  // namespace qm
