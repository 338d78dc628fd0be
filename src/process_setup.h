// Puts the process in a known state, whatever its parent left behind.
#pragma once

namespace cuc {

// Whatever ends the tool from inside (std::terminate) ends it with exit
// status 49, after a fixed log entry. The caller's timer noted
// (WaitInterrupt::NoteCallersTimer), and the signal state of PrepareSignals.
// Descriptors 0 to 2, where closed, held by /dev/null or, without it, by
// something as inert, so no pipe or socket of the tool's lands on them. A
// TZ that names anything but a regular file is dropped, and the zone is
// read here under kZoneReadTimeout (dropped too when cut short), so the log
// stamp never waits for it. Returns false when part of this failed; the check
// still runs.
bool PrepareProcessState();

}  // namespace cuc
