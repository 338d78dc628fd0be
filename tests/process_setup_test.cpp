// The state the tool puts itself in before any lookup, checked in a forked
// child that starts from the worst a caller can leave behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_setup.h"

namespace cuc {
namespace {

enum Fault {
  kSigchldNotDefault = 1,
  kSignalNotIgnored = 2,
  kStdFdNotDevNull = 4,
  kReportedFailure = 8,
  kTerminationNotHandled = 16,
  kCallersIgnoreOverridden = 32,
};

void (*Disposition(int signal_number))(int) {
  struct sigaction current {};
  if (sigaction(signal_number, nullptr, &current) != 0) return nullptr;
  return current.sa_handler;
}

int CheckedChild() {
  struct stat dev_null {};
  if (stat("/dev/null", &dev_null) != 0) return 64;
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  signal(SIGHUP, SIG_IGN);  // as nohup leaves it
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  close(STDERR_FILENO);

  int faults = PrepareProcessState() ? 0 : kReportedFailure;
  if (Disposition(SIGCHLD) != SIG_DFL) faults |= kSigchldNotDefault;
  if (Disposition(SIGPIPE) != SIG_IGN || Disposition(SIGXFSZ) != SIG_IGN) faults |= kSignalNotIgnored;
  for (const int signal_number : {SIGTERM, SIGINT, SIGQUIT}) {
    if (Disposition(signal_number) == SIG_DFL || Disposition(signal_number) == SIG_IGN) {
      faults |= kTerminationNotHandled;
    }
  }
  if (Disposition(SIGHUP) != SIG_IGN) faults |= kCallersIgnoreOverridden;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != dev_null.st_rdev) faults |= kStdFdNotDevNull;
  }
  return faults;
}

TEST(PrepareProcessState, RepairsSignalsAndClosedStandardDescriptors) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(CheckedChild());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const int faults = WEXITSTATUS(status);
  ASSERT_NE(faults, 64) << "no /dev/null";
  EXPECT_FALSE(faults & kSigchldNotDefault) << "SIGCHLD still ignored";
  EXPECT_FALSE(faults & kSignalNotIgnored) << "SIGPIPE or SIGXFSZ not ignored";
  EXPECT_FALSE(faults & kTerminationNotHandled) << "SIGTERM, SIGINT or SIGQUIT has no handler";
  EXPECT_FALSE(faults & kCallersIgnoreOverridden) << "a SIGHUP the caller ignored is handled";
  EXPECT_FALSE(faults & kStdFdNotDevNull) << "descriptor 0, 1 or 2 not on /dev/null";
  EXPECT_FALSE(faults & kReportedFailure) << "reported a failure";
}

}  // namespace
}  // namespace cuc
