/*
 * Counts the descriptors the process holds against its soft RLIMIT_NOFILE, and raises that soft
 * limit. Both read the limit through soft_limit, so an unlimited soft limit reads as
 * kNoDescriptorLimit. use() counts the entries of /proc/self/fd and leaves out the descriptor of
 * its own listing.
 */
#include "platform/descriptors.h"

#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>

#include <QString>
#include <algorithm>
#include <cstdlib>

#include "platform/os_error.h"

namespace qm::platform {

namespace {

long soft_limit(const rlimit& limit) {
    return limit.rlim_cur == RLIM_INFINITY ? kNoDescriptorLimit : static_cast<long>(limit.rlim_cur);
}

}  // namespace

std::optional<DescriptorUse> DescriptorGauge::use() const {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    DescriptorUse use{0, soft_limit(limit)};
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        // The listing needs a descriptor of its own: none left is the answer itself.
        if ((errno == EMFILE || errno == ENFILE) && use.limit != kNoDescriptorLimit)
            return DescriptorUse{use.limit, use.limit};
        return std::nullopt;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // The listing's own descriptor shows in /proc/self/fd while it is read; counting it would
        // report one more than the caller holds.
        if (std::atoi(entry->d_name) != own) ++use.open;
    }
    closedir(dir);
    return use;
}

const DescriptorGauge& DescriptorGauge::system() {
    static const DescriptorGauge gauge;
    return gauge;
}

Result<OpenFileLimit> raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(QString::fromStdString(os_error_text(errno)));
    const OpenFileLimit before{soft_limit(limit), soft_limit(limit)};
    // The hard limit caps the raise: soft 1024 with hard 524288 becomes 65536, and with hard 4096
    // it becomes 4096. A soft limit that is unlimited or already at that value is answered
    // unchanged, with before equal to after.
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kRaisedOpenFileLimit);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return before;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(QString::fromStdString(os_error_text(errno)));
    return OpenFileLimit{before.before, soft_limit(limit)};
}

}  // namespace qm::platform
