#pragma once
// SQLite's allocations in this process, with one bound: a statement past its
// time (or stopped) gets no large block. SQLite looks at the clock only on a
// jump, so a flat list of calls that each build a large value (hex, upper,
// ||, substr, zeroblob made real, a long column read) would run on for many
// minutes after its statement was given up on; refused, it ends at once with
// SQLITE_NOMEM. Only small values are made without a look.
#include <cstddef>

#include "services/sql_functions.h"

namespace qm {

// Blocks larger than this are refused to a statement that must stop.
constexpr std::size_t kLargeAllocation = std::size_t(1) << 20;

// Puts the bound in place; before SQLite is first used in the process, later a
// no-op. Answers whether the bound is in place.
bool install_bounded_allocator();

// While alive, large blocks asked for on this thread are refused once
// `must_stop(self)` says so; refused() tells whether one was.
class LargeAllocationScope {
public:
    LargeAllocationScope(MustStop must_stop, void* self);
    ~LargeAllocationScope();
    LargeAllocationScope(const LargeAllocationScope&) = delete;
    LargeAllocationScope& operator=(const LargeAllocationScope&) = delete;
    bool refused() const { return refused_; }

private:
    friend struct LargeAllocationGate;
    MustStop must_stop_;
    void* self_;
    bool refused_ = false;
    LargeAllocationScope* previous_;
};

}  // namespace qm
