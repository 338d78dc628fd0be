// One child process, started in a process group of its own, and always
// reaped: a child that was not waited for is killed with its group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "command.h"

namespace cuc {

class ChildProcess {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Runs the command with exactly `environment`, `stdout_fd` as its standard
  // output, standard input and error inherited and no other descriptor, an
  // empty signal mask, the tool's ignored signals back at their default and
  // SIGTTOU and SIGTTIN ignored, so that a terminal never stops it.
  // While it runs, a termination signal to the tool kills its group.
  // Returns 0 or an errno value.
  int Start(const Command& command, const std::vector<std::string>& environment, int stdout_fd);

  // Reaps the child once it has exited, waiting no later than `deadline`;
  // an exited child is reaped whatever the clock says. Before the reap, what
  // is left of its process group is killed. Returns 0 once reaped,
  // ETIMEDOUT, or an errno value (ECHILD: reaped by someone else).
  int WaitUntil(Deadline deadline);

  // Kills the child's whole process group and reaps the child, giving up
  // after a short grace if even that does not end it.
  void Stop();

 private:
  // Without blocking: 0 when reaped, EAGAIN while running, or an errno value.
  int TryReap();
  // Nothing left to reap or kill: the pid may be anyone's from now on.
  void Forget();

  pid_t pid_ = -1;  // started and not yet reaped
};

}  // namespace cuc
