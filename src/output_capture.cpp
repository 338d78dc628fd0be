#include "output_capture.h"

#include <errno.h>
#include <unistd.h>

#include <exception>
#include <system_error>

#include "child_process.h"
#include "eintr.h"
#include "lookup_environment.h"
#include "poll_ready.h"
#include "unique_fd.h"
#include "utf8_decoder.h"

namespace cuc {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrorText(int error) { return std::generic_category().message(error); }

std::string TimeoutReason(const std::string& launch_path, std::chrono::milliseconds bound) {
  return launch_path + " did not close its output and exit within " + std::to_string(bound.count()) +
         " ms; its process group was killed";
}

std::string OutputLimitReason(const std::string& launch_path, std::size_t limit) {
  return launch_path + " wrote more than " + std::to_string(limit) + " bytes of output; its process group was killed";
}

// One read of at most `size` bytes from a non-blocking descriptor. Waiting
// data and end of file are taken whatever the clock says; only an empty pipe
// waits, and no later than `deadline`. The read comes first, so a busy
// producer costs one system call per chunk. Returns 0 (`*count` 0 at end of
// file), ETIMEDOUT or an errno value.
int ReadBefore(int fd, char* buffer, std::size_t size, Clock::time_point deadline, std::size_t* count) {
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return read(fd, buffer, size); });
    if (n >= 0) {
      *count = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int rc = PollReadable(fd, deadline)) return rc;
  }
}

OptionalText Capture(const std::string& launch_path, const std::vector<std::string>& arguments, Logger& log,
                     CaptureBounds bounds) {
  const Clock::time_point deadline = Clock::now() + bounds.time;
  auto fail = [&](std::string_view kind, const std::string& reason) -> OptionalText {
    log.Log(kMsgCaptureFailed, {kind, reason});
    return std::nullopt;
  };

  Pipe pipe;
  int error = OpenCloexecPipe(pipe);
  // Only our end becomes non-blocking: the child's end stays as it expects.
  if (error == 0) error = SetNonBlocking(pipe.read_end.Get());
  if (error != 0) return fail(kFailureLaunch, "cannot create a pipe for " + launch_path + ": " + ErrorText(error));
  // Destroyed, and so stopped and reaped, before anything else on every path.
  ChildProcess child;
  error = child.Start({launch_path, arguments}, LookupEnvironment(), pipe.write_end.Get());
  if (error != 0) return fail(kFailureLaunch, "cannot start " + launch_path + ": " + ErrorText(error));
  // Only the child and what it starts may hold the write end, so that end
  // of file comes when they are done with it.
  pipe.write_end.Reset();

  std::string output;
  Utf8StreamDecoder decoder;
  auto report_malformed = [&](int count) {
    for (int i = 0; i < count; ++i) log.Log(kMsgUndecodableChunk);
  };
  char buffer[kReadChunkSize];
  std::size_t total = 0;
  for (;;) {
    std::size_t count = 0;
    error = ReadBefore(pipe.read_end.Get(), buffer, sizeof buffer, deadline, &count);
    if (error == ETIMEDOUT) {
      child.Stop();
      return fail(kFailureTimeout, TimeoutReason(launch_path, bounds.time));
    }
    if (error != 0) {
      child.Stop();
      return fail(kFailureRead, "cannot read the output of " + launch_path + ": " + ErrorText(error));
    }
    if (count == 0) break;
    total += count;
    if (total > bounds.output_bytes) {
      child.Stop();
      return fail(kFailureOutputLimit, OutputLimitReason(launch_path, bounds.output_bytes));
    }
    report_malformed(decoder.Decode({buffer, count}, output));
  }
  report_malformed(decoder.Finish());

  error = child.WaitUntil(deadline);
  if (error == 0) return output;
  if (error == ETIMEDOUT) {
    child.Stop();
    return fail(kFailureTimeout, TimeoutReason(launch_path, bounds.time));
  }
  return fail(kFailureWait, "cannot wait for " + launch_path + ": " + ErrorText(error));
}

}  // namespace

OptionalText GetOutputForExecution(const std::string& launch_path, const std::vector<std::string>& arguments,
                                   Logger& log, CaptureBounds bounds) {
  // Anything thrown on the way (memory running out, say) is a failed lookup
  // like any other; the child was stopped and reaped while it unwound.
  auto report = [&](const char* what) {
    try {
      log.Log(kMsgCaptureFailed, {kFailureInternal, launch_path + ": " + what});
    } catch (...) {
      // Not even the log line could be made: the absent result still tells.
    }
  };
  try {
    return Capture(launch_path, arguments, log, bounds);
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
  return std::nullopt;
}

}  // namespace cuc
