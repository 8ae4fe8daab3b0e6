#pragma once
// Process-level specifics of the operating system.
#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>

#include "common/result.h"

namespace qm::platform {

// Called first thing in main: no core files (disable_core_dumps), standard
// streams that are closed get /dev/null, the soft limit on open files raised
// (raise_open_file_limit), files are created private (umask 077), signals and
// web-engine switches.
void prepare_process();

// A core file would hold the process memory, recent copies and passwords among
// it: sets the core-file size limit to 0, the hard limit too, so that nothing
// started later (the web engine's processes inherit it) raises it again.
Result<void> disable_core_dumps();

// SIGTERM, SIGINT and SIGHUP no longer end the process at once: each writes
// its number to the pipe whose reading end this answers (-1 when none could be
// made), so that the program ends the way its own exit does. A second one
// while it ends takes the default action.
int watch_termination_signals();

// Runs fn on a new thread with the given name and stack size and waits for it.
// Fails when the thread cannot be created (the system's error text).
Result<void> run_on_thread(const char* name, std::size_t stack_size, std::function<void()> fn);

// Starts `program` with `arguments` as a process of its own that inherits no
// descriptor but the standard streams. Fails when it could not be executed.
Result<void> spawn_detached(const QString& program, const QStringList& arguments);

}  // namespace qm::platform
