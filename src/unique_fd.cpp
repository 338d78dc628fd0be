#include "unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace cuc {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) {
    // Not retried on EINTR: the descriptor is released whatever close says.
    (void)close(fd_);
  }
  fd_ = fd;
}

int OpenCloexecPipe(Pipe& pipe) {
  int fds[2];
#if CUC_HAVE_PIPE2
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read_end.Reset(fds[0]);
  pipe.write_end.Reset(fds[1]);
#else
  // Nothing in this process spawns between the two calls: only the tool's own
  // thread starts children.
  if (::pipe(fds) != 0) return errno;
  pipe.read_end.Reset(fds[0]);
  pipe.write_end.Reset(fds[1]);
  for (const int fd : fds) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      pipe.read_end.Reset();
      pipe.write_end.Reset();
      return error;
    }
  }
#endif
  return 0;
}

int SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

}  // namespace cuc
