/*
 * Serves the pages' file commands. A path is first joined to a base directory. It is then made
 * canonical by walking it one name at a time with openat, following links by hand. Before anything
 * touches the file, the result is checked against the granted scope's allowed and denied patterns.
 * The operations then open the canonical path through helpers whose ELOOP is answered as a
 * refusal. One file queue is shared by the fs and resources plugins. Files kept open for a page
 * are held in FileResources by owner label and closed once the page's queued work has run.
 */
#include "services/fs_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <functional>

#include "common/json_bytes.h"
#include "config/app_context.h"
#include "core/app.h"
#include "core/command_table.h"
#include "platform/atomic_file.h"
#include "platform/confined_fs.h"
#include "platform/os_error.h"
#include "services/descriptor_reserve.h"
#include "services/service_args.h"

namespace qm {
namespace {

// The most links one canonical_path walk follows before it gives up, so that a link loop ends.
constexpr int kMaxLinks = 40;
// What open(2) takes: PATH_MAX counts the terminating NUL.
constexpr qsizetype kPathMax = PATH_MAX - 1;
// The longest single name between slashes, in bytes.
constexpr qsizetype kNameMax = NAME_MAX;

// An O_PATH handle on the root, used as the folder the walk opens its first name in.
UniqueFd open_root() { return UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// A name in an opened folder, opened (O_PATH) without following a link; type 0
// when nothing is there or it cannot be reached.
struct Found {
    UniqueFd fd;
    mode_t type = 0;
};

Found look_up(int folder, const QString& name) {
    // O_PATH with O_NOFOLLOW opens a link itself rather than its target, so fstat reports it as
    // S_IFLNK.
    UniqueFd fd(::openat(folder, QFile::encodeName(name).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // A failed open (missing name, no permission) and a failed fstat both give type 0, which
    // canonical_path treats as nothing there.
    if (!fd || ::fstat(fd.get(), &info) != 0) return {};
    return Found{std::move(fd), info.st_mode & S_IFMT};
}

// The target of a link opened with O_PATH | O_NOFOLLOW.
std::optional<QByteArray> link_target(int link) {
    // The buffer is PATH_MAX bytes. A target that fills it may have been cut short, so it is
    // refused below.
    QByteArray target(PATH_MAX, Qt::Uninitialized);
    // The empty name makes readlinkat read the link that the O_PATH descriptor itself names.
    const ssize_t size = ::readlinkat(link, "", target.data(), static_cast<size_t>(target.size()));
    if (size < 0 || size >= target.size()) return std::nullopt;
    target.truncate(size);
    return target;
}

QString xdg_home(const char* variable, const char* below_home) {
    const QString value = qEnvironmentVariable(variable);
    // An empty or relative value of the variable falls back to the default under the home folder.
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + "/" + below_home);
}

// The last name of the config directory, used as this program's folder name under the cache home.
QString identifier_of(const AppDirs& dirs) { return QFileInfo(dirs.config).fileName(); }

// The directory a scope variable names, or nullopt.
std::optional<QString> scope_variable(const QString& name, const AppDirs& dirs) {
    // Names are matched exactly. Any other name gives nullopt, and resolved() then leaves the
    // pattern out.
    if (name == "APPCONFIG") return dirs.config;
    if (name == "APPDATA") return dirs.data;
    if (name == "APPLOCALDATA") return dirs.local_data;
    if (name == "APPLOG") return dirs.log;
    if (name == "APPCACHE") return xdg_home("XDG_CACHE_HOME", ".cache") + "/" + identifier_of(dirs);
    if (name == "HOME") return QDir::homePath();
    return std::nullopt;
}

// "*" and "?" within one name.
bool name_matches(QStringView pattern, QStringView name) {
    // Pattern "a*c" against "abbc": "a" matches, then "*" tries skipping 0, 1 and 2 characters of
    // "bbc" until "c" meets "c".
    if (pattern.isEmpty()) return name.isEmpty();
    if (pattern.front() == '*') {
        // skip runs up to name.size(), so "*" may match nothing or the whole rest of the name.
        for (qsizetype skip = 0; skip <= name.size(); ++skip)
            if (name_matches(pattern.mid(1), name.mid(skip))) return true;
        return false;
    }
    if (name.isEmpty()) return false;
    // "?" takes any one character; any other pattern character must equal the name's.
    if (pattern.front() != '?' && pattern.front() != name.front()) return false;
    return name_matches(pattern.mid(1), name.mid(1));
}

// The names of `rest` ("/"-separated, empty ones skipped) against the pattern's
// names from `p` on; "**" stands for any number of names.
bool names_match(const QStringList& pattern, qsizetype p, QStringView rest) {
    while (rest.startsWith(u'/')) rest = rest.mid(1);
    if (p == pattern.size()) return rest.isEmpty();
    const qsizetype slash = rest.indexOf(u'/');
    const QStringView after = slash < 0 ? QStringView() : rest.mid(slash);
    if (pattern[p] == u"**") {
        if (p + 1 == pattern.size()) return true;  // anything below
        return names_match(pattern, p + 1, rest) || (!rest.isEmpty() && names_match(pattern, p, after));
    }
    // One pattern name is compared with one path name, never across a slash.
    if (rest.isEmpty() || !name_matches(pattern[p], slash < 0 ? rest : rest.left(slash))) return false;
    return names_match(pattern, p + 1, after);
}

}  // namespace

// Numbers not listed give nullopt, which resolve_in_scope reports as an unknown base directory. 4
// and 5 both map to the data home.
std::optional<QString> base_directory(qint64 number, const AppDirs& dirs) {
    switch (number) {
        case 2: return xdg_home("XDG_CACHE_HOME", ".cache");
        case 3: return xdg_home("XDG_CONFIG_HOME", ".config");
        case 4:
        case 5: return xdg_home("XDG_DATA_HOME", ".local/share");
        case 12: return QDir::tempPath();
        case 13: return dirs.config;
        case 14: return dirs.data;
        case 15: return dirs.local_data;
        case 16: return xdg_home("XDG_CACHE_HOME", ".cache") + "/" + identifier_of(dirs);
        case 17: return dirs.log;
        case 21: return QDir::homePath();
        default: return std::nullopt;
    }
}

// Lengths are counted in the bytes of the native encoding, since one character may take several
// bytes.
Result<void> check_path_limits(const QString& path) {
    const Error too_long = fail(QStringLiteral("invalid path: longer than %1 bytes").arg(kPathMax));
    if (path.size() > kPathMax) return too_long;  // every character takes a byte or more
    const QByteArray native = QFile::encodeName(path);
    if (native.size() > kPathMax) return too_long;
    qsizetype name = 0;
    for (const char c : native) {
        // Counts bytes since the last slash. Any one name longer than kNameMax is refused, while
        // any number of shorter names pass as long as the whole stays under kPathMax.
        name = c == '/' ? 0 : name + 1;
        if (name > kNameMax) return fail(QStringLiteral("invalid path: a name longer than %1 bytes").arg(kNameMax));
    }
    return {};
}

// Links are followed by putting their target ahead of the names still to go. Names from the first
// missing one on are kept as written, so a file not yet made still gets a canonical form. Returns
// nullopt for a path over the limits, a chain of more than kMaxLinks links, an unreadable link, or
// a folder that cannot be reopened.
std::optional<QString> canonical_path(const QString& absolute) {
    if (!check_path_limits(absolute)) return std::nullopt;
    std::deque<QString> pending;
    for (const QString& part : absolute.split('/', Qt::SkipEmptyParts)) pending.push_back(part);
    // The path so far, where each of its names starts, and the folder it names
    // held open while every name in it exists, so that each step looks up one
    // name rather than the whole path again. The last `absent` names are not there.
    QString current;  // "" is the root
    std::vector<qsizetype> starts;
    UniqueFd folder = open_root();
    qsizetype absent = 0;
    int links = 0;
    if (!folder) return std::nullopt;
    while (!pending.empty()) {
        const QString part = std::move(pending.front());
        pending.pop_front();
        // "." changes nothing, neither the text nor the held folder.
        if (part == ".") continue;
        if (part == "..") {
            // ".." at the root stays at the root: "/../etc" becomes "/etc".
            if (starts.empty()) continue;  // the root is its own parent
            current.truncate(starts.back());
            starts.pop_back();
            // ".." after a missing name only drops that name, since nothing was opened for it. In
            // "/x/missing/../y", the walk drops missing, and y is looked up in /x, which is still
            // held.
            if (absent > 0) {
                --absent;
                continue;
            }
            // After a real folder, the text and the held folder step back together, so later
            // lookups happen in the folder the text names.
            folder = UniqueFd(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!folder) return std::nullopt;
            continue;
        }
        // Once a name is missing, nothing below it is looked up; type 0 simply appends the
        // remaining names.
        Found found = absent > 0 ? Found{} : look_up(folder.get(), part);
        if (found.type == S_IFLNK) {
            if (++links > kMaxLinks) return std::nullopt;
            const std::optional<QByteArray> target = link_target(found.fd.get());
            if (!target) return std::nullopt;
            const QString text = QFile::decodeName(*target);
            // An absolute target restarts the walk from the root. A relative target is taken from
            // the folder holding the link, since the link's own name was never appended.
            if (text.startsWith('/')) {
                current.clear();
                starts.clear();
                folder = open_root();
                if (!folder) return std::nullopt;
            }
            const QStringList target_parts = text.split('/', Qt::SkipEmptyParts);
            // Pushed in reverse, so the target's first name is looked up next, ahead of the names
            // that followed the link.
            for (auto it = target_parts.rbegin(); it != target_parts.rend(); ++it) pending.push_front(*it);
            continue;
        }
        starts.push_back(current.size());
        current += '/';
        current += part;
        // The text can outgrow the limit as links add names, even though the input passed
        // check_path_limits.
        if (current.size() > kPathMax) return std::nullopt;  // links made it too long to open
        if (found.type == S_IFDIR)
            folder = std::move(found.fd);
        else
            ++absent;  // nothing there, or a file: no name below it exists
    }
    // Every name was "." or ".." at the root, or there were no names: the answer is the root.
    if (current.isEmpty()) return QStringLiteral("/");
    if (!check_path_limits(current)) return std::nullopt;
    return current;
}

FileScope::Resolved FileScope::resolved() const {
    // A pattern that can match nothing (an unknown variable, neither "$" nor
    // "/" first) is left out.
    auto resolve = [this](const QStringList& patterns) {
        std::vector<Resolved::Pattern> out;
        for (const QString& pattern : patterns) {
            if (pattern.startsWith('/')) {
                // An absolute pattern has no root, so all its names are matched from the start of
                // the path.
                out.push_back({std::nullopt, pattern.split('/', Qt::SkipEmptyParts)});
                continue;
            }
            if (!pattern.startsWith('$')) continue;
            const qsizetype slash = pattern.indexOf('/');
            auto dir = scope_variable(pattern.mid(1, slash < 0 ? -1 : slash - 1), dirs_);
            // The variable's directory is compared as a literal, canonical like the path.
            auto canonical_dir = dir ? canonical_path(*dir) : std::nullopt;
            if (!canonical_dir) continue;
            out.push_back(
                {canonical_dir, slash < 0 ? QStringList() : pattern.mid(slash).split('/', Qt::SkipEmptyParts)});
        }
        return out;
    };
    Resolved resolved;
    resolved.allowed_ = resolve(scope_.allowed);
    resolved.denied_ = resolve(scope_.denied);
    return resolved;
}

// A matching denied pattern wins over any allowed one.
bool FileScope::Resolved::allows(QStringView canonical) const {
    if (denies(canonical)) return false;
    for (const Pattern& pattern : allowed_)
        if (matches(pattern, canonical)) return true;
    return false;
}

bool FileScope::Resolved::leads_to_allowed(QStringView dir) const {
    for (const Pattern& pattern : allowed_) {
        const QStringView root = pattern.root ? QStringView(*pattern.root) : QStringView();
        // True when dir is a strict parent of an allowed pattern's root and is not itself denied,
        // so create_parents may make the folders leading there. Absolute patterns have no root and
        // never count here.
        if (pattern.root && root.size() > dir.size() && root.startsWith(dir) && root[dir.size()] == '/' && !denies(dir))
            return true;
    }
    return false;
}

bool FileScope::Resolved::holds_denied(QStringView dir) const {
    // For the root the prefix is empty, so every denied fixed part counts as below it.
    const QStringView below = dir == u"/" ? QStringView() : dir;
    for (const Pattern& pattern : denied_) {
        // The denied path's folders up to its first wildcard, as written.
        QString fixed = pattern.root ? (*pattern.root == u"/" ? QString() : *pattern.root) : QString();
        for (const QString& name : pattern.names) {
            if (name.contains(u'*') || name.contains(u'?')) break;
            fixed += u'/' + name;
        }
        if (fixed.size() > below.size() && fixed.startsWith(below) && fixed[below.size()] == u'/') return true;
    }
    return false;
}

bool FileScope::Resolved::denies(QStringView path) const {
    for (const Pattern& pattern : denied_)
        if (matches(pattern, path)) return true;
    return false;
}

bool FileScope::Resolved::matches(const Pattern& pattern, QStringView canonical) {
    QStringView root;
    if (pattern.root) {
        // A root of "/" is taken as empty, so the names are matched from the path's first slash.
        root = *pattern.root == u"/" ? QStringView() : QStringView(*pattern.root);
        const bool within = canonical == root || (canonical.startsWith(root) && canonical.size() > root.size() &&
                                                  canonical[root.size()] == '/');
        // The path must be the root or lie below it by whole names: root /d matches /d and /d/x
        // but not /dx.
        if (!within && !(root.isEmpty() && canonical == u"/")) return false;
    }
    return names_match(pattern.names, 0, canonical.mid(root.size()));
}

Result<CheckedPath> resolve_in_scope(const PathRequest& request, const AppDirs& dirs, const FileScope& scope,
                                     bool keep_last_link) {
    QString joined = request.path;
    // A base applies only to a relative path; an absolute path ignores baseDir.
    if (!QDir::isAbsolutePath(request.path) && request.base_dir) {
        auto base = base_directory(*request.base_dir, dirs);
        if (!base) return fail(QStringLiteral("unknown base directory: %1").arg(*request.base_dir));
        // An empty path names the base directory itself.
        joined = request.path.isEmpty() ? *base : *base + "/" + request.path;
    }
    // Before anything names or walks the path: a huge one would hold the file worker.
    if (auto limits = check_path_limits(joined); !limits) return limits.error();
    const Error forbidden = fail(QStringLiteral("forbidden path: ") + joined);
    // A relative path with no base, or any path holding a NUL, is refused.
    if (!QDir::isAbsolutePath(joined) || joined.contains(QChar(0))) return forbidden;

    std::optional<QString> canonical;
    const QString last = joined.section('/', -1);
    // With keep_last_link, the last name is not followed. Only the parent is made canonical and
    // the name is appended, so the scope check and the operation apply to the link, not its
    // target.
    if (keep_last_link && !last.isEmpty() && last != "." && last != "..") {
        auto parent = canonical_path(joined.left(joined.size() - last.size()));
        if (parent) canonical = (*parent == "/" ? QString() : *parent) + "/" + last;
    } else {
        canonical = canonical_path(joined);
    }
    // The refusal shows the joined path the page asked for, not the canonical one.
    if (!canonical || !scope.allows(*canonical)) return forbidden;
    return CheckedPath{*canonical, joined, request.path};
}

namespace {

// Reading more could not be answered anyway (the answer would pass 1 GiB).
constexpr qint64 kMaxReadBytes = qint64{1} << 30;

QByteArray native_of(const CheckedPath& path) { return QFile::encodeName(path.canonical); }

Error forbidden(const CheckedPath& path) { return fail(QStringLiteral("forbidden path: ") + path.joined); }

QString error_text(int error) {
    if (error == kNotRegularFile) return QStringLiteral("not a regular file");
    return QString::fromStdString(os_error_message(error));
}

// "failed to <verb> <path>: <reason>"; a link met on the way is a refusal:
// the checked path no longer names what it named when it was checked.
Error failure(const char* verb, const CheckedPath& path, int error) {
    if (error == ELOOP) return forbidden(path);
    return fail(QStringLiteral("failed to %1 %2: %3").arg(QLatin1String(verb), path.shown, error_text(error)));
}

}  // namespace

Result<bool> path_exists(const CheckedPath& path) {
    // ELOOP from the open is taken as a link on the way and refused. Any other error answers
    // false, so a path that cannot be reached reads as absent.
    const Opened found = open_without_links(native_of(path), O_PATH);
    if (found) return true;
    if (found.error == ELOOP) return forbidden(path);
    return false;
}

Result<QByteArray> read_whole_file(const CheckedPath& path) {
    const Opened file = open_regular_file(native_of(path), O_RDONLY);
    if (!file) return failure("read", path, file.error);
    QByteArray data;
    // read_all gets the 1 GiB cap. Its error is reported the same way as a failed open.
    if (const int error = read_all(file.fd.get(), data, kMaxReadBytes)) return failure("read", path, error);
    return data;
}

Result<void> write_whole_file(const CheckedPath& path, const QByteArray& data, bool append, bool create) {
    if (append) {
        // Appending writes in place, so a reader may see part of the data. Mode 0600 applies only
        // when the file is made here.
        const Opened file = open_regular_file(native_of(path), O_WRONLY | O_APPEND | (create ? O_CREAT : 0), 0600);
        if (!file) return failure("write", path, file.error);
        if (const int error = write_all(file.fd.get(), data.constData(), data.size()))
            return failure("write", path, error);
        return {};
    }
    Parent parent = open_parent(native_of(path));
    if (!parent.dir) return failure("write", path, parent.dir.error);
    struct stat info {};
    // The final name is checked in its opened parent without following it. A link there is
    // refused, and a folder or special file is never replaced by the atomic file.
    if (::fstatat(parent.dir.fd.get(), parent.name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return forbidden(path);
        if (S_ISDIR(info.st_mode)) return failure("write", path, EISDIR);
        if (!S_ISREG(info.st_mode)) return failure("write", path, kNotRegularFile);
    } else if (errno != ENOENT || !create) {
        return failure("write", path, errno);
    }
    // Readers see the old content or the new one, never a part.
    auto file = AtomicFile::begin_in(std::move(parent.dir.fd), parent.name);
    Result<void> written = file ? file.value().write(data) : Result<void>(file.error());
    // Committed only after the whole write succeeded; on failure, the old content stays.
    if (written) written = file.value().commit();
    if (!written) return fail(QStringLiteral("failed to write %1: %2").arg(path.shown, written.error().text));
    return {};
}

Result<UniqueFd> create_file(const CheckedPath& path) {
    // O_TRUNC empties an existing file. The caller keeps the descriptor in FileResources.
    Opened file = open_regular_file(native_of(path), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file) return failure("create", path, file.error);
    return std::move(file.fd);
}

Result<void> remove_path(const CheckedPath& path, bool recursive) {
    const Parent parent = open_parent(native_of(path));
    if (!parent.dir) return failure("remove", path, parent.dir.error);
    // remove_entry works on the name within its opened parent, with recursive passed through to
    // it.
    if (const int error = remove_entry(parent.dir.fd.get(), parent.name, recursive))
        return failure("remove", path, error);
    return {};
}

Result<void> create_parents(const CheckedPath& path, const FileScope& scope) {
    const QByteArray native = native_of(path);
    const QByteArray parent = native.left(native.lastIndexOf('/'));
    // The file lies directly under the root, so there is no folder to make.
    if (parent.isEmpty()) return {};  // the root holds it
    Deepest deepest = open_deepest_folder(parent);
    if (deepest.stop == ELOOP) return forbidden(path);
    // Only a missing folder leads to creating any.
    if (deepest.stop != ENOENT) return {};  // all there, or a fault that the operation reports
    QString dir = QFile::decodeName(parent.left(deepest.length));
    const FileScope::Resolved rules = scope.resolved();
    // Each missing folder is checked against the scope before it is made: it must be allowed
    // itself, or lie on the way to an allowed root. A refusal leaves the folders made before it in
    // place.
    for (const QByteArray& name : parent.mid(deepest.length + 1).split('/')) {
        dir += '/' + QFile::decodeName(name);
        if (!rules.allows(dir) && !rules.leads_to_allowed(dir)) return fail(QStringLiteral("forbidden path: ") + dir);
        Opened made = make_folder_in(deepest.dir.get(), name);
        if (made.error == ELOOP) return forbidden(path);
        if (!made) return fail(QStringLiteral("failed to create the folder %1: %2").arg(dir, error_text(made.error)));
        // The folder just made holds the next one, so each step opens one name rather than the
        // whole path again.
        deepest.dir = std::move(made.fd);
    }
    return {};
}

// ---- FileResources ----

FileResources::FileResources(const platform::DescriptorGauge& descriptors) : descriptors_(descriptors) {}
FileResources::~FileResources() = default;

Result<void> FileResources::may_open(const QString& owner) const {
    const auto held =
        std::count_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.second.owner == owner; });
    // This cap is counted per window label, whatever the process as a whole has open.
    if (held >= kMaxPerWindow)
        return fail(
            QStringLiteral("too many open files: a window may hold %1 at once; close one first").arg(kMaxPerWindow));
    // A window's one file is what its page needs to work (the language file):
    // at most one a window, which only the process's own limit stops.
    if (held == 0) return {};
    // Only a window's second and later files are held to the process-wide reserve.
    return check_descriptor_reserve(descriptors_);
}

qint64 FileResources::add(const QString& owner, const QString& shown, UniqueFd file) {
    // Each add takes the next id, so no live id is handed out twice.
    const qint64 rid = next_rid_++;
    entries_.emplace(rid, Entry{owner, shown, std::move(file)});
    return rid;
}

Result<qint64> FileResources::write(const QString& owner, qint64 rid, const QByteArray& data) {
    auto it = entries_.find(rid);
    // Another window's id is answered as unknown, the same as an id already closed.
    if (it == entries_.end() || it->second.owner != owner)
        return fail(QStringLiteral("unknown resource id: %1").arg(rid));
    if (const int error = write_all(it->second.file.get(), data.constData(), data.size()))
        return fail(QStringLiteral("failed to write %1: %2").arg(it->second.shown, error_text(error)));
    return data.size();
}

Result<void> FileResources::close(const QString& owner, qint64 rid) {
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.owner != owner)
        return fail(QStringLiteral("unknown resource id: %1").arg(rid));
    // The descriptor is released before the entry is erased, so the entry does not close it too,
    // and the result of close can be read here.
    const int fd = it->second.file.release();
    entries_.erase(it);
    // A delayed write error (NFS, a full disk on some file systems) shows here.
    if (::close(fd) != 0 && errno != EINTR)
        return fail(QStringLiteral("failed to close the file: %1").arg(error_text(errno)));
    return {};
}

void FileResources::close_all(const QString& owner) {
    // Erasing an entry closes its file through its UniqueFd, so errors from these closes go
    // unreported.
    std::erase_if(entries_, [&](const auto& entry) { return entry.second.owner == owner; });
}

// ---- plug-ins ----

namespace {

std::shared_ptr<FileWork> shared_file_work(App& app) {
    app.manage(std::make_shared<FileWork>());
    return app.state<FileWork>();
}

// A closed page's open files close after its operations already queued.
void close_files_of_page(const std::shared_ptr<FileWork>& work, const QString& label) {
    if (!work) return;
    FileWork* raw = work.get();  // tasks must not own the queue they run on
    // Posted behind the page's queued operations, so a write already sent runs before its file
    // closes.
    work->queue.post([raw, label] { raw->resources.close_all(label); });
}

Result<PathRequest> path_request(const Invocation& inv, const QJsonObject& options) {
    auto path = args::string(inv.args, "path", inv.command);
    if (!path) return path.error();
    PathRequest request{path.value(), std::nullopt};
    if (args::given(options, "baseDir")) {
        auto base = args::integer(options, "baseDir", inv.command);
        // A baseDir that is not an integer is reported under options.baseDir; one that is absent
        // leaves base_dir empty.
        if (!base) return args::invalid("options.baseDir", inv.command, "an integer");
        request.base_dir = base.value();
    }
    return request;
}

class FsPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("fs"); }

