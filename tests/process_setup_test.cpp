// The state the tool puts itself in before any lookup, checked in a forked
// child that starts from the worst a caller can leave behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "fixed_data.h"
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
  kMaskNotEmptied = 64,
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
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  close(STDERR_FILENO);

  int faults = PrepareProcessState() ? 0 : kReportedFailure;
  if (Disposition(SIGCHLD) != SIG_DFL) faults |= kSigchldNotDefault;
  if (Disposition(SIGPIPE) != SIG_IGN || Disposition(SIGXFSZ) != SIG_IGN) faults |= kSignalNotIgnored;
  std::vector<int> fatal = {SIGTERM, SIGINT,  SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
                            SIGXCPU, SIGSYS,  SIGTRAP, SIGABRT, SIGBUS,    SIGSEGV, SIGFPE,  SIGILL};
#if defined(SIGRTMIN)
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) fatal.push_back(signal_number);
#endif
  for (const int signal_number : fatal) {
    if (Disposition(signal_number) == SIG_DFL || Disposition(signal_number) == SIG_IGN) {
      faults |= kTerminationNotHandled;
    }
  }
  if (Disposition(SIGHUP) != SIG_IGN) faults |= kCallersIgnoreOverridden;
  sigset_t mask;
  if (sigprocmask(SIG_SETMASK, nullptr, &mask) != 0 || sigismember(&mask, SIGTERM) || sigismember(&mask, SIGUSR1)) {
    faults |= kMaskNotEmptied;
  }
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
  EXPECT_FALSE(faults & kTerminationNotHandled) << "a signal that ends the process by default has no handler";
  EXPECT_FALSE(faults & kMaskNotEmptied) << "signals the caller blocked stay blocked";
  EXPECT_FALSE(faults & kCallersIgnoreOverridden) << "a SIGHUP the caller ignored is handled";
  EXPECT_FALSE(faults & kStdFdNotDevNull) << "descriptor 0, 1 or 2 not on /dev/null";
  EXPECT_FALSE(faults & kReportedFailure) << "reported a failure";
}

// Runs `body` in a forked child after PrepareProcessState, with standard
// error on a pipe; returns the wait status and what it wrote there.
template <typename Body>
std::pair<int, std::string> InPreparedChild(Body body) {
  int err[2];
  if (pipe(err) != 0) return {-1, ""};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    (void)PrepareProcessState();
    body();
    _exit(0);
  }
  close(err[1]);
  std::string written;
  char buffer[1024];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, written};
}

TEST(PrepareProcessState, TerminateEndsTheToolWithItsNoAnswer) {
  // As when not even an exception can be allocated.
  const auto [status, written] = InPreparedChild([] { std::terminate(); });
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), kExitNoUserLoggedIn);
  EXPECT_NE(written.find("] Caught exception in ExecutePrcess:nameinternal: reason:console-user-check cannot go on\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("] User Not Logged in console user is nil\n"), std::string::npos) << written;
}

TEST(PrepareProcessState, RealFaultStillEndsTheToolWithItsSignal) {
  const auto [status, written] = InPreparedChild([] {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANON, -1, 0);
    if (page == MAP_FAILED) _exit(2);
    (void)*static_cast<volatile int*>(page);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << ": " << written;
  EXPECT_TRUE(WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS) << strsignal(WTERMSIG(status));
}

}  // namespace
}  // namespace cuc
