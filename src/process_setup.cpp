#include "process_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <exception>

#include "eintr.h"
#include "fixed_data.h"
#include "signal_handling.h"
#include "system_logger.h"

namespace cuc {

namespace {

bool SetDisposition(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  if (sigemptyset(&action.sa_mask) != 0) return false;
  return sigaction(signal_number, &action, nullptr) == 0;
}

bool ReopenIfClosed(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return true;
  const int opened = RetryOnEintr([] { return open("/dev/null", O_RDWR); });
  if (opened < 0) return false;
  if (opened == fd) return true;  // the lowest free descriptor: the usual case
  const int rc = RetryOnEintr([&] { return dup2(opened, fd); });
  (void)close(opened);
  return rc == fd;
}

// Where the runtime gives up (no memory even for an exception), the tool
// still answers as on any failure, and leaves nothing of a lookup behind.
[[noreturn]] void OnTerminate() {
  KillRunningLookupGroup();
  WriteEntryWithoutAllocating(STDERR_FILENO, kMsgCannotGoOn);
  WriteEntryWithoutAllocating(STDERR_FILENO, kMsgUserNotLoggedIn);
  _exit(kExitNoUserLoggedIn);
}

}  // namespace

bool PrepareProcessState() {
  std::set_terminate(OnTerminate);
  bool ok = SetDisposition(SIGCHLD, SIG_DFL);
  for (const int signal_number : kSignalsIgnoredByTool) ok = SetDisposition(signal_number, SIG_IGN) && ok;
  ok = InstallTerminationHandlers() == 0 && ok;
  // A signal the caller blocked would otherwise wait out every bound: with
  // the handlers in place, let each act at once (one pending since before
  // the start included).
  sigset_t none;
  ok = sigemptyset(&none) == 0 && sigprocmask(SIG_SETMASK, &none, nullptr) == 0 && ok;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ok = ReopenIfClosed(fd) && ok;
  return ok;
}

}  // namespace cuc