    Result<void> setup(App& app) override {
        work_ = shared_file_work(app);
        dirs_ = app.dirs();
        const Grant* grant = app.context().grant;
        // The scope is held by a shared_ptr that the queued tasks copy, so it stays alive while
        // they run.
        scope_ = std::make_shared<FileScope>(grant ? grant->scope("fs") : Scope{}, dirs_);
        return {};
    }

    bool handle(App& app, Invocation& inv) override {
        static const Commands commands{
            {"exists", on_path(&FsPlugin::exists)},
            {"read_file", on_path(&FsPlugin::read_file)},
            {"write_text_file", on_path(&FsPlugin::write_text_file)},
            {"create", on_path(&FsPlugin::create)},
            {"remove", on_path(&FsPlugin::remove)},
            {"write", &FsPlugin::write},
        };
        if (!commands.knows(inv.command)) return false;
        // A command of this plugin is still answered, with an error, when setup has not given it a
        // queue.
        if (!work_) return args::answer(inv, fail(QStringLiteral("file access is not running")));
        return commands.dispatch(*this, app, inv);
    }

    void on_page_closed(App&, const QString& label) override { close_files_of_page(work_, label); }

    // File operations already sent finish before the program ends.
    void on_exit(App&) override {
        // Waits for the queue before exit, so operations already sent finish first.
        if (work_) work_->queue.join();
    }

private:
    using Commands = CommandTable<FsPlugin>;
    using PathCommand = void (FsPlugin::*)(App&, Invocation&, const QJsonObject& options, const PathRequest&);

