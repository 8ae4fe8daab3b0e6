#pragma once
// Time comes through here so that file names and copy times are testable.
#include <QDateTime>
#include <cstdint>

namespace qm {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now_ms() const { return QDateTime::currentMSecsSinceEpoch(); }
    // Local wall-clock time; falls back to UTC when the zone is unknown.
    virtual QDateTime local_now() const { return QDateTime::currentDateTime(); }
    static const Clock& system();
};

inline const Clock& Clock::system() {
    static const Clock clock;
    return clock;
}

}  // namespace qm
