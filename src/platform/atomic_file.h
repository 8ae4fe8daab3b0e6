#pragma once
// Replacing a file whole or not at all, the one way the program does it: the
// bytes go to a new temporary file (mode 0600) in the same folder, every write
// and the flush to disk are checked, and only then is it renamed over the
// target. A failure at any step (a full disk, say) answers its error, removes
// the temporary file and leaves the old file as it was.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace qm {

class AtomicFile {
public:
    // A temporary file beside `path`, in its folder.
    static Result<AtomicFile> begin(const QString& path);
    // A temporary file in the folder `dir_fd` (kept open until the end) for
    // the file `name` in it; for callers that opened the folder themselves.
    static Result<AtomicFile> begin_in(UniqueFd dir, const QByteArray& name);

    AtomicFile(AtomicFile&&) = default;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();  // without commit(), the temporary file goes

    // Every byte, or the system's error text.
    Result<void> write(QByteArrayView data);
    // Flushes the bytes to disk and renames the temporary file over the target.
    Result<void> commit();

private:
    AtomicFile(UniqueFd dir, QByteArray name, QByteArray temp_name, UniqueFd file)
        : dir_(std::move(dir)), name_(std::move(name)), temp_name_(std::move(temp_name)), file_(std::move(file)) {}
    UniqueFd dir_;
    QByteArray name_;
    QByteArray temp_name_;
    UniqueFd file_;
    bool done_ = false;
};

// begin(), write() and commit() in one.
Result<void> replace_file_atomically(const QString& path, QByteArrayView data);

}  // namespace qm
