#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>

#include "platform/confined_fs.h"
#include "platform/os_error.h"

namespace qm {
namespace {

Error system_error(int code) { return fail(QString::fromStdString(os_error_message(code))); }

// "<name>.<random>.part": unique beside the target, and ".part" marks a leftover.
QByteArray temp_name_for(const QByteArray& name) {
    const quint64 word = QRandomGenerator::system()->generate64();
    return name + "." + QByteArray::number(word, 16) + ".part";
}

}  // namespace

Result<AtomicFile> AtomicFile::begin(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const qsizetype slash = native.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : native.left(slash);
    UniqueFd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return system_error(errno);
    return begin_in(std::move(dir), native.mid(slash + 1));
}

Result<AtomicFile> AtomicFile::begin_in(UniqueFd dir, const QByteArray& name) {
    if (name.isEmpty() || name.contains('/')) return system_error(EINVAL);
    for (int attempt = 0;; ++attempt) {
        QByteArray temp = temp_name_for(name);
        UniqueFd file(
            ::openat(dir.get(), temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file) return AtomicFile(std::move(dir), name, std::move(temp), std::move(file));
        if (errno != EEXIST || attempt == 8) return system_error(errno);
    }
}

AtomicFile::~AtomicFile() {
    if (done_ || !dir_) return;
    file_.reset();
    ::unlinkat(dir_.get(), temp_name_.constData(), 0);
}

Result<void> AtomicFile::write(QByteArrayView data) {
    if (const int error = write_all(file_.get(), data.data(), data.size())) return system_error(error);
    return {};
}

Result<void> AtomicFile::commit() {
    // Data that only the page cache holds can still be lost (ENOSPC on
    // delayed allocation, a crash): on disk first, renamed after.
    if (::fsync(file_.get()) != 0) return system_error(errno);
    if (::close(file_.release()) != 0) return system_error(errno);
    if (::renameat(dir_.get(), temp_name_.constData(), dir_.get(), name_.constData()) != 0) return system_error(errno);
    done_ = true;
    // The rename is done; a failed flush of the folder only makes it less durable.
    (void)::fsync(dir_.get());
    return {};
}

Result<void> replace_file_atomically(const QString& path, QByteArrayView data) {
    auto file = AtomicFile::begin(path);
    if (!file) return file.error();
    if (auto written = file.value().write(data); !written) return written;
    return file.value().commit();
}

}  // namespace qm
