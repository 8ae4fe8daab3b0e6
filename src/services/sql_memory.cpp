/*
 * Wraps SQLite's own allocator so that a block above kLargeAllocation fails on a thread whose
 * innermost LargeAllocationScope has must_stop answering true. install_bounded_allocator copies
 * the default methods once, puts the wrappers in their place and records whether SQLite took them.
 * Scopes on a thread stack through previous_, and the gate reads only the top one; small blocks,
 * and threads with no scope, pass straight through.
 */
#include "services/sql_memory.h"

#include <sqlite3.h>
#include <mutex>

#include "common/log.h"

namespace qm {

namespace {

// Filled by the first installation; every wrapper forwards here, so it must be read before SQLite
// calls any wrapper.
sqlite3_mem_methods g_default{};
// Set and restored only by scopes, which must therefore end in the reverse order of their making.
thread_local LargeAllocationScope* t_scope = nullptr;
bool g_installed = false;

}  // namespace

struct LargeAllocationGate {
    // Whether a block of `size` bytes may be given on this thread now.
    static bool allows(sqlite3_int64 size) {
        LargeAllocationScope* scope = t_scope;
        if (!scope || size <= static_cast<sqlite3_int64>(kLargeAllocation)) return true;
        // must_stop is asked only for large blocks, so small ones cost no call. Example: 2 MiB
        // with must_stop true marks the scope refused and fails.
        if (!scope->must_stop_(scope->self_)) return true;
        scope->refused_ = true;
        return false;
    }
};

namespace {

void* bounded_malloc(int size) { return LargeAllocationGate::allows(size) ? g_default.xMalloc(size) : nullptr; }
void bounded_free(void* block) { g_default.xFree(block); }
void* bounded_realloc(void* block, int size) {
    // A refused growth leaves the block as it was, and SQLite frees it.
    return LargeAllocationGate::allows(size) ? g_default.xRealloc(block, size) : nullptr;
}
int bounded_size(void* block) { return g_default.xSize(block); }
int bounded_roundup(int size) { return g_default.xRoundup(size); }
int bounded_init(void* data) { return g_default.xInit(data); }
void bounded_shutdown(void* data) { g_default.xShutdown(data); }

}  // namespace

bool install_bounded_allocator() {
    static std::once_flag once;
    // A later call does nothing and returns the first answer.
    std::call_once(once, [] {
        if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_default) != SQLITE_OK) return;
        sqlite3_mem_methods bounded = g_default;
        bounded.xMalloc = bounded_malloc;
        bounded.xFree = bounded_free;
        bounded.xRealloc = bounded_realloc;
        bounded.xSize = bounded_size;
        bounded.xRoundup = bounded_roundup;
        bounded.xInit = bounded_init;
        bounded.xShutdown = bounded_shutdown;
        // Refused once SQLite is initialized: something used it first.
        g_installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &bounded) == SQLITE_OK;
        if (!g_installed)
            log::record(log::Level::Warn, "quillmark::sql",
                        "SQLite was in use before the SQL service: a statement given up on may run on with large "
                        "values until it ends");
    });
    return g_installed;
}

LargeAllocationScope::LargeAllocationScope(MustStop must_stop, void* self)
    : must_stop_(must_stop), self_(self), previous_(t_scope) {
    t_scope = this;
}

LargeAllocationScope::~LargeAllocationScope() { t_scope = previous_; }

}  // namespace qm
