#include "child_process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "fixed_data.h"
#include "poll_readable.h"
#include "unique_fd.h"

extern char** environ;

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

// A descriptor that becomes readable when the child exits, where the system
// has one; not open otherwise.
UniqueFd OpenExitNotifier(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by default
#else
  (void)pid;
  return UniqueFd();
#endif
}

void SleepFor(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec request{static_cast<time_t>(seconds.count()),
                   static_cast<long>((duration - seconds).count())};
  // An interrupted sleep only shortens one poll of the wait loop.
  (void)nanosleep(&request, nullptr);
}

}  // namespace

int ChildProcess::Start(const Command& command, int stdout_fd) {
  SpawnFileActions actions;
  if (actions.InitError() != 0) return actions.InitError();
  if (int rc = posix_spawn_file_actions_adddup2(actions.Get(), stdout_fd, STDOUT_FILENO)) return rc;

  SpawnAttributes attributes;
  if (attributes.InitError() != 0) return attributes.InitError();
  // The tool ignores SIGPIPE for itself; its children get the default back.
  sigset_t defaults;
  if (sigemptyset(&defaults) != 0 || sigaddset(&defaults, SIGPIPE) != 0) return errno;
  if (int rc = posix_spawnattr_setsigdefault(attributes.Get(), &defaults)) return rc;
  // A group of its own, so a timeout can stop the child and all it started.
  if (int rc = posix_spawnattr_setpgroup(attributes.Get(), 0)) return rc;
  if (int rc = posix_spawnattr_setflags(attributes.Get(),
                                        static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF))) {
    return rc;
  }

  std::vector<std::string> strings;
  strings.reserve(command.arguments.size() + 1);
  strings.push_back(command.launch_path);
  strings.insert(strings.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the launch path is never searched for.
  if (int rc = posix_spawn(&pid, command.launch_path.c_str(), actions.Get(), attributes.Get(),
                           argv.data(), environ)) {
    return rc;
  }
  pid_ = pid;
  return 0;
}

ChildProcess::WaitResult ChildProcess::WaitUntil(Deadline deadline, int* error) {
  // Between polls the wait sleeps on an exit notifier where there is one, so
  // it wakes the moment the child exits; elsewhere for a growing pause.
  UniqueFd notifier;
  bool notifier_tried = false;
  std::chrono::nanoseconds pause = std::chrono::microseconds(50);
  constexpr std::chrono::nanoseconds kLongestPause = std::chrono::milliseconds(50);
  while (pid_ > 0) {
    int status = 0;
    const pid_t rc = waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) break;
    if (rc < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      if (errno == ECHILD) pid_ = -1;  // already gone: nothing left to reap or kill
      return WaitResult::kFailed;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitResult::kTimedOut;
    if (!notifier_tried) {
      notifier = OpenExitNotifier(pid_);
      notifier_tried = true;
    }
    if (notifier.IsOpen()) {
      // Readable, timed out or interrupted: the loop head looks again. On
      // any other failure, sleep instead rather than spin.
      if (PollReadable(notifier.Get(), deadline) < 0 && errno != EINTR) notifier.Reset();
    } else {
      SleepFor(std::min<std::chrono::nanoseconds>(pause, deadline - now));
      pause = std::min(pause * 2, kLongestPause);
    }
  }
  pid_ = -1;
  return WaitResult::kExited;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  // The child is not reaped yet, so its pid, and with it the group id, is
  // still its own: the kill cannot reach an unrelated process.
  (void)kill(-pid_, SIGKILL);
  (void)kill(pid_, SIGKILL);  // in case it left its group
  int ignored = 0;
  if (WaitUntil(std::chrono::steady_clock::now() + kReapGrace, &ignored) != WaitResult::kExited) {
    pid_ = -1;  // stuck in the kernel; it is reparented when the tool exits
  }
}

}  // namespace cuc
