// The tool's own signal dispositions, and what its children get back.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace cuc {

// Ignored by the tool, so that a log reader gone away (SIGPIPE) or a full
// log file (SIGXFSZ) costs a log entry, never the answer; back at their
// default in every child, as a shell would start them.
inline constexpr int kSignalsIgnoredByTool[] = {SIGPIPE, SIGXFSZ};

// Signals that stop the tool from outside: the tool still dies of them, but
// takes the running lookup with it.
inline constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Installs the termination handler for each termination signal that was not
// ignored when the tool started. The handler kills the process group of the
// running lookup, if any, restores the default disposition and re-raises
// the signal, so the caller sees the tool die of it. Returns 0 or an errno
// value (the first failure; the rest are still tried).
int InstallTerminationHandlers();

// Names the process group the termination handler kills; 0 for none.
void SetRunningLookupGroup(pid_t group);

// Holds the termination signals back while it lives, so that starting or
// reaping a child and naming its group happen as one step for the handler.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld();
  ~TerminationSignalsHeld();
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t previous_{};
  bool held_ = false;
};

}  // namespace cuc
