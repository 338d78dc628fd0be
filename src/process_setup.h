// Puts the process in a known state, whatever its parent left behind.
#pragma once

namespace cuc {

// Whatever ends the tool from inside (std::terminate) ends it with exit
// status 49, after a fixed log entry. SIGCHLD back to its default, or an inherited "ignore" would make the kernel
// reap the lookups before they can be waited for. SIGPIPE and SIGXFSZ
// ignored, so a log reader gone away or a full log file cannot kill the tool
// before it answers. The termination handlers installed, then the signal
// mask emptied, so a signal the caller blocked acts too. Descriptors 0 to 2
// reopened onto /dev/null where closed, so no pipe lands on them. Returns
// false when part of this failed; the check still runs.
bool PrepareProcessState();

}  // namespace cuc
