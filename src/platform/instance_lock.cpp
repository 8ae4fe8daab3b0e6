/*
 * Takes the single-instance lock as an exclusive, non-blocking flock on the configuration folder's
 * own descriptor, which the returned InstanceLock keeps open for as long as the lock must hold.
 */
#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <QDir>
#include <QFile>

#include "platform/os_error.h"

namespace qm::platform {

InstanceLock InstanceLock::take(const QString& dir) {
    // outcome_ starts as Failed, so each early return below reports Failed with error_ set.
    InstanceLock lock;
    if (!QDir().mkpath(dir)) {
        lock.error_ = QStringLiteral("cannot create %1").arg(dir);
        return lock;
    }
    UniqueFd fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        lock.error_ = QStringLiteral("cannot open %1: %2").arg(dir, QString::fromStdString(os_error_text(errno)));
        return lock;
    }
    int result;
    // EINTR is retried. With LOCK_NB, EWOULDBLOCK means another process holds the lock, which is
    // an outcome rather than an error.
    do result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EWOULDBLOCK) {
            lock.outcome_ = Outcome::HeldByAnother;
        } else {
            lock.error_ = QStringLiteral("cannot lock %1: %2").arg(dir, QString::fromStdString(os_error_text(errno)));
        }
        return lock;
    }
    lock.outcome_ = Outcome::Taken;
    lock.fd_ = std::move(fd);
    return lock;
}

}  // namespace qm::platform
