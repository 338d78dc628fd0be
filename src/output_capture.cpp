#include "output_capture.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <system_error>

#include "child_process.h"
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

// One read of at most `size` bytes, waiting for data no later than `deadline`.
ReadResult ReadBefore(int fd, char* buffer, std::size_t size, Clock::time_point deadline,
                      std::size_t* count, int* error) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadResult::kTimedOut;
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return ReadResult::kFailed;
    }
    if (ready == 0) continue;  // the loop head decides whether time is up

    const ssize_t n = read(fd, buffer, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return ReadResult::kFailed;
    }
    if (n == 0) return ReadResult::kEndOfFile;
    *count = static_cast<std::size_t>(n);
    return ReadResult::kData;
  }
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
  if (const int error = OpenCloexecPipe(pipe)) {
    return fail(kFailureLaunch, "cannot create a pipe for " + launch_path + ": " + ErrorText(error));
  }
  ChildProcess child;
  if (const int error = child.Start({launch_path, arguments}, pipe.write_end.Get())) {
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
    int error = 0;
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
    Utf8StreamDecoder::Result decoded = decoder.Decode({buffer, count});
    output.append(decoded.text);
    report_malformed(decoded.malformed);
  }
  report_malformed(decoder.Finish());

  int error = 0;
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
