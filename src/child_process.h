// One child process: started in a process group of its own, watched, and
// always reaped; a child that was not waited for is killed with its group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "bounds.h"
#include "command.h"
#include "exit_notifier.h"
#include "monotonic_clock.h"
#include "unique_fd.h"

namespace cuc {

class ChildProcess {
 public:
  enum class ExecState { kPending, kStarted, kFailed };
  enum class ExitState { kRunning, kExited, kCannotWait };
  struct Exit {
    bool by_signal = false;
    int code = 0;  // the exit status, or the signal that ended it
  };

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(MonotonicClock::Earliest() + kReapGrace); }

  // Forks a child that runs the command with exactly `environment`, the two
  // descriptors as its standard output and error, and the set-up of
  // SetUpAndExec. Returns as soon as the child exists, before its exec,
  // which may be held up (a security agent's check, a hung file system):
  // ReadExecReport tells whether it is done. While the child lives, a
  // termination signal to the tool kills its group. Returns 0, EBUSY when
  // a child, of this object or another, is already running (the handler
  // holds one group), or an errno value.
  int Start(const Command& command, const std::vector<std::string>& environment, int stdout_fd, int stderr_fd);

  // Without waiting: whether the exec is done, and if it failed, why.
  ExecState ReadExecReport(int* error);

  // Waits, no later than `deadline`, until the child may have exited or
  // `also_fd` (-1 for none) is readable: on the exit notifier where the
  // system has one, else for a pause that starts short (id exits within a
  // millisecond of its output) and doubles with each call up to a cap.
  // Returns 0 (look again) or an errno value.
  int AwaitExit(int also_fd, std::chrono::steady_clock::time_point deadline);
  // Without waiting and without reaping: whether the child has exited.
  // kCannotWait with `*error` when it cannot be waited for (ECHILD: reaped
  // by someone else, as with SIGCHLD ignored).
  ExitState CheckExit(int* error);
  // How it ended, once CheckExit said kExited.
  const Exit& ExitStatus() const { return exit_; }

  // Once it has exited: kills what is left of its process group (its pid,
  // and so its group id, is still its own until now), then reaps it.
  // Returns 0 or an errno value.
  int Reap();

  // Kills the child's whole process group and reaps the child, giving up
  // at `deadline` if even that does not end it.
  void Stop(std::chrono::steady_clock::time_point deadline);

 private:
  // Nothing left to reap or kill: the pid may be anyone's from now on.
  void Forget();

  pid_t pid_ = -1;  // started and not yet reaped
  bool exited_ = false;
  Exit exit_;
  UniqueFd exec_report_;
  ExitNotifier exit_notifier_;
  std::chrono::microseconds exit_pause_ = kFirstExitPause;
};

}  // namespace cuc
