#include "child_setup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "bounds.h"
#include "eintr.h"
#include "lookup_commands.h"
#include "signal_handling.h"

namespace cuc {

namespace {

// The C view of `strings`; valid while they live, unchanged.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

#if CUC_HAVE_CLOSEFROM

// The child closes them itself, all but the report pipe.
int MarkInheritableDescriptorsCloseOnExec() { return 0; }

void CloseInheritedDescriptors(int keep) {
  for (int fd = STDERR_FILENO + 1; fd < keep; ++fd) (void)close(fd);
  closefrom(keep + 1);
}

#else

// The tool's own descriptors are close-on-exec already, and it runs no
// program but through this: marking the caller's is enough.
int MarkInheritableDescriptorsCloseOnExec() {
  auto mark = [](int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  if (DIR* open_fds = opendir(kOpenDescriptorsPath.data())) {
    const int listing_fd = dirfd(open_fds);
    while (const dirent* entry = readdir(open_fds)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd > STDERR_FILENO && fd != listing_fd) mark(static_cast<int>(fd));
    }
    (void)closedir(open_fds);
    return 0;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  const rlim_t last = limit.rlim_cur == RLIM_INFINITY ? kDescriptorSweepLimit : limit.rlim_cur;
  for (rlim_t fd = STDERR_FILENO + 1; fd < last; ++fd) mark(static_cast<int>(fd));
  return 0;
}

void CloseInheritedDescriptors(int) {}

#endif

// `from` onto `to`, inheritable. The pipes the tool makes are above 2,
// since descriptors 0 to 2 are always held, so neither can be the other's target.
int MoveTo(int from, int to) {
  if (RetryOnEintr([&] { return dup2(from, to); }) != to) return errno;
  return 0;
}

[[noreturn]] void Report(int report_fd, int error) {
  (void)RetryOnEintr([&] { return write(report_fd, &error, sizeof error); });
  _exit(kExitChildSetupFailed);
}

}  // namespace

int PrepareDescriptorsForChild() { return MarkInheritableDescriptorsCloseOnExec(); }

void SetUpAndExec(const ChildSetup& setup) noexcept {
  // Signals are all held since before the fork; SetChildSignals lets them
  // in once no handler of the tool's is left.
  // A group of its own, so that a timeout or a signal stops it with all it started.
  if (setpgid(0, 0) != 0) Report(setup.report_fd, errno);
  if (int error = MoveTo(setup.stdout_fd, STDOUT_FILENO)) Report(setup.report_fd, error);
  if (int error = MoveTo(setup.stderr_fd, STDERR_FILENO)) Report(setup.report_fd, error);
  // The caller's folder may be gone (a cleaned-up temporary folder, an
  // ejected volume): a shell would warn about it before doing anything.
  if (chdir(kRootPath.data()) != 0) Report(setup.report_fd, errno);
  CloseInheritedDescriptors(setup.report_fd);
  if (int error = SetChildSignals()) Report(setup.report_fd, error);
  (void)execve(setup.launch_path, setup.argv, setup.envp);
  Report(setup.report_fd, errno);
}

ExecImage::ExecImage(const Command& command, std::vector<std::string> environment)
    : environment_(std::move(environment)) {
  strings_.reserve(command.arguments.size() + 1);
  strings_.push_back(command.launch_path);
  strings_.insert(strings_.end(), command.arguments.begin(), command.arguments.end());
  argv_ = NullTerminated(strings_);
  envp_ = NullTerminated(environment_);
}

}  // namespace cuc