    // The handler of a command on one path: its options and path are read first.
    static Commands::Handler on_path(PathCommand command) {
        // An invalid options object or path is answered at once, before the command runs or
        // anything is queued.
        return [command](FsPlugin& self, App& app, Invocation& inv) {
            auto options = args::object_or_empty(inv.args, "options", inv.command);
            if (!options) return inv.respond(options.error());
            auto request = path_request(inv, options.value());
            if (!request) return inv.respond(request.error());
            (self.*command)(app, inv, options.value(), request.value());
        };
    }

    // On the file queue: the path resolved in scope, then the answer `op` gives for it.
    using PathOp = std::function<Result<QJsonValue>(const CheckedPath&)>;
    void answer_on_path(Invocation& inv, const PathRequest& req, PathOp op, bool keep_last_link = false) {
        // The request is copied into the task. The path is resolved on the file queue, so walking
        // it never runs in handle().
        work_->queue.post(
            [scope = scope_, dirs = dirs_, req, respond = inv.respond, op = std::move(op), keep_last_link] {
                auto path = resolve_in_scope(req, dirs, *scope, keep_last_link);
                if (!path) return respond(path.error());
                respond(op(path.value()));
            });
    }

    void exists(App&, Invocation& inv, const QJsonObject&, const PathRequest& req) {
        answer_on_path(inv, req, [](const CheckedPath& path) -> Result<QJsonValue> {
            auto found = path_exists(path);
            if (!found) return found.error();
            return QJsonValue(found.value());
        });
    }

