#pragma once
// The process's open-file descriptors: how many are open and the limit they
// count against. The program's own files (images, the journal, the history)
// and the web engine's sockets share that limit with what the pages open.
#include <optional>

#include "common/result.h"

namespace qm::platform {

struct DescriptorUse {
    long open = 0;   // open now
    long limit = 0;  // the soft limit now; kNoDescriptorLimit when there is none
};
inline constexpr long kNoDescriptorLimit = -1;

class DescriptorGauge {
public:
    virtual ~DescriptorGauge() = default;
    // Read at the moment of asking, as the limit may be lowered while the
    // program runs; nullopt when it cannot be known.
    virtual std::optional<DescriptorUse> use() const;
    static const DescriptorGauge& system();
};

// The soft limit before and after raise_open_file_limit.
struct OpenFileLimit {
    long before = 0;
    long after = 0;
};

// Raises the soft limit on open files to the hard one, up to kRaisedOpenFileLimit:
// a low soft limit (often 1024) is a default kept for programs that use
// select(), which this one does not. A soft limit already higher stays.
inline constexpr long kRaisedOpenFileLimit = 65536;
Result<OpenFileLimit> raise_open_file_limit();

}  // namespace qm::platform
