#include "child_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if CUC_HAVE_PIDFD_OPEN
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cstdlib>

#include "eintr.h"
#include "fixed_data.h"
#include "poll_ready.h"
#include "signal_handling.h"
#include "unique_fd.h"

namespace cuc {

namespace {

class SpawnFileActions {
 public:
  SpawnFileActions() { error_ = posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() {
    if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  int InitError() const { return error_; }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { error_ = posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() {
    if (error_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int InitError() const { return error_; }
  posix_spawnattr_t* Get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int error_;
};

#if !defined(POSIX_SPAWN_CLOEXEC_DEFAULT) && !CUC_HAVE_SPAWN_CLOSEFROM
// Where spawning cannot close descriptors for us, every descriptor above 2
// becomes close-on-exec instead: the tool itself never runs a program but
// through this, and its own descriptors are close-on-exec already.
int MarkInheritableDescriptorsCloseOnExec() {
  auto mark = [](int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  if (DIR* open_fds = opendir("/dev/fd")) {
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
  const rlim_t last = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  for (rlim_t fd = STDERR_FILENO + 1; fd < last; ++fd) mark(static_cast<int>(fd));
  return 0;
}
#endif

#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }
#endif

// Standard input and error stay; every other descriptor but the new
// standard output is closed in the child.
int KeepOnlyStandardDescriptors(SpawnFileActions& actions, short& flags) {
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  // Only what is open: inheriting a closed descriptor fails the spawn with
  // EBADF, and with it every lookup (it stays closed where /dev/null could
  // not be opened in its place).
  for (const int fd : {STDIN_FILENO, STDERR_FILENO}) {
    if (!IsOpenDescriptor(fd)) continue;
    if (int rc = posix_spawn_file_actions_addinherit_np(actions.Get(), fd)) return rc;
  }
  return 0;
#elif CUC_HAVE_SPAWN_CLOSEFROM
  (void)flags;
  return posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1);
#else
  (void)actions;
  (void)flags;
  return MarkInheritableDescriptorsCloseOnExec();
#endif
}

// A descriptor that becomes readable when the child exits, where the system
// has one; not open otherwise.
UniqueFd OpenExitNotifier(pid_t pid) {
#if CUC_HAVE_PIDFD_OPEN
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by default
#else
  (void)pid;
  return UniqueFd();
#endif
}

// The C view of `strings` that posix_spawn takes; valid while they live.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// SIGTTOU and SIGTTIN ignored for its life, so that a child spawned
// meanwhile starts with them ignored; what was there is put back.
class TerminalStopsIgnored {
 public:
  TerminalStopsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)sigemptyset(&ignore.sa_mask);
    ttou_saved_ = sigaction(SIGTTOU, &ignore, &ttou_) == 0;
    ttin_saved_ = sigaction(SIGTTIN, &ignore, &ttin_) == 0;
  }
  ~TerminalStopsIgnored() {
    if (ttin_saved_) (void)sigaction(SIGTTIN, &ttin_, nullptr);
    if (ttou_saved_) (void)sigaction(SIGTTOU, &ttou_, nullptr);
  }
  TerminalStopsIgnored(const TerminalStopsIgnored&) = delete;
  TerminalStopsIgnored& operator=(const TerminalStopsIgnored&) = delete;

 private:
  struct sigaction ttou_ {};
  struct sigaction ttin_ {};
  bool ttou_saved_ = false;
  bool ttin_saved_ = false;
};

void SleepFor(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec request{static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
  // An interrupted sleep only shortens one pause of the wait loop.
  (void)nanosleep(&request, nullptr);
}

}  // namespace

int ChildProcess::Start(const Command& command, const std::vector<std::string>& environment, int stdout_fd) {
  SpawnFileActions actions;
  if (actions.InitError() != 0) return actions.InitError();
  if (int rc = posix_spawn_file_actions_adddup2(actions.Get(), stdout_fd, STDOUT_FILENO)) return rc;

  SpawnAttributes attributes;
  if (attributes.InitError() != 0) return attributes.InitError();
  sigset_t defaults;
  sigset_t empty;
  if (sigemptyset(&defaults) != 0 || sigemptyset(&empty) != 0) return errno;
  for (const int signal_number : kSignalsIgnoredByTool) {
    if (sigaddset(&defaults, signal_number) != 0) return errno;
  }
  if (int rc = posix_spawnattr_setsigdefault(attributes.Get(), &defaults)) return rc;
  // Whatever the caller blocked, and the tool holds back while it spawns.
  if (int rc = posix_spawnattr_setsigmask(attributes.Get(), &empty)) return rc;
  // A group of its own, so a timeout can stop the child and all it started.
  if (int rc = posix_spawnattr_setpgroup(attributes.Get(), 0)) return rc;
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (int rc = KeepOnlyStandardDescriptors(actions, flags)) return rc;
  if (int rc = posix_spawnattr_setflags(attributes.Get(), flags)) return rc;

  std::vector<std::string> strings;
  strings.reserve(command.arguments.size() + 1);
  strings.push_back(command.launch_path);
  strings.insert(strings.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv = NullTerminated(strings);
  std::vector<std::string> variables = environment;
  std::vector<char*> envp = NullTerminated(variables);

  const TerminationSignalsHeld held;
  // Its own group is a background group of the caller's terminal: there, a
  // lookup's write to standard error under `stty tostop`, or a read, would
  // stop it. Ignored at the spawn, those signals stay ignored in the child,
  // so the write goes through and the read fails at once.
  const TerminalStopsIgnored background_io;
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the launch path is never searched for.
  if (int rc = posix_spawn(&pid, command.launch_path.c_str(), actions.Get(), attributes.Get(), argv.data(),
                           envp.data())) {
    return rc;
  }
  pid_ = pid;
  SetRunningLookupGroup(pid);
  return 0;
}

int ChildProcess::TryReap() {
  // Held back, so the termination handler never kills a group by a pid
  // that was already reaped and may be in use again.
  const TerminationSignalsHeld held;
  siginfo_t info{};
  // Looked at, not yet reaped: while the child is a zombie its pid, and so
  // its group id, can belong to no one else.
  const int rc =
      RetryOnEintr([&] { return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
  if (rc != 0) {
    const int error = errno;
    if (error == ECHILD) Forget();  // reaped by someone else: nothing left to reap or kill
    return error;
  }
  if (info.si_pid == 0) return EAGAIN;
  // Whatever the lookup left running in its group goes with it, on success too.
  (void)kill(-pid_, SIGKILL);
  const pid_t reaped = RetryOnEintr([&] { return waitpid(pid_, nullptr, WNOHANG); });
  // Seen to have exited, so gone for ECHILD too: a waitid that reaps in spite
  // of WNOWAIT must not turn an answer into a failure.
  const int error = reaped == pid_ || (reaped < 0 && errno == ECHILD) ? 0 : reaped == 0 ? EAGAIN : errno;
  if (error == 0) Forget();
  return error;
}

void ChildProcess::Forget() {
  pid_ = -1;
  SetRunningLookupGroup(0);
}

int ChildProcess::WaitUntil(Deadline deadline) {
  // Between polls the wait sleeps on an exit notifier where there is one, so
  // it wakes the moment the child exits; elsewhere for a growing pause.
  UniqueFd notifier;
  bool notifier_tried = false;
  std::chrono::nanoseconds pause = std::chrono::microseconds(50);
  constexpr std::chrono::nanoseconds kLongestPause = std::chrono::milliseconds(50);
  while (pid_ > 0) {
    const int reaped = TryReap();
    if (reaped != EAGAIN) return reaped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ETIMEDOUT;
    if (!notifier_tried) {
      notifier = OpenExitNotifier(pid_);
      notifier_tried = true;
    }
    if (notifier.IsOpen()) {
      // Readable or timed out: the loop head looks again. On any other
      // failure, sleep instead rather than spin.
      const int rc = PollReadable(notifier.Get(), deadline);
      if (rc != 0 && rc != ETIMEDOUT) notifier.Reset();
    } else {
      SleepFor(std::min<std::chrono::nanoseconds>(pause, deadline - now));
      pause = std::min(pause * 2, kLongestPause);
    }
  }
  return 0;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  // The child is not reaped yet, so its pid, and with it the group id, is
  // still its own: the kill cannot reach an unrelated process.
  (void)kill(-pid_, SIGKILL);
  (void)kill(pid_, SIGKILL);  // in case it left its group
  // Stuck in the kernel if even this fails; it is reparented when the tool exits.
  if (WaitUntil(std::chrono::steady_clock::now() + kReapGrace) != 0) Forget();
}

}  // namespace cuc