    void read_file(App& app, Invocation& inv, const QJsonObject&, const PathRequest& req) {
        App* shell = &app;  // outlives the file work, as the answer's own route does
        answer_on_path(inv, req, [shell, owner = inv.caller.label](const CheckedPath& path) -> Result<QJsonValue> {
            auto data = read_whole_file(path);
            if (!data) return data.error();
            // The file's bytes are passed to bytes_answer with the page's label.
            return shell->bytes_answer(std::move(data.value()), owner);
        });
    }

    void create(App&, Invocation& inv, const QJsonObject&, const PathRequest& req) {
        FileWork* work = work_.get();  // tasks must not own the queue they run on
        // In order: the scope check, then the room check, then parent folders, then the file. A
        // create refused for room makes no folders.
        work_->queue.post([work, scope = scope_, dirs = dirs_, req, owner = inv.caller.label, respond = inv.respond] {
            auto path = resolve_in_scope(req, dirs, *scope);
            if (!path) return respond(path.error());
            // Refused before anything is made or truncated.
            if (auto room = work->resources.may_open(owner); !room) return respond(room.error());
            auto parents = create_parents(path.value(), *scope);
            if (!parents) return respond(parents.error());
            auto file = create_file(path.value());
            if (!file) return respond(file.error());
            respond(QJsonValue(work->resources.add(owner, req.path, std::move(file.value()))));
        });
    }

