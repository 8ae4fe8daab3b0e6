/*
 * Builds the text of a desktop entry and writes, checks and removes it in the autostart folder.
 * is_enabled counts only a regular file at the entry's path; enable writes the entry to a
 * temporary file in the same folder and renames it over the entry, refusing a symbolic link there;
 * disable removes whatever is at the path. The Exec value is built in two steps: each argument is
 * quoted by quote_argument, then the joined line goes through escape_string.
 */
#include "services/autostart_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "config/app_context.h"
#include "core/app.h"
#include "core/command_table.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace qm {
namespace {

// Characters that make the desktop-entry format quote an argument.
bool needs_quotes(const QString& arg) {
    // An empty argument is quoted too, so that it stays an argument of its own.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    if (arg.isEmpty()) return true;
    for (QChar c : arg)
        if (reserved.contains(c)) return true;
    return false;
}

QString quote_argument(const QString& arg) {
    QString out = arg;
    // "%" is doubled even when no quotes follow, since a single one begins a field code.
    out.replace(QLatin1String("%"), QLatin1String("%%"));
    if (!needs_quotes(arg)) return out;
    QString quoted;
    for (QChar c : out) {
        // Inside the quotes these four characters take a backslash: a b$ becomes "a b\$", which
        // escape_string then writes as "a b\\$".
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return '"' + quoted + '"';
}

// The string escapes of the format, applied after the quoting.
QString escape_string(const QString& value) {
    // Also applied to the Name and Comment values, where no quoting has been done.
    QString out;
    for (QChar c : value) {
        if (c == '\\')
            out += QLatin1String("\\\\");
        else if (c == '\n')
            out += QLatin1String("\\n");
        else if (c == '\t')
            out += QLatin1String("\\t");
        else if (c == '\r')
            out += QLatin1String("\\r");
        else
            out += c;
    }
    return out;
}

QString own_executable() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
    // Without a Qt application the link target of /proc/self/exe is used; if that also fails the
    // result is empty and enable fails.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

// Only a file of its own is the entry: a link or a folder in its place is
// what `enable` refuses to write over, so autostart is not on.
bool is_entry_file(const QString& path) {
    struct stat info {};
    // lstat does not follow links, so a link to a regular file is not counted as enabled.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

class AutostartPlugin : public Plugin {
public:
    AutostartPlugin(QStringList args, QString executable)
        : args_(std::move(args)), executable_(std::move(executable)) {}

    QString name() const override { return QStringLiteral("autostart"); }

    Result<void> setup(App& app) override {
        // An empty product name falls back to "Quillmark".
        display_name_ = app.context().product_name.isEmpty() ? QStringLiteral("Quillmark") : app.context().product_name;
        return {};
    }

    bool handle(App& app, Invocation& inv) override {
        static const CommandTable<AutostartPlugin> commands{
            {"is_enabled",
             [](AutostartPlugin&, App&, Invocation& inv) { inv.respond(QJsonValue(is_entry_file(autostart_file()))); }},
            {"enable",
             [](AutostartPlugin& self, App&, Invocation& inv) { inv.respond(self.enable(autostart_file())); }},
            {"disable",
             [](AutostartPlugin&, App&, Invocation& inv) {
                 const QString path = autostart_file();
                 // A missing entry counts as success; only an existing path that cannot be removed
                 // is an error.
                 if (QFileInfo::exists(path) && !QFile::remove(path))
                     inv.respond(fail(QStringLiteral("failed to disable autostart: cannot remove %1").arg(path)));
                 else
                     inv.respond(QJsonValue());
             }},
        };
        return commands.dispatch(*this, app, inv);
    }

private:
    static QString autostart_file() { return autostart_dir() + "/" + kAutostartFileName; }

    // The executable is made absolute so that the entry works from any working folder; an empty
    // executable_ is resolved here, at write time.
    Result<QJsonValue> enable(const QString& path) const {
        const QString executable = executable_.isEmpty() ? own_executable() : executable_;
        if (executable.isEmpty()) return fail(QStringLiteral("failed to enable autostart: the executable is unknown"));
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return fail(
                QStringLiteral("failed to enable autostart: cannot create %1").arg(QFileInfo(path).absolutePath()));
        // Written beside the entry and renamed over it: a link at the entry's
        // name is refused, never written through to what it points at.
        const QFileInfo entry(path);
        // The link check and the write both go through this one folder descriptor; O_CLOEXEC keeps
        // it out of child processes.
        UniqueFd dir(::open(QFile::encodeName(entry.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir)
            return fail(
                QStringLiteral("failed to enable autostart: %1").arg(QString::fromStdString(os_error_message(errno))));
        const QByteArray name = QFile::encodeName(entry.fileName());
        struct stat info;
        // A failed fstatat, as when there is no entry yet, goes on to the write.
        if (::fstatat(dir.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
            return fail(QStringLiteral("failed to enable autostart: %1 is a symbolic link").arg(path));
        auto file = AtomicFile::begin_in(std::move(dir), name);
        if (!file) return fail(QStringLiteral("failed to enable autostart: %1").arg(file.error().text));
        const QByteArray text = autostart_entry(display_name_, QFileInfo(executable).absoluteFilePath(), args_);
        if (auto written = file.value().write(text); !written)
            return fail(QStringLiteral("failed to enable autostart: %1").arg(written.error().text));
        if (auto committed = file.value().commit(); !committed)
            return fail(QStringLiteral("failed to enable autostart: %1").arg(committed.error().text));
        return QJsonValue();
    }

    QStringList args_;
    QString executable_;
    QString display_name_ = QStringLiteral("Quillmark");
};

}  // namespace

// "/opt/my app" with the argument --x=50% gives "/opt/my app" --x=50%%: the path is quoted for its
// space, the argument only has its "%" doubled.
QString desktop_exec_value(const QString& executable, const QStringList& args) {
    QStringList parts{quote_argument(executable)};
    for (const QString& arg : args) parts << quote_argument(arg);
    return escape_string(parts.join(' '));
}

// Name and Comment both come from the display name, Comment with " at log-in" added; the text is
// encoded as UTF-8.
QByteArray autostart_entry(const QString& name, const QString& executable, const QStringList& args) {
    QString text;
    text += QLatin1String("[Desktop Entry]\n");
    text += QLatin1String("Type=Application\n");
    text += QLatin1String("Version=1.0\n");
    text += QLatin1String("Name=") + escape_string(name) + '\n';
    text += QLatin1String("Comment=") + escape_string(name) + QLatin1String(" at log-in\n");
    text += QLatin1String("Exec=") + desktop_exec_value(executable, args) + '\n';
    text += QLatin1String("StartupNotify=false\n");
    text += QLatin1String("Terminal=false\n");
    return text.toUtf8();
}

std::unique_ptr<Plugin> autostart_plugin(QStringList args, QString executable) {
    return std::make_unique<AutostartPlugin>(std::move(args), std::move(executable));
}

}  // namespace qm
