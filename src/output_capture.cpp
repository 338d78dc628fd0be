#include "output_capture.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "child_process.h"
#include "eintr.h"
#include "log_texts.h"
#include "lookup_environment.h"
#include "poll_ready.h"
#include "unique_fd.h"
#include "utf8_decoder.h"

namespace cuc {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrorText(int error) { return std::generic_category().message(error); }

std::string TimeoutReason(const std::string& launch_path, std::chrono::milliseconds bound, bool started) {
  return launch_path + (started ? " did not close its output and exit within " : " did not start within ") +
         std::to_string(bound.count()) + " ms; its process group was killed";
}

std::string OutputLimitReason(const std::string& launch_path, std::size_t limit) {
  return launch_path + " wrote more than " + std::to_string(limit) + " bytes of output; its process group was killed";
}

std::string SignalReason(const std::string& launch_path, int signal_number) {
  const char* name = strsignal(signal_number);
  return launch_path + " was killed by signal " + std::to_string(signal_number) + " (" +
         (name != nullptr ? name : "unknown") + ")";
}

enum class ReadState { kData, kEmpty, kEnd, kError };

// One read of a non-blocking descriptor: `*count` bytes of data, nothing
// there yet, end of file, or an error in errno.
ReadState ReadWithoutWaiting(int fd, char* buffer, std::size_t size, std::size_t* count) {
  const ssize_t n = RetryOnEintr([&] { return read(fd, buffer, size); });
  if (n > 0) {
    *count = static_cast<std::size_t>(n);
    return ReadState::kData;
  }
  if (n == 0) return ReadState::kEnd;
  return errno == EAGAIN || errno == EWOULDBLOCK ? ReadState::kEmpty : ReadState::kError;
}

// Both ends close-on-exec; the tool's end does not block.
int OpenCapturePipe(Pipe& pipe) {
  if (int error = OpenCloexecPipe(pipe)) return error;
  return SetNonBlocking(pipe.read_end.Get());
}

OptionalText Capture(const std::string& launch_path, const std::vector<std::string>& arguments, Logger& log,
                     CaptureBounds bounds) {
  const Clock::time_point deadline = Clock::now() + bounds.time;
  auto fail = [&](std::string_view kind, const std::string& reason) -> OptionalText {
    log.Log(kMsgCaptureFailed, {kind, reason});
    return std::nullopt;
  };

  Pipe out;
  Pipe err;
  int error = OpenCapturePipe(out);
  if (error == 0) error = OpenCapturePipe(err);
  if (error != 0) return fail(kFailureLaunch, "cannot create a pipe for " + launch_path + ": " + ErrorText(error));
  // Destroyed, and so stopped and reaped, before anything else on every path.
  ChildProcess child;
  error = child.Start({launch_path, arguments}, LookupEnvironment(), out.write_end.Get(), err.write_end.Get());
  if (error != 0) return fail(kFailureLaunch, "cannot start " + launch_path + ": " + ErrorText(error));
  // Only the child and what it starts may hold the write ends, so that end
  // of file comes when they are done with them.
  out.write_end.Reset();
  err.write_end.Reset();

  std::string output;
  Utf8StreamDecoder decoder;
  auto report_malformed = [&](int count) {
    for (int i = 0; i < count; ++i) log.Log(kMsgUndecodableChunk);
  };
  char buffer[kReadChunkSize];
  std::size_t total = 0;
  std::size_t passed_through = 0;
  // The lookup's own messages reach the caller through the tool's bounded
  // write, never directly: a caller's standard error that is broken, full
  // or stalled can neither kill nor stop a lookup.
  auto pass_on_error_output = [&] {
    std::size_t count = 0;
    ReadState state;
    while ((state = ReadWithoutWaiting(err.read_end.Get(), buffer, sizeof buffer, &count)) == ReadState::kData) {
      // Beyond the cap it is still drained, so the lookup never waits on it, but no longer passed on.
      if (passed_through < kMaxPassedThroughErrorOutput) {
        const std::size_t take = std::min(count, kMaxPassedThroughErrorOutput - passed_through);
        log.PassThrough({buffer, take});
        passed_through += take;
      }
    }
    if (state != ReadState::kEmpty) err.read_end.Reset();
  };

  bool started = false;
  ChildProcess::ExitState exit = ChildProcess::ExitState::kRunning;
  std::chrono::microseconds pause = kFirstExitPause;
  for (;;) {
    if (err.read_end.IsOpen()) pass_on_error_output();
    // Waiting output is taken whatever the clock says; only an empty pipe waits.
    while (out.read_end.IsOpen()) {
      std::size_t count = 0;
      const ReadState state = ReadWithoutWaiting(out.read_end.Get(), buffer, sizeof buffer, &count);
      if (state == ReadState::kEmpty) break;
      if (state == ReadState::kError) {
        error = errno;
        child.Stop();
        return fail(kFailureRead, "cannot read the output of " + launch_path + ": " + ErrorText(error));
      }
      if (state == ReadState::kEnd) {
        out.read_end.Reset();
        report_malformed(decoder.Finish());
        break;
      }
      total += count;
      if (total > bounds.output_bytes) {
        child.Stop();
        return fail(kFailureOutputLimit, OutputLimitReason(launch_path, bounds.output_bytes));
      }
      report_malformed(decoder.Decode({buffer, count}, output));
    }
    // The exit matters once the output has ended; an exit already there
    // counts whatever the clock says.
    if (!out.read_end.IsOpen()) exit = child.CheckExit(&error);
    if (exit == ChildProcess::ExitState::kCannotWait) {
      child.Stop();
      return fail(kFailureWait, "cannot wait for " + launch_path + ": " + ErrorText(error));
    }
    // After the look at the exit: a child that has exited has told why its exec failed, if it did.
    if (!started) {
      switch (child.ReadExecReport(&error)) {
        case ChildProcess::ExecState::kFailed:
          child.Stop();
          return fail(kFailureLaunch, "cannot start " + launch_path + ": " + ErrorText(error));
        case ChildProcess::ExecState::kStarted:
          started = true;
          break;
        case ChildProcess::ExecState::kPending:
          break;
      }
    }
    if (!out.read_end.IsOpen() && exit == ChildProcess::ExitState::kExited) break;

    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      child.Stop();
      return fail(kFailureTimeout, TimeoutReason(launch_path, bounds.time, started));
    }
    // One wait for whatever comes first: output, error output or the exit.
    // (An exec that fails ends the child, so its report needs no wake of its
    // own.) Without an exit notifier, once the output has ended, the exit is
    // looked for after growing pauses.
    pollfd watched[3];
    nfds_t count = 0;
    const bool exit_wakes = out.read_end.IsOpen() || child.ExitNotifierFd() >= 0;
    if (out.read_end.IsOpen()) watched[count++] = {out.read_end.Get(), POLLIN, 0};
    if (err.read_end.IsOpen() && exit_wakes) watched[count++] = {err.read_end.Get(), POLLIN, 0};
    if (child.ExitNotifierFd() >= 0) watched[count++] = {child.ExitNotifierFd(), POLLIN, 0};
    if (exit_wakes) {
      error = PollUntil(watched, count, deadline);
    } else {
      SleepFor(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, kLongestExitPause);
      error = 0;
    }
    if (error != 0 && error != ETIMEDOUT) {
      child.Stop();
      return fail(kFailureRead, "cannot read the output of " + launch_path + ": " + ErrorText(error));
    }
  }
  if (err.read_end.IsOpen()) pass_on_error_output();

  error = child.Reap();
  if (error != 0) return fail(kFailureWait, "cannot wait for " + launch_path + ": " + ErrorText(error));
  // Whatever it wrote, a lookup that was killed did not finish its answer.
  if (child.ExitStatus().by_signal) return fail(kFailureSignal, SignalReason(launch_path, child.ExitStatus().code));
  return output;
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