    void remove(App&, Invocation& inv, const QJsonObject& options, const PathRequest& req) {
        auto recursive = args::boolean_or(options, "recursive", inv.command, false);
        // recursive defaults to false; a value that is not a boolean is refused before anything is
        // queued.
        if (!recursive) return inv.respond(args::invalid("options.recursive", inv.command, "a boolean"));
        // keep_last_link is passed as true, so removing a link removes the link itself, not what
        // it points to.
        answer_on_path(
            inv, req,
            [all = recursive.value(), scope = scope_](const CheckedPath& path) -> Result<QJsonValue> {
                // A folder with all it holds may not take a file the pages may not touch.
                if (all && scope->holds_denied(path.canonical))
                    return fail(QStringLiteral("forbidden path: ") + path.joined);
                auto removed = remove_path(path, all);
                if (!removed) return removed.error();
                return QJsonValue();
            },
            true);
    }

    void write_text_file(App&, Invocation& inv, const QJsonObject& options, const PathRequest& req) {
        const QString& cmd = inv.command;
        QByteArray data;
        const QJsonValue given = inv.args.value("data");
        if (given.isString()) {
            // A string is written as UTF-8; otherwise data must decode as bytes, or the command is
            // refused.
            data = given.toString().toUtf8();
        } else if (auto bytes = bytes_from_json(given)) {
            data = *bytes;
        } else {
            return inv.respond(args::invalid("data", cmd, "a string or bytes"));
        }
        auto append = args::boolean_or(options, "append", cmd, false);
        if (!append) return inv.respond(args::invalid("options.append", cmd, "a boolean"));
        // create defaults to true and append to false.
        auto create = args::boolean_or(options, "create", cmd, true);
        if (!create) return inv.respond(args::invalid("options.create", cmd, "a boolean"));

        auto scope = scope_;
        const AppDirs dirs = dirs_;
        Respond respond = inv.respond;
        const bool appending = append.value();
        const bool creating = create.value();
        // Everything is captured by value. When creating, missing parent folders are made before
        // the write.
        work_->queue.post([=] {
            auto path = resolve_in_scope(req, dirs, *scope);
            if (!path) return respond(path.error());
            if (creating) {
                auto parents = create_parents(path.value(), *scope);
                if (!parents) return respond(parents.error());
            }
            auto written = write_whole_file(path.value(), data, appending, creating);
            if (!written) return respond(written.error());
            respond(QJsonValue());
        });
    }

