/*
 * Works out the per-user folders from the XDG variables and strips the group and other permissions
 * from what lies in them. resolve and autostart_dir go through xdg_dir. make_private walks the
 * configuration and local-data trees with lstat and changes only folders and regular files.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <QDir>
#include <QFile>

namespace qm {
namespace {

QString xdg_dir(const char* variable, const char* fallback_below_home) {
    const QString value = qEnvironmentVariable(variable);
    // Only a non-empty absolute value counts: with XDG_CONFIG_HOME unset or relative and home
    // /home/u, the answer is /home/u/.config.
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + "/" + fallback_below_home);
}

constexpr mode_t kShared = S_IRWXG | S_IRWXO;

// lstat, so a link is never followed out of our folders.
void make_private_tree(const QByteArray& path, int depth, QStringList& failed) {
    struct stat st {};
    if (lstat(path.constData(), &st) != 0) return;  // absent: nothing to protect
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    // Clears the group and other bits and keeps the rest: 0755 becomes 0700, and 0644 becomes
    // 0600.
    if ((st.st_mode & kShared) && chmod(path.constData(), st.st_mode & 07777 & ~kShared) != 0)
        failed << QFile::decodeName(path);
    if (!S_ISDIR(st.st_mode) || depth == 0) return;
    DIR* dir = opendir(path.constData());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") continue;
        make_private_tree(path + '/' + name, depth - 1, failed);
    }
    closedir(dir);
}

}  // namespace

QStringList make_private(const AppDirs& dirs) {
    // Deep enough for images/ and logs/; nothing of ours nests further.
    constexpr int kDepth = 3;
    QStringList failed;
    // data is the same path as config, and log lies inside local_data, so these two roots cover
    // all four folders.
    for (const QString& root : {dirs.config, dirs.local_data})
        make_private_tree(QFile::encodeName(root), kDepth, failed);
    return failed;
}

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
