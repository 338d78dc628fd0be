// Runs a piece of a test in a forked child, where it may change what the
// process holds (signals, descriptors, limits, the environment) or end it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "log_readers.h"

namespace cuc::testing {

struct ChildReport {
  int status = -1;         // the wait status
  std::string written;     // what the child wrote to its standard error
  unsigned value = ~0u;    // what `body` returned; ~0u when it did not return
};

// Runs `body` in a forked child with its standard error on a pipe. What
// it returns comes back through a pipe of its own on descriptor
// kReportDescriptor, so the child may close, reopen or fill every
// descriptor below it as it likes.
inline constexpr int kReportDescriptor = 1000;
template <typename Body>
ChildReport ForkAndReport(Body body) {
  ChildReport report;
  int err[2];
  int result[2];
  if (pipe(err) != 0) return report;
  if (pipe(result) != 0) {
    close(err[0]);
    close(err[1]);
    return report;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    close(result[0]);
    if (dup2(result[1], kReportDescriptor) != kReportDescriptor) _exit(1);
    close(result[1]);
    const unsigned value = body();
    (void)!write(kReportDescriptor, &value, sizeof value);
    _exit(0);
  }
  close(err[1]);
  close(result[1]);
  report.written = ReadAll(err[0]);
  close(err[0]);
  unsigned value = ~0u;
  if (read(result[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) report.value = value;
  close(result[0]);
  waitpid(pid, &report.status, 0);
  return report;
}

}  // namespace cuc::testing