    void write(App&, Invocation& inv) {
        auto rid = args::integer(inv.args, "rid", inv.command);
        if (!rid) return inv.respond(rid.error());
        auto data = args::bytes(inv.args, "data", inv.command);
        if (!data) return inv.respond(data.error());
        FileWork* work = work_.get();
        const QString owner = inv.caller.label;
        const qint64 id = rid.value();
        const QByteArray bytes = data.value();
        Respond respond = inv.respond;
        // The write joins the same queue as the page's other file work, so it runs after a create
        // sent before it.
        work_->queue.post([=] {
            auto written = work->resources.write(owner, id, bytes);
            if (!written) return respond(written.error());
            respond(QJsonValue(written.value()));
        });
    }

    std::shared_ptr<FileWork> work_;
    std::shared_ptr<FileScope> scope_;
    AppDirs dirs_;
};

class ResourcesPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("resources"); }

    Result<void> setup(App& app) override {
        work_ = shared_file_work(app);
        return {};
    }

    bool handle(App&, Invocation& inv) override {
        // Only close belongs to this plugin; any other command returns false unanswered.
        if (inv.command != "close") return false;
        if (!work_) return args::answer(inv, fail(QStringLiteral("file access is not running")));
        auto rid = args::integer(inv.args, "rid", inv.command);
        if (!rid) return args::answer(inv, rid.error());
        FileWork* work = work_.get();
        const QString owner = inv.caller.label;
        const qint64 id = rid.value();
        Respond respond = inv.respond;
        // Closing on the queue keeps it in order with that page's writes already sent.
        work_->queue.post([=] {
            auto closed = work->resources.close(owner, id);
            if (!closed) return respond(closed.error());
            respond(QJsonValue());
        });
        return true;
    }

    // Both plugins post a close_all when a page closes.
    void on_page_closed(App&, const QString& label) override { close_files_of_page(work_, label); }

private:
    std::shared_ptr<FileWork> work_;
};

}  // namespace

std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<FsPlugin>(); }
std::unique_ptr<Plugin> resources_plugin() { return std::make_unique<ResourcesPlugin>(); }

}  // namespace qm
