// The tool's own signal dispositions, and what its children get back.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace cuc {

// Ignored by the tool, so that a log reader gone away (SIGPIPE) or a full
// log file (SIGXFSZ) costs a log entry, never the answer; back at their
// default in every child, as a shell would start them.
inline constexpr int kSignalsIgnoredByTool[] = {SIGPIPE, SIGXFSZ};

// Every signal whose default action ends the process, but for SIGKILL and
// SIGSTOP, which cannot be caught, and the two above. The tool still dies of
// each, but takes the running lookup with it. Where the system has them,
// the real-time signals SIGRTMIN to SIGRTMAX belong to the set as well; they
// are numbered only at run time, so ForEachFatalSignal adds them.
inline constexpr int kFatalSignals[] = {
    SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
    SIGXCPU, SIGSYS,  SIGTRAP, SIGABRT, SIGBUS,  SIGSEGV,   SIGFPE,  SIGILL,
#if defined(SIGPOLL)
    SIGPOLL,  // SIGIO on Linux; where SIGIO is a signal of its own, its default is to discard it
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGEMT)
    SIGEMT,
#endif
};

// Calls `visit` with each fatal signal: the list above, then the real-time ones.
template <typename Visit>
void ForEachFatalSignal(Visit visit) {
  for (const int signal_number : kFatalSignals) visit(signal_number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) visit(signal_number);
#endif
}

// Installs the termination handler for each fatal signal that was not
// ignored when the tool started (as nohup ignores SIGHUP). The handler kills
// the process group of the running lookup, if any, restores the default
// disposition and re-raises the signal, so the caller sees the tool die of
// it; a real fault (SIGSEGV and kin) still ends the tool with its signal.
// Returns 0 or an errno value (the first failure; the rest are still tried).
int InstallTerminationHandlers();

// Names the process group the termination handler kills; 0 for none.
void SetRunningLookupGroup(pid_t group);

// The group the termination handler would kill now; 0 for none.
pid_t RunningLookupGroup();

// Kills the running lookup's process group, if there is one. Async-signal-safe.
void KillRunningLookupGroup();

// Holds the fatal signals back while it lives, so that starting or reaping
// a child and naming its group happen as one step for the handler.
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
