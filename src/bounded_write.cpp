#include "bounded_write.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bounds.h"
#include "eintr.h"
#include "poll_ready.h"
#include "signal_handling.h"
#include "unique_fd.h"

namespace cuc {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(MSG_NOSIGNAL)
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // SIGPIPE is ignored by the tool anyway
#endif

enum class Kind { kNeverWaits, kSocket, kMayWait };

Kind KindOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Kind::kNeverWaits;  // the write reports it
  if (S_ISSOCK(st.st_mode)) return Kind::kSocket;
  if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd))) return Kind::kMayWait;
  return Kind::kNeverWaits;
}

// Once `deadline` has passed, a helper thread sends the tool's thread the
// wake signal, again and again until the write is over, so that a write
// waiting in the kernel returns (a signal that lands just before the write
// begins is followed by another).
class WriteAlarm {
 public:
  explicit WriteAlarm(Clock::time_point deadline) : target_(pthread_self()), deadline_(deadline) {
    // The tool installs it at its start; made sure of here once, for any other user of this.
    static const bool wake_installed = InstallWriteWakeHandler() == 0;
    if (!wake_installed || OpenCloexecPipe(stop_) != 0) return;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    (void)pthread_attr_setstacksize(&attributes, kWriteAlarmStackSize);
    // Every signal for the process must still reach the tool's own thread.
    const SignalsHeld held(SignalsHeld::Which::kAll);
    started_ = pthread_create(&thread_, &attributes, &WriteAlarm::Run, this) == 0;
    (void)pthread_attr_destroy(&attributes);
  }
  ~WriteAlarm() {
    if (!started_) return;
    stop_.write_end.Reset();  // the helper sees the hang-up and ends
    (void)pthread_join(thread_, nullptr);
  }
  WriteAlarm(const WriteAlarm&) = delete;
  WriteAlarm& operator=(const WriteAlarm&) = delete;

 private:
  static void* Run(void* self) {
    auto* alarm = static_cast<WriteAlarm*>(self);
    for (Clock::time_point wake = alarm->deadline_;; wake = Clock::now() + kWriteAlarmRepeat) {
      if (PollReadable(alarm->stop_.read_end.Get(), wake) != ETIMEDOUT) return nullptr;
      (void)pthread_kill(alarm->target_, kWriteWakeSignal);
    }
  }

  pthread_t target_;
  pthread_t thread_{};
  Clock::time_point deadline_;
  Pipe stop_;
  bool started_ = false;
};

bool WriteToSocket(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (PollWritable(fd, deadline) != 0) return false;
    const ssize_t n = RetryOnEintr([&] { return send(fd, data + done, size - done, MSG_DONTWAIT | kNoSignal); });
    // Ready but refusing: poll looks once more, but never past the deadline.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (n <= 0) return false;  // closed, broken or refusing: the rest is dropped
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteInPieces(int fd, const char* data, std::size_t size, Clock::time_point deadline, bool may_wait) {
  std::size_t done = 0;
  while (done < size) {
    if (may_wait && PollWritable(fd, deadline) != 0) return false;
    const std::size_t piece = std::min<std::size_t>(size - done, PIPE_BUF);
    const ssize_t n = write(fd, data + done, piece);
    if (n < 0 && errno == EINTR) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // A descriptor the caller made non-blocking: poll waits for room, but
    // never past the deadline.
    if (n < 0 && may_wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (n <= 0) return false;  // closed, broken or full: the rest is dropped
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteWithin(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  switch (KindOf(fd)) {
    case Kind::kSocket:
      return WriteToSocket(fd, data, size, deadline);
    case Kind::kMayWait: {
      const WriteAlarm alarm(deadline);
      return WriteInPieces(fd, data, size, deadline, true);
    }
    case Kind::kNeverWaits:
      break;
  }
  return WriteInPieces(fd, data, size, deadline, false);
}

}  // namespace cuc
