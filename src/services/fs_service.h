#pragma once
// "fs" and "resources": file access for the pages, confined to the file scope
// of the grant. Every path is made canonical before the check, and the
// operation then opens the checked path without following any symbolic link,
// so a link swapped in after the check is refused rather than followed.
#include <QByteArray>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "core/grant.h"
#include "core/plugin.h"
#include "platform/descriptors.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "services/serial_queue.h"

namespace qm {

// The directory a page's `baseDir` number names (13 AppConfig, 14 AppData,
// 15 AppLocalData, ...; docs/ipc.md lists them); nullopt for an unknown number.
std::optional<QString> base_directory(qint64 number, const AppDirs& dirs);

// "invalid path: longer than 4095 bytes" (PATH_MAX) or "invalid path: a name
// longer than 255 bytes" (NAME_MAX): a path the system would refuse to open,
// refused before any work on it.
Result<void> check_path_limits(const QString& path);

// Resolves ".", ".." and symbolic links, dangling ones included, in one walk
// down from the root; what does not exist yet is appended as written. nullopt
// for a symbolic-link loop, or a path past check_path_limits, as given or as
// its links make it.
std::optional<QString> canonical_path(const QString& absolute);

// Allowed and denied patterns over "$APPCONFIG", "$APPDATA", "$APPLOCALDATA"
// (and "$APPCACHE", "$APPLOG", "$HOME"): a bare variable is the directory
// itself, "/*" one name below it, "/**" it and anything below it; "*" and "?" match
// within one name.
class FileScope {
public:
    FileScope(Scope scope, AppDirs dirs) : scope_(std::move(scope)), dirs_(std::move(dirs)) {}

    // The patterns with each variable's directory made canonical as it is now;
    // one serves many checks (every folder on the way to a new file).
    class Resolved {
    public:
        bool allows(QStringView canonical) const;
        // A folder on the way to an allowed directory (created on a first write).
        bool leads_to_allowed(QStringView dir) const;
        // Whether a denied path lies below the folder `dir`: removing the
        // folder with all it holds would reach it.
        bool holds_denied(QStringView dir) const;

    private:
        friend class FileScope;
        struct Pattern {
            std::optional<QString> root;  // the variable's directory, canonical; none for an absolute pattern
            QStringList names;            // the pattern's names below it
        };
        bool denies(QStringView path) const;
        static bool matches(const Pattern& pattern, QStringView canonical);
        std::vector<Pattern> allowed_, denied_;
    };
    Resolved resolved() const;

    bool allows(const QString& canonical) const { return resolved().allows(canonical); }
    bool leads_to_allowed(const QString& dir) const { return resolved().leads_to_allowed(dir); }
    bool holds_denied(const QString& dir) const { return resolved().holds_denied(dir); }

private:
    Scope scope_;
    AppDirs dirs_;
};

struct PathRequest {
    QString path;  // as the page gave it
    std::optional<qint64> base_dir;
};

// A path the scope allowed.
struct CheckedPath {
    QString canonical;  // what the operation acts on: absolute, no link in it
    QString joined;     // as given, joined to its base directory: a refusal names it
    QString shown;      // as given: a failure names it
};

// The page's path joined to its base directory, made canonical and checked:
// "forbidden path: " + the joined path when it is outside the scope. With
// `keep_last_link` a final symbolic link is kept as it is (remove acts on it).
Result<CheckedPath> resolve_in_scope(const PathRequest& request, const AppDirs& dirs, const FileScope& scope,
                                     bool keep_last_link = false);

// Blocking file operations on checked paths. Each refuses a symbolic link met
// on the way with "forbidden path: ", and file contents that are not a regular
// file (a FIFO, a device) with "not a regular file", without blocking on them.
Result<bool> path_exists(const CheckedPath& path);
Result<QByteArray> read_whole_file(const CheckedPath& path);
// Replaces the whole file atomically, or appends; a failed write leaves the old file whole.
Result<void> write_whole_file(const CheckedPath& path, const QByteArray& data, bool append, bool create);
// An empty file for writing (created 0600, or truncated), as a descriptor.
Result<UniqueFd> create_file(const CheckedPath& path);
Result<void> remove_path(const CheckedPath& path, bool recursive);
// Creates the missing folders above the path, each of which must lie in the scope.
Result<void> create_parents(const CheckedPath& path, const FileScope& scope);

// Files that pages opened with "create", by resource id; each belongs to the
// page that created it. Used only on the file queue's thread.
class FileResources {
public:
    // Open files one window may hold at once; the pages hold one at a time.
    static constexpr int kMaxPerWindow = 64;

    explicit FileResources(const platform::DescriptorGauge& descriptors = platform::DescriptorGauge::system());
    ~FileResources();
    // Whether `owner` may open another file: within its window's bound ("too
    // many open files: a window may hold 64 at once; close one first") and,
    // past the first file it holds, leaving the program its reserve of
    // descriptors (see descriptor_reserve.h).
    Result<void> may_open(const QString& owner) const;
    // `shown` names the file in the errors of its writes.
    qint64 add(const QString& owner, const QString& shown, UniqueFd file);
    Result<qint64> write(const QString& owner, qint64 rid, const QByteArray& data);
    Result<void> close(const QString& owner, qint64 rid);
    void close_all(const QString& owner);

private:
    struct Entry {
        QString owner;
        QString shown;
        UniqueFd file;
    };
    const platform::DescriptorGauge& descriptors_;
    std::map<qint64, Entry> entries_;
    qint64 next_rid_ = 1;
};

// Shared by the two plug-ins as managed state: one queue for every file
// operation, so a page's operations keep their order and stay off the
// event-loop thread.
struct FileWork {
    FileResources resources;
    SerialQueue queue;  // last: joined before the resources go
};

std::unique_ptr<Plugin> fs_plugin();
std::unique_ptr<Plugin> resources_plugin();

}  // namespace qm
