#include "exit_notifier.h"

#include <unistd.h>
#if CUC_HAVE_PIDFD_OPEN
#include <sys/syscall.h>
#endif

namespace cuc {

ExitNotifier ExitNotifier::For(pid_t pid) {
#if CUC_HAVE_PIDFD_OPEN
  return ExitNotifier(UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))));  // close-on-exec by default
#else
  (void)pid;
  return ExitNotifier();
#endif
}

}  // namespace cuc
