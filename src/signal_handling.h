// Every signal decision of the tool: its own dispositions and mask, the
// termination handler, and what a child gets before its exec.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace cuc {

// Ignored by the tool, so that a log reader gone away (SIGPIPE) or a full
// log file (SIGXFSZ) costs a log entry, never the answer; back at their
// default in every child, as a shell would start them.
inline constexpr int kSignalsIgnoredByTool[] = {SIGPIPE, SIGXFSZ};

// Ignored in every child: a lookup runs in a background group of the
// caller's terminal, where a write under `stty tostop` or a read would
// otherwise stop it until the time bound.
inline constexpr int kTerminalStopSignals[] = {SIGTTOU, SIGTTIN};

// Interrupts a write to standard error that has waited long enough. Its
// default is to be ignored, so one sent from outside changes nothing.
inline constexpr int kWriteWakeSignal = SIGURG;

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

// The tool's own signal state, whatever the caller left: SIGCHLD at its
// default (an inherited "ignore" would make the kernel reap the lookups
// before they can be waited for), SIGPIPE and SIGXFSZ ignored, the wake
// signal's handler, and the termination handler for each fatal signal that
// was not ignored when the tool started (as nohup ignores SIGHUP). Then the
// fatal signals and the wake signal are unblocked, so a SIGTERM the caller
// blocked acts at once; every other signal the caller blocked stays blocked
// (a blocked SIGTTOU is what lets a background job write to a tostop
// terminal). Returns 0 or an errno value (the first failure; the rest are
// still tried).
int PrepareSignals();

// Installs the wake signal's handler, which does nothing but end a waiting
// call (no SA_RESTART). Returns 0 or an errno value.
int InstallWriteWakeHandler();

// In a forked child before its exec, and async-signal-safe: the tool's
// handlers and ignored signals back at their defaults, the terminal stop
// signals ignored, and an empty mask. Returns 0 or an errno value.
int SetChildSignals();

// Names the process group the termination handler kills; 0 for none.
void SetRunningLookupGroup(pid_t group);

// The group the termination handler would kill now; 0 for none.
pid_t RunningLookupGroup();

// Kills the running lookup's process group, if there is one. Async-signal-safe.
void KillRunningLookupGroup();

// The handler now in place for `signal_number` (SIG_DFL, SIG_IGN or a
// function), or nullptr when it cannot be read.
void (*DispositionOf(int signal_number))(int);

// Puts `handler` in place for `signal_number` while it lives (no flags, an
// empty handler mask), and the disposition before back when it ends.
class ScopedDisposition {
 public:
  ScopedDisposition(int signal_number, void (*handler)(int));
  ~ScopedDisposition();
  ScopedDisposition(const ScopedDisposition&) = delete;
  ScopedDisposition& operator=(const ScopedDisposition&) = delete;
  // 0, or the errno value of the failure to put it in place.
  int Error() const { return error_; }

 private:
  int signal_number_;
  struct sigaction previous_ {};
  int error_ = 0;
};

// Holds signals back while it lives: the fatal ones (so that reaping a
// child and forgetting its group happen as one step for the handler), or
// all of them (across a fork, so that no handler of the tool's runs in the
// child, and for a helper thread, so that every signal reaches the tool's
// own thread). The mask before is put back.
class SignalsHeld {
 public:
  enum class Which { kFatal, kAll };
  explicit SignalsHeld(Which which);
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};
  bool held_ = false;
};

}  // namespace cuc
