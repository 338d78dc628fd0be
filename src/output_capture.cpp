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

// The lookup's own messages reach the caller through the tool's bounded
// write, never directly: a caller's standard error that is broken, full or
// stalled can neither kill nor stop a lookup. Beyond the cap it is still
// drained, so the lookup never waits on it, but no longer passed on.
class ErrorOutputRelay {
 public:
  ErrorOutputRelay(UniqueFd read_end, Logger& log) : fd_(std::move(read_end)), log_(log) {}
  bool IsOpen() const { return fd_.IsOpen(); }
  int Fd() const { return fd_.Get(); }
  void Drain() {
    if (!fd_.IsOpen()) return;
    char buffer[kReadChunkSize];
    std::size_t count = 0;
    ReadState state;
    while ((state = ReadWithoutWaiting(fd_.Get(), buffer, sizeof buffer, &count)) == ReadState::kData) {
      if (passed_on_ < kMaxPassedThroughErrorOutput) {
        const std::size_t take = std::min(count, kMaxPassedThroughErrorOutput - passed_on_);
        log_.PassThrough({buffer, take});
        passed_on_ += take;
      }
    }
    if (state != ReadState::kEmpty) fd_.Reset();
  }

 private:
  UniqueFd fd_;
  Logger& log_;
  std::size_t passed_on_ = 0;
};

// The one loop of a started lookup, under one deadline: reads whatever
// waits, then looks at the exit and the exec report, then waits on one
// poll for whatever comes next. Returns how it ended; kDone once the output
// has ended and the child has exited (not yet reaped).
LookupOutcome CaptureStarted(ChildProcess& child, UniqueFd& out, ErrorOutputRelay& err, Logger& log,
                             const CaptureBounds& bounds, Clock::time_point deadline, LookupResult& result) {
  Utf8StreamDecoder decoder;
  auto note_malformed = [&](int count) {
    result.malformed_reads += count;
    for (int i = 0; i < count; ++i) log.Log(kMsgUndecodableChunk);
  };
  char buffer[kReadChunkSize];
  std::size_t total = 0;
  ChildProcess::ExitState exit = ChildProcess::ExitState::kRunning;
  std::chrono::microseconds pause = kFirstExitPause;
  for (;;) {
    err.Drain();
    // Waiting output is taken whatever the clock says; only an empty pipe waits.
    while (out.IsOpen()) {
      std::size_t count = 0;
      const ReadState state = ReadWithoutWaiting(out.Get(), buffer, sizeof buffer, &count);
      if (state == ReadState::kEmpty) break;
      if (state == ReadState::kError) {
        result.error = errno;
        return LookupOutcome::kReadFailed;
      }
      if (state == ReadState::kEnd) {
        out.Reset();
        note_malformed(decoder.Finish());
        break;
      }
      total += count;
      if (total > bounds.output_bytes) return LookupOutcome::kTooMuchOutput;
      note_malformed(decoder.Decode({buffer, count}, result.text));
    }
    // The exit matters once the output has ended.
    if (!out.IsOpen()) exit = child.CheckExit(&result.error);
    if (exit == ChildProcess::ExitState::kCannotWait) return LookupOutcome::kCannotWait;
    // After the look at the exit: a child that has exited has told why its exec failed, if it did.
    if (!result.started) {
      switch (child.ReadExecReport(&result.error)) {
        case ChildProcess::ExecState::kFailed:
          return LookupOutcome::kCannotStart;
        case ChildProcess::ExecState::kStarted:
          result.started = true;
          break;
        case ChildProcess::ExecState::kPending:
          break;
      }
    }
    if (!out.IsOpen() && exit == ChildProcess::ExitState::kExited) {
      err.Drain();
      return LookupOutcome::kDone;
    }

    const Clock::time_point now = Clock::now();
    if (now >= deadline) return LookupOutcome::kTimedOut;
    // One wait for whatever comes first: output, error output or the exit.
    // (An exec that fails ends the child, so its report needs no wake of its
    // own.) Without an exit notifier, once the output has ended, the exit is
    // looked for after growing pauses.
    pollfd watched[3];
    nfds_t count = 0;
    const bool exit_wakes = out.IsOpen() || child.Exits().Available();
    if (out.IsOpen()) watched[count++] = {out.Get(), POLLIN, 0};
    if (err.IsOpen() && exit_wakes) watched[count++] = {err.Fd(), POLLIN, 0};
    if (child.Exits().Available()) watched[count++] = {child.Exits().Fd(), POLLIN, 0};
    if (exit_wakes) {
      const int error = PollUntil(watched, count, deadline);
      if (error != 0 && error != ETIMEDOUT) {
        result.error = error;
        return LookupOutcome::kReadFailed;
      }
    } else {
      SleepFor(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, kLongestExitPause);
    }
  }
}

