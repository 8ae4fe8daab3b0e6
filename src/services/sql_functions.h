#pragma once
// SQLite's functions whose cost grows faster than their input (instr, replace,
// trim with a character set, like, glob), made again with the same results,
// and looking at their statement's clock as they go: one call of the built-in
// on two large texts runs for hours, out of reach of the progress handler.
struct sqlite3;

namespace qm {

// Whether the statement under way must end now; `self` is what was registered with it.
using MustStop = bool (*)(void* self);

// Registers the bounded functions on `db` over the built-ins of the same name.
// A call that finds `must_stop` true ends its statement with SQLITE_INTERRUPT.
// Answers an SQLite code.
int register_bounded_functions(sqlite3* db, MustStop must_stop, void* self);

}  // namespace qm
