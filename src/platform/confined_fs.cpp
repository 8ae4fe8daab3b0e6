/*
 * Opens and removes files by path without following symbolic links, and reads and writes
 * descriptors in full; each function answers an errno value (in `Opened.error` or as its int), 0
 * meaning success. `open_without_links` asks the kernel to refuse links in one call (openat2) and,
 * once that call proves missing, walks the path from the root one component at a time for every
 * later open in the process. `open_regular_file` builds on it to accept only regular files;
 * `open_deepest_folder` and `make_folder_in` let a caller descend into existing folders and create
 * the rest; `remove_entry` deletes a file or a whole tree through folder descriptors.
 */
#include "platform/confined_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QList>
#include <atomic>
#include <cerrno>
#include <vector>

namespace qm {
namespace {

Opened failed(int error) { return Opened{UniqueFd(), error}; }

// ELOOP when the descriptor is a symbolic link itself (O_PATH | O_NOFOLLOW opens one).
int refuse_link(const UniqueFd& fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return errno;
    return S_ISLNK(info.st_mode) ? ELOOP : 0;
}

// Kernels before 5.6, and sandboxes that filter the call, answer ENOSYS.
std::atomic<bool> openat2_missing{false};

}  // namespace

Opened open_without_links(const QByteArray& path, int flags, mode_t mode) {
    // Relaxed order is enough: the flag only goes from false to true, and a thread that misses the
    // store just tries openat2 once more and gets ENOSYS again.
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<__u64>(flags | O_CLOEXEC);
        // openat2 rejects a nonzero mode without O_CREAT, so the mode is passed only when a file
        // may be created.
        how.mode = (flags & O_CREAT) ? mode : 0;
        // A link anywhere in the path, the last component included, makes the call fail (ELOOP)
        // instead of being followed.
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.constData(), &how, sizeof how);
            if (fd >= 0) return Opened{UniqueFd(static_cast<int>(fd)), 0};
            if (errno == EINTR || errno == EAGAIN) continue;
            // Any other error is the answer itself, e.g. ELOOP for a link or ENOENT for a missing
            // component; only ENOSYS falls through to the walk.
            if (errno != ENOSYS) return failed(errno);
            openat2_missing.store(true, std::memory_order_relaxed);
            break;
        }
    }
    return open_by_walk(path, flags, mode);
}