// The failure's log line: its kind and its reason.
void LogFailure(const LookupResult& result, const Command& command, const CaptureBounds& bounds, Logger& log) {
  const std::string& path = command.launch_path;
  auto fail = [&](std::string_view kind, const std::string& reason) { log.Log(kMsgCaptureFailed, {kind, reason}); };
  switch (result.outcome) {
    case LookupOutcome::kDone:
      return;
    case LookupOutcome::kNoPipe:
      return fail(kFailureLaunch, "cannot create a pipe for " + path + ": " + ErrorText(result.error));
    case LookupOutcome::kCannotStart:
      return fail(kFailureLaunch, "cannot start " + path + ": " + ErrorText(result.error));
    case LookupOutcome::kReadFailed:
      return fail(kFailureRead, "cannot read the output of " + path + ": " + ErrorText(result.error));
    case LookupOutcome::kCannotWait:
      return fail(kFailureWait, "cannot wait for " + path + ": " + ErrorText(result.error));
    case LookupOutcome::kTimedOut:
      return fail(kFailureTimeout, TimeoutReason(path, bounds.time, result.started));
    case LookupOutcome::kTooMuchOutput:
      return fail(kFailureOutputLimit, OutputLimitReason(path, bounds.output_bytes));
    case LookupOutcome::kKilledBySignal:
      return fail(kFailureSignal, SignalReason(path, result.signal_number));
  }
}

}  // namespace

LookupResult RunLookup(const Command& command, Logger& log, CaptureBounds bounds) {
  const Clock::time_point deadline = Clock::now() + bounds.time;
  LookupResult result;
  Pipe out;
  Pipe err;
  result.error = OpenCapturePipe(out);
  if (result.error == 0) result.error = OpenCapturePipe(err);
  if (result.error != 0) {
    result.outcome = LookupOutcome::kNoPipe;
    return result;
  }
  // Destroyed, and so stopped and reaped, before anything else on every path.
  ChildProcess child;
  result.error = child.Start(command, LookupEnvironment(), out.write_end.Get(), err.write_end.Get());
  if (result.error != 0) {
    result.outcome = LookupOutcome::kCannotStart;
    return result;
  }
  // Only the child and what it starts may hold the write ends, so that end
  // of file comes when they are done with them.
  out.write_end.Reset();
  err.write_end.Reset();
  ErrorOutputRelay relay(std::move(err.read_end), log);

  result.outcome = CaptureStarted(child, out.read_end, relay, log, bounds, deadline, result);
  if (result.outcome != LookupOutcome::kDone) {
    child.Stop();
  } else if (int error = child.Reap()) {
    result.outcome = LookupOutcome::kCannotWait;
    result.error = error;
  } else if (child.ExitStatus().by_signal) {
    // Whatever it wrote, a lookup that was killed did not finish its answer.
    result.outcome = LookupOutcome::kKilledBySignal;
    result.signal_number = child.ExitStatus().code;
  }
  if (result.outcome != LookupOutcome::kDone) result.text.clear();
  return result;
}

OptionalText SpawningCommandRunner::GetOutputForExecution(const Command& command) {
  // Anything thrown on the way (memory running out, say) is a failed lookup
  // like any other; the child was stopped and reaped while it unwound.
  auto report = [&](const char* what) {
    try {
      log_.Log(kMsgCaptureFailed, {kFailureInternal, command.launch_path + ": " + what});
    } catch (...) {
      // Not even the log line could be made: the absent result still tells.
    }
  };
  try {
    LookupResult result = RunLookup(command, log_, bounds_);
    if (result.outcome == LookupOutcome::kDone) return std::move(result.text);
    LogFailure(result, command, bounds_, log_);
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
  return std::nullopt;
}

}  // namespace cuc
