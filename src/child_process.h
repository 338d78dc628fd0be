// One child process: started in a process group of its own, watched, and
// always reaped; a child that was not waited for is killed with its group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "command.h"
#include "exit_notifier.h"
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
  ~ChildProcess() { Stop(); }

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

  // Becomes readable when the child exits, where the system has one; the
  // caller looks with pauses otherwise.
  const ExitNotifier& Exits() const { return exit_notifier_; }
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
  // after a short grace if even that does not end it.
  void Stop();

 private:
  // Nothing left to reap or kill: the pid may be anyone's from now on.
  void Forget();

  pid_t pid_ = -1;  // started and not yet reaped
  bool exited_ = false;
  Exit exit_;
  UniqueFd exec_report_;
  ExitNotifier exit_notifier_;
};

}  // namespace cuc