Opened open_by_walk(const QByteArray& path, int flags, mode_t mode) {
    // The walk starts at "/", so a relative path is refused with EINVAL before touching the
    // filesystem.
    if (!path.startsWith('/')) return failed(EINVAL);
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed(errno);
    if (path == "/") {
        UniqueFd root(::openat(dir.get(), ".", flags | O_CLOEXEC, mode));
        return root ? Opened{std::move(root), 0} : failed(errno);
    }
    // "/home/u/f" gives "home", "u", "f"; "/a//b" or "/a/" yields an empty name and is refused at
    // the next check, as are "." and "..".
    const QList<QByteArray> names = path.mid(1).split('/');
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QByteArray& name = names[i];
        if (name.isEmpty() || name == "." || name == "..") return failed(EINVAL);
        const bool last = i + 1 == names.size();
        // Components on the way are opened O_PATH | O_NOFOLLOW, which opens a link itself rather
        // than failing, so refuse_link must look at each; the last gets the caller's flags plus
        // O_NOFOLLOW.
        UniqueFd next(last ? ::openat(dir.get(), name.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                           : ::openat(dir.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return failed(errno);
        if (last && !(flags & O_PATH)) return Opened{std::move(next), 0};  // O_NOFOLLOW refused a link
        if (const int error = refuse_link(next)) return failed(error);
        // A component that is not a folder stops the walk with ENOTDIR before the next openat uses
        // it as a parent.
        if (!last) {
            struct stat info {};
            if (::fstat(next.get(), &info) != 0) return failed(errno);
            if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
        }
        // The parent descriptor closes here, so at most two descriptors are open at any depth.
        dir = std::move(next);
    }
    return Opened{std::move(dir), 0};
}

namespace {

// Keeps an opened descriptor only for a regular file, and makes it blocking.
Opened only_regular(Opened opened) {
    // A FIFO without a reader, a socket and a device without hardware refuse a
    // non-blocking open this way.
    if (!opened) return opened.error == ENXIO ? failed(kNotRegularFile) : std::move(opened);
    struct stat info {};
    if (::fstat(opened.fd.get(), &info) != 0) return failed(errno);
    if (S_ISDIR(info.st_mode)) return failed(EISDIR);
    if (!S_ISREG(info.st_mode)) return failed(kNotRegularFile);
    const int status = ::fcntl(opened.fd.get(), F_GETFL);
    // O_NONBLOCK was only needed so opening a FIFO could not hang; once the file is known to be
    // regular, reads and writes block as usual.
    if (status < 0 || ::fcntl(opened.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return failed(errno);
    return opened;
}

}  // namespace

Opened open_regular_file(const QByteArray& path, int flags, mode_t mode) {
    return only_regular(open_without_links(path, flags | O_NONBLOCK | O_NOCTTY, mode));
}

// Links are followed here, but the target must still pass the same regular-file checks.
Opened open_regular_file_following_links(const QByteArray& path, int flags, mode_t mode) {
    UniqueFd fd(::open(path.constData(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    return only_regular(fd ? Opened{std::move(fd), 0} : failed(errno));
}

int read_all(int fd, QByteArray& out, qint64 limit) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        // The limit counts everything in `out`, including what it held before the call; a read
        // that would pass it returns EFBIG and leaves `out` without that chunk, e.g. limit 100, 90
        // held, 20 read: `out` stays at 90 bytes.
        if (out.size() + n > limit) return EFBIG;
        out.append(buffer, n);
    }
}

Parent open_parent(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    // "/a/b" gives folder "/a" and name "b", "/b" gives "/" and "b"; a name without a slash or a
    // path ending in one is EINVAL.
    if (slash < 0 || slash + 1 == path.size()) return Parent{failed(EINVAL), {}};
    const QByteArray folder = slash == 0 ? QByteArray("/") : path.left(slash);
    return Parent{open_without_links(folder, O_RDONLY | O_DIRECTORY), path.mid(slash + 1)};
}

int write_all(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write of zero bytes would loop forever, so it counts as EIO.
        if (n == 0) return EIO;
        data += n;
        size -= n;
    }
    return 0;
}

namespace {

// The folder `name` in `dir`, opened (O_PATH) without following a link.
Opened open_folder_in(int dir, const QByteArray& name) {
    UniqueFd next(::openat(dir, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return failed(errno);
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return failed(errno);
    if (S_ISLNK(info.st_mode)) return failed(ELOOP);
    if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
    return Opened{std::move(next), 0};
}

}  // namespace

// Example: for "/a/b/c" where only "/a/b" exists, dir is "/a/b", length 4 (the prefix opened) and
// stop ENOENT; the caller can create "c" in dir with make_folder_in.
Deepest open_deepest_folder(const QByteArray& path) {
    Deepest deepest;
    if (!path.startsWith('/')) {
        deepest.stop = EINVAL;
        return deepest;
    }
    deepest.dir = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!deepest.dir) deepest.stop = errno;
    for (qsizetype start = 1; deepest.stop == 0 && start < path.size();) {
        qsizetype end = path.indexOf('/', start);
        if (end < 0) end = path.size();
        const QByteArray name = path.mid(start, end - start);
        if (name.isEmpty() || name == "." || name == "..") {
            deepest.stop = EINVAL;
            break;
        }
        Opened next = open_folder_in(deepest.dir.get(), name);
        if (!next) {
            deepest.stop = next.error;
            break;
        }
        deepest.dir = std::move(next.fd);
        deepest.length = end;
        start = end + 1;
    }
    return deepest;
}

Opened make_folder_in(int dir, const QByteArray& name) {
    // EEXIST is accepted so a folder made meanwhile by someone else is reused; open_folder_in then
    // refuses it if it is a link or not a folder.
    if (::mkdirat(dir, name.constData(), 0700) != 0 && errno != EEXIST) return failed(errno);
    return open_folder_in(dir, name);
}

namespace {

// A folder on the way down while a tree is removed.
struct Emptying {
    // Identity of the folder, compared with what ".." opens on the way back up.
    dev_t device = 0;
    ino_t inode = 0;
    QByteArray name;                // in the folder above
    std::vector<QByteArray> names;  // what is still in it to remove
};

// The folder `fd`, named `name` in the folder above, with everything in it:
// listed first, removed after, as removing while reading may skip names.
int enter(int fd, const QByteArray& name, std::vector<Emptying>& path) {
    Emptying folder;
    folder.name = name;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    folder.device = info.st_dev;
    folder.inode = info.st_ino;
    // fdopendir takes ownership of its descriptor and closedir closes it, while the caller still
    // needs `fd`.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // closedir closes its own
    if (copy < 0) return errno;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        const int error = errno;
        ::close(copy);
        return error;
    }
    // readdir signals both the end and an error with null; only a changed errno tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray entry_name(entry->d_name);
        if (entry_name != "." && entry_name != "..") folder.names.push_back(entry_name);
    }
    const int error = errno;
    ::closedir(listing);
    if (!error) path.push_back(std::move(folder));
    return error;
}

// Removes everything in the folder `name` of `dir_fd`, never following a link.
// Depth first with one folder open at a time, so that no depth runs out of
// descriptors: going back up opens "..", which must be the folder the walk
// came from, or the removal stops (the tree was moved meanwhile).
int empty_folder(int dir_fd, const QByteArray& name) {
    UniqueFd folder(::openat(dir_fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return errno;
    std::vector<Emptying> path;
    if (const int error = enter(folder.get(), name, path)) return error;
    for (;;) {
        // `path` is the stack of folders being emptied, and `folder` is always the descriptor of
        // its last entry.
        Emptying& current = path.back();
        if (!current.names.empty()) {
            const QByteArray entry = std::move(current.names.back());
            current.names.pop_back();
            struct stat info {};
            // Without following links, a link to a folder is unlinked like a file and never
            // descended into.
            if (::fstatat(folder.get(), entry.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
            if (!S_ISDIR(info.st_mode)) {
                if (::unlinkat(folder.get(), entry.constData(), 0) != 0) return errno;
                continue;
            }
            UniqueFd below(::openat(folder.get(), entry.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below) return errno;
            if (const int error = enter(below.get(), entry, path)) return error;
            // Replacing `folder` closes the parent, keeping one folder open whatever the depth.
            folder = std::move(below);
            continue;
        }
        if (path.size() == 1) return 0;  // the caller removes the folder itself
        UniqueFd above(::openat(folder.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!above) return errno;
        struct stat info {};
        if (::fstat(above.get(), &info) != 0) return errno;
        const Emptying& expected = path[path.size() - 2];
        if (info.st_dev != expected.device || info.st_ino != expected.inode) return ENOTEMPTY;
        // The name is moved out before pop_back, since `current` refers into the vector.
        const QByteArray emptied = std::move(current.name);
        path.pop_back();
        folder = std::move(above);
        // The emptied folder is removed through its parent's descriptor, by the name it had there.
        if (::unlinkat(folder.get(), emptied.constData(), AT_REMOVEDIR) != 0) return errno;
    }
}

}  // namespace

int remove_entry(int dir_fd, const QByteArray& name, bool recursive) {
    struct stat info {};
    if (::fstatat(dir_fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // A file, link or any other non-folder is unlinked directly.
    if (!S_ISDIR(info.st_mode)) return ::unlinkat(dir_fd, name.constData(), 0) == 0 ? 0 : errno;
    if (recursive)
        if (const int error = empty_folder(dir_fd, name)) return error;
    // Without `recursive`, a folder that still holds entries fails here with the system's error.
    return ::unlinkat(dir_fd, name.constData(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace qm
