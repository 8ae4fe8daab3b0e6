#pragma once
// One running program per set of folders: an exclusive lock on the
// configuration folder, which the kernel lets go when the process ends,
// however it ends. The descriptor closes on exec, so a restarted program
// never inherits it.
#include <QString>

#include "platform/unique_fd.h"

namespace qm::platform {

class InstanceLock {
public:
    enum class Outcome { Taken, HeldByAnother, Failed };

    // Makes `dir` when it is missing and tries the lock without waiting.
    static InstanceLock take(const QString& dir);

    Outcome outcome() const { return outcome_; }
    // Why the lock could not be tried (Failed).
    const QString& error() const { return error_; }
    // Lets the lock go before the process ends (a restart).
    void release() { fd_.reset(); }

private:
    Outcome outcome_ = Outcome::Failed;
    QString error_;
    UniqueFd fd_;
};

}  // namespace qm::platform
