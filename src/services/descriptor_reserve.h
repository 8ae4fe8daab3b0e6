#pragma once
// The last descriptors under the process's limit are kept for the program's
// own files: the copied images, the journal, the history, temporary files and
// the web engine's sockets. A page's new file or database is refused while
// fewer than that are left, however many windows hold how much.
#include "common/result.h"
#include "platform/descriptors.h"

namespace qm {

// The reserve is a quarter of the soft limit, between these two. The program
// holds about 65 descriptors with its four windows open and copies stored,
// and takes under 10 more for a moment (a window opening, an image saved, a
// statement's journal): a quarter keeps several times that at a low limit
// (64 of 256), and from a limit of 1024 up the reserve stays at 256.
inline constexpr long kDescriptorReserve = 256;
inline constexpr long kMinDescriptorReserve = 32;

// The descriptors kept under a soft limit of `limit` (kNoDescriptorLimit: none).
long descriptor_reserve(long limit);

// Refuses a new descriptor that, with `pending` others being opened, would
// leave the reserve of the limit at that moment or fewer: "too many open
// files: the program has <n> of its <limit> descriptors open and keeps the last
// <reserve> for its own files; try again once some are closed". When the count
// cannot be read the descriptor is allowed, as before, and a Warn record says
// so once.
Result<void> check_descriptor_reserve(const platform::DescriptorGauge& gauge, long pending = 0);

}  // namespace qm
