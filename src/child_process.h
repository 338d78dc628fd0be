// One child process, started in a process group of its own, and always
// reaped: a child that was not waited for is killed with its group.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform.h"

namespace cuc {

class ChildProcess {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  enum class WaitResult { kExited, kTimedOut, kFailed };

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Runs the command with `stdout_fd` as its standard output and everything
  // else inherited, but for SIGPIPE, which is back at its default in the
  // child, as from a shell. Returns 0 or an errno value.
  int Start(const Command& command, int stdout_fd);

  // Waits for the child to exit, at most until `deadline`. On kFailed,
  // `*error` holds the errno value.
  WaitResult WaitUntil(Deadline deadline, int* error);

  // Kills the child's whole process group and reaps the child, giving up
  // after a short grace if even that does not end it.
  void Stop();

 private:
  pid_t pid_ = -1;  // started and not yet reaped
};

}  // namespace cuc
