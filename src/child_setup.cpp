#include "child_setup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#if CUC_HAVE_SYSCTLBYNAME
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <cstdlib>

#include "bounds.h"
#include "eintr.h"
#include "exit_statuses.h"
#include "paths.h"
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

// Shedding descriptors: a lookup inherits 0 to 2 and nothing else of the
// tool's or the caller's (design.md, "the caller's signal mask and open
// descriptors"). One strategy per build, picked here and nowhere else. With
// close_range the child closes them itself between fork and exec. Without
// it the child could only look at every number below the ceiling (listing
// them allocates), so the parent, which can list them through /dev/fd,
// marks each close-on-exec before the fork: the tool runs no program but
// through this.
enum class ShedStage { kBeforeFork, kInChild };
#if CUC_HAVE_CLOSE_RANGE
constexpr ShedStage kShedStage = ShedStage::kInChild;

// Closes first to last; one by one below the ceiling where close_range is
// refused (a kernel older than 5.9, a filter). Never aborts, as glibc's
// closefrom does without close_range and /proc. Async-signal-safe.
void ShedStretch(unsigned first, unsigned last, unsigned long ceiling) noexcept {
  if (first > last || close_range(first, last, 0) == 0) return;
  for (unsigned long fd = first; fd <= last && fd < ceiling; ++fd) (void)close(static_cast<int>(fd));
}

// The child cannot list its descriptors without allocating.
bool ShedListed() noexcept { return false; }
#else
constexpr ShedStage kShedStage = ShedStage::kBeforeFork;

void MarkCloseOnExec(int fd) noexcept {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Marks first to last, below the ceiling, close-on-exec: about a
// microsecond a number.
void ShedStretch(unsigned first, unsigned last, unsigned long ceiling) noexcept {
  for (unsigned long fd = first; fd <= last && fd < ceiling; ++fd) MarkCloseOnExec(static_cast<int>(fd));
}

// Marks each descriptor /dev/fd lists above 2, the ceiling or not (a caller
// may hold one above both limits). False where there is no listing, or it
// was cut short by an error and may have missed some. Allocates: before the
// fork only.
bool ShedListed() noexcept {
  DIR* open_fds = opendir(kOpenDescriptorsPath.data());
  if (open_fds == nullptr) return false;
  const int listing_fd = dirfd(open_fds);
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(open_fds);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd > STDERR_FILENO && fd != listing_fd) {
      MarkCloseOnExec(static_cast<int>(fd));
    }
  }
  const bool listed_all = errno == 0;
  (void)closedir(open_fds);
  return listed_all;
}
#endif

// Sheds every descriptor above 2 but `keep` (-1: none) at the stage this
// build sheds them in, and does nothing at the other: by a listing where
// there is one and the stage may allocate, else by every number.
void ShedDescriptors(ShedStage stage, int keep, unsigned long ceiling) noexcept {
  if (stage != kShedStage) return;
  if (stage == ShedStage::kBeforeFork && ShedListed()) return;
  constexpr unsigned kFirst = STDERR_FILENO + 1;
  if (keep >= static_cast<int>(kFirst)) {
    ShedStretch(kFirst, static_cast<unsigned>(keep) - 1, ceiling);
    ShedStretch(static_cast<unsigned>(keep) + 1, ~0u, ceiling);
  } else {
    ShedStretch(kFirst, ~0u, ceiling);
  }
}

// `from` onto `to`, inheritable. A pipe of the tool's is already there
// where descriptors 0 to 2 could not be held at the start: dup2 onto itself
// leaves it close-on-exec, so the flag is cleared instead.
int MoveTo(int from, int to) {
  if (from == to) {
    const int flags = fcntl(to, F_GETFD);
    if (flags < 0 || fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) != 0) return errno;
    return 0;
  }
  if (RetryOnEintr([&] { return dup2(from, to); }) != to) return errno;
  return 0;
}

[[noreturn]] void Report(int report_fd, int error) {
  (void)RetryOnEintr([&] { return write(report_fd, &error, sizeof error); });
  _exit(kExitChildSetupFailed);
}

}  // namespace

unsigned long DescriptorCeiling() {
  unsigned long ceiling = 0;
  bool unbounded = false;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    unbounded = true;
  } else {
    // Either may be the larger that counts: a caller may lower the soft
    // limit below descriptors it already holds.
    for (const rlim_t value : {limit.rlim_cur, limit.rlim_max}) {
      if (value == RLIM_INFINITY) {
        unbounded = true;
      } else {
        ceiling = std::max<unsigned long>(ceiling, value);
      }
    }
  }
#if CUC_HAVE_SYSCTLBYNAME
  // The system's own maximum per process, which no descriptor number reaches.
  int per_process = 0;
  std::size_t size = sizeof per_process;
  if (sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) == 0 && per_process > 0) {
    ceiling = std::max<unsigned long>(ceiling, static_cast<unsigned long>(per_process));
    unbounded = false;
  }
#endif
  if (unbounded) ceiling = kDescriptorSweepLimit;
  return std::min(ceiling, kDescriptorSweepLimit);
}

void PrepareDescriptorsForChild(unsigned long ceiling) noexcept {
  ShedDescriptors(ShedStage::kBeforeFork, -1, ceiling);
}

void SetUpAndExec(const ChildSetup& setup) noexcept {
  // Signals are all held since before the fork, until the child has its
  // group, descriptors and folder; SetChildSignals then lets them in, with
  // the tool's handlers still in place until the exec (harmless there: see
  // SetChildSignals).
  // A group of its own, so that a timeout or a signal stops it with all it started.
  if (setpgid(0, 0) != 0) Report(setup.report_fd, errno);
  if (int error = MoveTo(setup.stdout_fd, STDOUT_FILENO)) Report(setup.report_fd, error);
  if (int error = MoveTo(setup.stderr_fd, STDERR_FILENO)) Report(setup.report_fd, error);
  // The caller's folder may be gone (a cleaned-up temporary folder, an
  // ejected volume): a shell would warn about it before doing anything.
  if (chdir(kRootPath.data()) != 0) Report(setup.report_fd, errno);
  // All but the report pipe, which closes on the exec.
  ShedDescriptors(ShedStage::kInChild, setup.report_fd, setup.descriptor_ceiling);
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
