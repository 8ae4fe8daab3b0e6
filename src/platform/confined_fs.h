#pragma once
// File operations on paths that were checked while they held no symbolic link:
// every component is opened without following one, so the file acted on is the
// file that was checked. A link swapped in after the check makes the operation
// fail with ELOOP instead of reaching what the link points to. Linux only.
//
// Every path here is absolute, with no "." or ".." and no empty component.
// Failures answer the errno value.
#include <fcntl.h>  // the flags the functions take
#include <sys/types.h>

#include <QByteArray>

#include "platform/unique_fd.h"

namespace qm {

// A descriptor, or the errno value of the failure.
struct Opened {
    UniqueFd fd;
    int error = 0;
    explicit operator bool() const { return static_cast<bool>(fd); }
};

// open(2) of `path` with `flags` (O_CREAT with `mode`), refusing a symbolic link
// in any component, the last one included. openat2 with RESOLVE_NO_SYMLINKS
// where the kernel has it, the walk below otherwise.
Opened open_without_links(const QByteArray& path, int flags, mode_t mode = 0);
// The same by opening one component at a time with O_NOFOLLOW.
Opened open_by_walk(const QByteArray& path, int flags, mode_t mode = 0);

// The error of open_regular_file for a FIFO, a device or a socket.
inline constexpr int kNotRegularFile = -1;

// Opens a file's content for reading or writing without ever blocking on it,
// and only when it is a regular file: a FIFO, a device or a socket is refused
// with kNotRegularFile (it is opened non-blocking only to look at its kind), a
// folder with EISDIR. The descriptor is blocking again when answered.
Opened open_regular_file(const QByteArray& path, int flags, mode_t mode = 0);
// The same for a file of the program's own, whose path may hold links.
Opened open_regular_file_following_links(const QByteArray& path, int flags, mode_t mode = 0);

// Reads to the end into `out`; 0, EFBIG past `limit` bytes, or the errno value.
int read_all(int fd, QByteArray& out, qint64 limit);

// The folder that holds `path`, opened for *at calls, and the last name.
struct Parent {
    Opened dir;
    QByteArray name;
};
Parent open_parent(const QByteArray& path);

// write(2) of every byte, through short writes and interruptions; 0 or the errno value.
int write_all(int fd, const char* data, qsizetype size);

// The deepest folder on `path` that exists, found in one walk down from the
// root that opens one name at a time without following a link.
struct Deepest {
    UniqueFd dir;          // that folder (O_PATH)
    qsizetype length = 0;  // the bytes of `path` that name it; 0 for the root
    int stop = 0;          // why the walk ended there: 0 at the end of `path`, ENOENT, ELOOP, ENOTDIR...
};
Deepest open_deepest_folder(const QByteArray& path);

// mkdir of `name` with mode 0700 in the folder `dir` (EEXIST is no error),
// then that folder opened (O_PATH) without following a link: ELOOP when a link
// stands there, ENOTDIR when something else does.
Opened make_folder_in(int dir, const QByteArray& name);

// Removes `name` in `dir_fd` without following a link: a file or link is
// unlinked, a folder removed when empty or, with `recursive`, with everything
// in it (the links inside are removed, never followed). 0 or the errno value.
int remove_entry(int dir_fd, const QByteArray& name, bool recursive);

}  // namespace qm
