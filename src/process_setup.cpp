#include "process_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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
  int opened;
  do {
    opened = open("/dev/null", O_RDWR);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return false;
  if (opened == fd) return true;  // the lowest free descriptor: the usual case
  int rc;
  do {
    rc = dup2(opened, fd);
  } while (rc < 0 && errno == EINTR);
  (void)close(opened);
  return rc == fd;
}

}  // namespace

bool PrepareProcessState() {
  bool ok = SetDisposition(SIGCHLD, SIG_DFL);
  ok = SetDisposition(SIGPIPE, SIG_IGN) && ok;
  for (int fd = 0; fd <= 2; ++fd) ok = ReopenIfClosed(fd) && ok;
  return ok;
}

}  // namespace cuc
