#include "signal_handling.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>

namespace cuc {

namespace {

// The one piece of process-wide state: a signal handler can see nothing else.
std::atomic<pid_t> running_lookup_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler must read the group without a lock");

bool FatalSignalSet(sigset_t* set) {
  if (sigemptyset(set) != 0) return false;
  bool ok = true;
  ForEachFatalSignal([&](int signal_number) { ok = sigaddset(set, signal_number) == 0 && ok; });
  return ok;
}

extern "C" void OnTerminationSignal(int signal_number) {
  // Only async-signal-safe calls from here on.
  const int saved_errno = errno;
  KillRunningLookupGroup();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  (void)sigemptyset(&fallback.sa_mask);
  (void)sigaction(signal_number, &fallback, nullptr);
  // Blocked while the handler runs: delivered, now with its default, on
  // return. A real fault is delivered then too, before its instruction could
  // run again.
  (void)raise(signal_number);
  errno = saved_errno;
}

}  // namespace

int InstallTerminationHandlers() {
  int first_error = 0;
  auto note = [&](int error) {
    if (first_error == 0) first_error = error;
  };
  sigset_t all_fatal;
  if (!FatalSignalSet(&all_fatal)) note(EINVAL);
  struct sigaction handler {};
  handler.sa_handler = OnTerminationSignal;
  // One termination at a time: a second signal waits for the first to end the tool.
  handler.sa_mask = all_fatal;
  // Installed first and taken back where the caller had ignored the signal
  // (as with nohup): one system call for nearly every signal. Held back
  // meanwhile, so an ignored one cannot reach the handler in between.
  const TerminationSignalsHeld held;
  ForEachFatalSignal([&](int signal_number) {
    struct sigaction previous {};
    if (sigaction(signal_number, &handler, &previous) != 0) {
      note(errno);
      return;
    }
    if (previous.sa_handler == SIG_IGN && sigaction(signal_number, &previous, nullptr) != 0) note(errno);
  });
  return first_error;
}

void SetRunningLookupGroup(pid_t group) { running_lookup_group.store(group); }

pid_t RunningLookupGroup() { return running_lookup_group.load(); }

void KillRunningLookupGroup() {
  const pid_t group = running_lookup_group.load();
  // Never 0 or below: kill(0) or kill(-1) would reach the caller's processes.
  if (group > 0) {
    (void)kill(-group, SIGKILL);
    (void)kill(group, SIGKILL);  // in case it left its group
  }
}

TerminationSignalsHeld::TerminationSignalsHeld() {
  sigset_t fatal;
  held_ = FatalSignalSet(&fatal) && pthread_sigmask(SIG_BLOCK, &fatal, &previous_) == 0;
}

TerminationSignalsHeld::~TerminationSignalsHeld() {
  if (held_) (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace cuc
