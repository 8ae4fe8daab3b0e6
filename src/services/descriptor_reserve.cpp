/*
 * Works out how many descriptors stay back under the soft limit and refuses a new one when the
 * count still free would fall to that reserve. The gauge gives the open count and the limit, read
 * once per check.
 */
#include "services/descriptor_reserve.h"

#include <algorithm>
#include <atomic>

#include "common/log.h"

namespace qm {

long descriptor_reserve(long limit) {
    if (limit == platform::kNoDescriptorLimit) return 0;
    // A limit of 256 gives 64; a limit of 100 gives 25, raised to 32; a limit of 4096 gives 1024,
    // lowered to 256.
    return std::clamp(limit / 4, kMinDescriptorReserve, kDescriptorReserve);
}

Result<void> check_descriptor_reserve(const platform::DescriptorGauge& gauge, long pending) {
    const std::optional<platform::DescriptorUse> use = gauge.use();
    if (!use) {
        // This flag is shared by every call, so the warning is recorded once per process.
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            log::record(log::Level::Warn, "quillmark::services",
                        "the open descriptors cannot be counted (/proc/self/fd); pages' files and databases are "
                        "opened without keeping descriptors for the program's own");
        return {};
    }
    if (use->limit == platform::kNoDescriptorLimit) return {};
    const long reserve = descriptor_reserve(use->limit);
    // With a limit of 256, 190 open and 2 pending, 64 are left. That is not above the reserve of
    // 64, so the open is refused; with 189 open it passes.
    if (use->limit - use->open - pending > reserve) return {};
    return fail(QStringLiteral("too many open files: the program has %1 of its %2 descriptors open and keeps the last "
                               "%3 for its own files; try again once some are closed")
                    .arg(use->open)
                    .arg(use->limit)
                    .arg(reserve));
}

}  // namespace qm
