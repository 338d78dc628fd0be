#include "child_process.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "child_setup.h"
#include "eintr.h"
#include "monotonic_clock.h"
#include "poll_ready.h"
#include "signal_handling.h"

namespace cuc {

int ChildProcess::Start(const Command& command, const std::vector<std::string>& environment, int stdout_fd,
                        int stderr_fd) {
  // One at a time in the whole tool: the termination handler names one group.
  if (pid_ > 0 || RunningLookupGroup() != 0) return EBUSY;
  ExecImage image(command, environment);

  Pipe report;
  if (int rc = OpenCloexecPipe(report)) return rc;
  const unsigned long ceiling = DescriptorCeiling();
  PrepareDescriptorsForChild(ceiling);
  const ChildSetup setup{image.Path(), image.Argv(), image.Envp(), stdout_fd, stderr_fd, report.write_end.Get(),
                         ceiling};
  {
    // No handler may run in the child before it has set itself up, and the
    // parent's must know the group as soon as there is one.
    const SignalsHeld held(SignalsHeld::Which::kAll);
    const pid_t pid = fork();
    if (pid == 0) SetUpAndExec(setup);
    if (pid < 0) return errno;
    // The child usually starts on this processor: let it run first (no wait:
    // a child held in its exec sleeps), since until it has exec'd each page
    // the tool writes is copied, and the answer waits on the child, not this.
    (void)sched_yield();
    pid_ = pid;
    // The child does the same; whichever comes first, the group exists
    // before anything can kill it. Fails harmlessly once the child has execed.
    (void)setpgid(pid, pid);
    SetRunningLookupGroup(pid);
  }
  report.write_end.Reset();
  exec_report_ = std::move(report.read_end);
  exit_notifier_ = ExitNotifier::For(pid_);
  exit_pause_ = kFirstExitPause;
  // A report that blocks would take the bound on a held exec with it.
  if (int rc = SetNonBlocking(exec_report_.Get())) {
    Stop(MonotonicClock::Earliest() + kReapGrace);
    return rc;
  }
  return 0;
}

ChildProcess::ExecState ChildProcess::ReadExecReport(int* error) {
  if (!exec_report_.IsOpen()) return ExecState::kStarted;
  int reported = 0;
  const ssize_t n = RetryOnEintr([&] { return read(exec_report_.Get(), &reported, sizeof reported); });
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ExecState::kPending;
  exec_report_.Reset();
  // End of file: the exec closed the pipe. Anything else is a failure.
  if (n == 0) return ExecState::kStarted;
  *error = n == static_cast<ssize_t>(sizeof reported) ? reported : n < 0 ? errno : EIO;
  return ExecState::kFailed;
}

ChildProcess::ExitState ChildProcess::CheckExit(int* error) {
  if (exited_) return ExitState::kExited;
  if (pid_ <= 0) {
    *error = ECHILD;
    return ExitState::kCannotWait;
  }
  siginfo_t info{};
  // Looked at, not yet reaped: while the child is a zombie its pid, and so
  // its group id, can belong to no one else.
  if (RetryOnEintr([&] { return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); }) != 0) {
    *error = errno;
    // Reaped by someone else: nothing left to reap or kill.
    if (*error == ECHILD) Forget();
    return ExitState::kCannotWait;
  }
  if (info.si_pid == 0) return ExitState::kRunning;
  exited_ = true;
  exit_.by_signal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  exit_.code = info.si_status;
  exit_notifier_.Close();
  return ExitState::kExited;
}

int ChildProcess::Reap() {
  if (pid_ <= 0) return ECHILD;
  // Held back, so the termination handler never kills a group by a pid
  // that was already reaped and may be in use again.
  const SignalsHeld held(SignalsHeld::Which::kFatal);
  // Whatever the child left running in its group goes with it, on success too.
  KillGroupOf(pid_);
  const pid_t reaped = RetryOnEintr([&] { return waitpid(pid_, nullptr, 0); });
  // Seen to have exited, so gone for ECHILD too: a waitid that reaps in spite
  // of WNOWAIT must not turn an answer into a failure.
  const int error = reaped == pid_ || errno == ECHILD ? 0 : errno;
  Forget();
  return error;
}

int ChildProcess::AwaitExit(int also_fd, std::chrono::steady_clock::time_point deadline) {
  if (exit_notifier_.Available()) {
    pollfd watched[] = {{exit_notifier_.Fd(), POLLIN, 0}, {also_fd, POLLIN, 0}};
    const int error = PollUntil(watched, also_fd >= 0 ? 2 : 1, deadline);
    return error == ETIMEDOUT ? 0 : error;
  }
  const auto wake = std::min(deadline, MonotonicClock::Earliest() + exit_pause_);
  exit_pause_ = std::min(exit_pause_ * 2, kLongestExitPause);
  if (also_fd < 0) {
    SleepFor(wake - MonotonicClock::now());
    return 0;
  }
  const int error = PollReadable(also_fd, wake);
  return error == ETIMEDOUT ? 0 : error;
}

void ChildProcess::Stop(std::chrono::steady_clock::time_point deadline) {
  if (pid_ <= 0) return;
  KillGroupOf(pid_);
  exit_pause_ = kFirstExitPause;
  for (;;) {
    int error = 0;
    const ExitState state = CheckExit(&error);
    if (state == ExitState::kExited) {
      (void)Reap();
      return;
    }
    // Stuck in the kernel if even this did not end it in time; it is
    // reparented when the tool exits.
    if (state == ExitState::kCannotWait || MonotonicClock::now() >= deadline) break;
    (void)AwaitExit(-1, deadline);
  }
  Forget();
}

void ChildProcess::Forget() {
  pid_ = -1;
  exit_notifier_.Close();
  exec_report_.Reset();
  SetRunningLookupGroup(0);
}

}  // namespace cuc
