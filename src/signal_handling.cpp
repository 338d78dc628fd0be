#include "signal_handling.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>

namespace cuc {

namespace {

// The one piece of process-wide state: a signal handler can see nothing else.
std::atomic<pid_t> running_lookup_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler must read the group without a lock");

bool TerminationSet(sigset_t* set) {
  if (sigemptyset(set) != 0) return false;
  for (const int signal_number : kTerminationSignals) {
    if (sigaddset(set, signal_number) != 0) return false;
  }
  return true;
}

extern "C" void OnTerminationSignal(int signal_number) {
  // Only async-signal-safe calls from here on.
  const int saved_errno = errno;
  const pid_t group = running_lookup_group.load();
  if (group > 0) {
    (void)kill(-group, SIGKILL);
    (void)kill(group, SIGKILL);  // in case it left its group
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  (void)sigemptyset(&fallback.sa_mask);
  (void)sigaction(signal_number, &fallback, nullptr);
  // Blocked while the handler runs: delivered, now with its default, on return.
  (void)raise(signal_number);
  errno = saved_errno;
}

}  // namespace

int InstallTerminationHandlers() {
  int first_error = 0;
  for (const int signal_number : kTerminationSignals) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0) {
      if (first_error == 0) first_error = errno;
      continue;
    }
    if (current.sa_handler == SIG_IGN) continue;  // the caller's choice, as with nohup

    struct sigaction handler {};
    handler.sa_handler = OnTerminationSignal;
    // One termination at a time: a second signal waits for the first to end the tool.
    if (!TerminationSet(&handler.sa_mask) || sigaction(signal_number, &handler, nullptr) != 0) {
      if (first_error == 0) first_error = errno;
    }
  }
  return first_error;
}

void SetRunningLookupGroup(pid_t group) { running_lookup_group.store(group); }

TerminationSignalsHeld::TerminationSignalsHeld() {
  sigset_t termination;
  held_ = TerminationSet(&termination) && pthread_sigmask(SIG_BLOCK, &termination, &previous_) == 0;
}

TerminationSignalsHeld::~TerminationSignalsHeld() {
  if (held_) (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace cuc
