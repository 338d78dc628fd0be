#include "output_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "child_process.h"
#include "poll_readable.h"
#include "unique_fd.h"
#include "utf8_decoder.h"

namespace cuc {

namespace {

using Clock = std::chrono::steady_clock;

enum class ReadResult { kData, kEndOfFile, kTimedOut, kFailed };

std::string ErrorText(int error) { return std::generic_category().message(error); }

std::string TimeoutReason(const std::string& launch_path, std::chrono::milliseconds bound) {
  return launch_path + " did not close its output and exit within " + std::to_string(bound.count()) +
         " ms; its process group was killed";
}

// One read of at most `size` bytes from a non-blocking descriptor, waiting
// for data no later than `deadline`. The read comes first and poll only when
// the pipe is empty, so a busy producer costs one system call per chunk.
ReadResult ReadBefore(int fd, char* buffer, std::size_t size, Clock::time_point deadline,
                      std::size_t* count, int* error) {
  for (;;) {
    // Checked before every read too, so that endless output is bounded as well.
    if (Clock::now() >= deadline) return ReadResult::kTimedOut;

    const ssize_t n = read(fd, buffer, size);
    if (n > 0) {
      *count = static_cast<std::size_t>(n);
      return ReadResult::kData;
    }
    if (n == 0) return ReadResult::kEndOfFile;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = errno;
      return ReadResult::kFailed;
    }

    if (PollReadable(fd, deadline) < 0 && errno != EINTR) {
      *error = errno;
      return ReadResult::kFailed;
    }
  }
}

// Only our end becomes non-blocking: the child's end stays as it expects.
int MakeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

}  // namespace

OptionalText GetOutputForExecution(const std::string& launch_path,
                                   const std::vector<std::string>& arguments, Logger& log,
                                   std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  auto fail = [&](std::string_view kind, const std::string& reason) -> OptionalText {
    log.Log(kMsgCaptureFailed, {kind, reason});
    return std::nullopt;
  };

  Pipe pipe;
  int error = OpenCloexecPipe(pipe);
  if (error == 0) error = MakeNonBlocking(pipe.read_end.Get());
  if (error != 0) {
    return fail(kFailureLaunch, "cannot create a pipe for " + launch_path + ": " + ErrorText(error));
  }
  ChildProcess child;
  error = child.Start({launch_path, arguments}, pipe.write_end.Get());
  if (error != 0) {
    return fail(kFailureLaunch, "cannot start " + launch_path + ": " + ErrorText(error));
  }
  // Only the child and what it starts may hold the write end, so that end
  // of file comes when they are done with it.
  pipe.write_end.Reset();

  std::string output;
  Utf8StreamDecoder decoder;
  auto report_malformed = [&](int count) {
    for (int i = 0; i < count; ++i) log.Log(kMsgUndecodableChunk);
  };
  char buffer[kReadChunkSize];
  for (;;) {
    std::size_t count = 0;
    const ReadResult result = ReadBefore(pipe.read_end.Get(), buffer, sizeof buffer, deadline, &count, &error);
    if (result == ReadResult::kEndOfFile) break;
    if (result == ReadResult::kTimedOut) {
      child.Stop();
      return fail(kFailureTimeout, TimeoutReason(launch_path, bound));
    }
    if (result == ReadResult::kFailed) {
      child.Stop();
      return fail(kFailureRead, "cannot read the output of " + launch_path + ": " + ErrorText(error));
    }
    report_malformed(decoder.Decode({buffer, count}, output));
  }
  report_malformed(decoder.Finish());

  switch (child.WaitUntil(deadline, &error)) {
    case ChildProcess::WaitResult::kExited:
      return output;
    case ChildProcess::WaitResult::kTimedOut:
      child.Stop();
      return fail(kFailureTimeout, TimeoutReason(launch_path, bound));
    case ChildProcess::WaitResult::kFailed:
      break;
  }
  return fail(kFailureWait, "cannot wait for " + launch_path + ": " + ErrorText(error));
}

}  // namespace cuc
