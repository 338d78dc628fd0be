#include "process_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "eintr.h"
#include "signal_handling.h"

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

}  // namespace

bool PrepareProcessState() {
  bool ok = SetDisposition(SIGCHLD, SIG_DFL);
  for (const int signal_number : kSignalsIgnoredByTool) ok = SetDisposition(signal_number, SIG_IGN) && ok;
  ok = InstallTerminationHandlers() == 0 && ok;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ok = ReopenIfClosed(fd) && ok;
  return ok;
}

}  // namespace cuc
