#pragma once
// The last descriptors under the process's limit are kept for the program's
// own files: the copied images, the journal, the history, temporary files and
// the web engine's sockets. A page's new file or database is refused while
// fewer than that are left, however many windows hold how much.
#include "common/result.h"
#include "platform/descriptors.h"

namespace qm {

inline constexpr long kDescriptorReserve = 256;

// Refuses a new descriptor that, with `pending` others being opened, would
// leave `reserve` or fewer: "too many open files: the program has <n> of its
// <limit> descriptors open and keeps the last <reserve> for its own files; try
// again once some are closed". When the count cannot be read the descriptor is
// allowed, as before, and a Warn record says so once.
Result<void> check_descriptor_reserve(const platform::DescriptorGauge& gauge, long pending = 0,
                                      long reserve = kDescriptorReserve);

}  // namespace qm
