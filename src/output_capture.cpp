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
#include "log_format.h"
#include "log_texts.h"
#include "lookup_environment.h"
#include "monotonic_clock.h"
#include "poll_ready.h"
#include "unique_fd.h"
#include "utf8_decoder.h"

namespace cuc {

namespace {

using Clock = MonotonicClock;

std::string ErrorText(int error) { return std::generic_category().message(error); }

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
// stalled can neither kill nor stop a lookup. Beyond the cap, or once the
// lookup's time is spent, it is still drained, so the lookup never waits on
// it, but no longer passed on.
class ErrorOutputRelay {
 public:
  ErrorOutputRelay(UniqueFd read_end, Logger& log) : fd_(std::move(read_end)), log_(log) {}
  bool IsOpen() const { return fd_.IsOpen(); }
  int Fd() const { return fd_.Get(); }
  // Passes on what waits, until `deadline`; at the deadline it stops.
  void Drain(Clock::time_point deadline) {
    char buffer[kReadChunkSize];
    while (fd_.IsOpen()) {
      std::size_t count = 0;
      const ReadState state = ReadWithoutWaiting(fd_.Get(), buffer, sizeof buffer, &count);
      if (state == ReadState::kEmpty) return;
      // End of file, or a read error: there is nothing more to pass on. The
      // relay is a courtesy to the reader of the log; the answer never
      // rests on it, so its loss is no failure of the lookup.
      if (state != ReadState::kData) fd_.Reset();
      if (state != ReadState::kData || Clock::now() >= deadline) return;
      if (passed_on_ < kMaxPassedThroughErrorOutput) {
        const std::size_t take = std::min(count, kMaxPassedThroughErrorOutput - passed_on_);
        log_.PassThrough({buffer, take});
        passed_on_ += take;
      }
    }
  }

 private:
  UniqueFd fd_;
  Logger& log_;
  std::size_t passed_on_ = 0;
};

// The one loop of a started lookup, until `answer_by`: reads whatever
// waits, then looks at the exit and the exec report, then waits on one
// poll for whatever comes next. Returns how it ended; kDone once the output
// has ended and the child has exited (not yet reaped).
LookupOutcome CaptureStarted(ChildProcess& child, UniqueFd& out, ErrorOutputRelay& err, Logger& log,
                             const CaptureBounds& bounds, Clock::time_point answer_by, LookupResult& result) {
  Utf8StreamDecoder decoder;
  auto note_malformed = [&](int count) {
    result.malformed_reads += count;
    for (int i = 0; i < count; ++i) log.Log(kMsgUndecodableChunk);
  };
  // Output is decoded a full chunk at a time (the last may be shorter),
  // however the lookup dribbles it: the log then holds at most two lines
  // per chunk of the output cap, not two per read.
  char chunk[kReadChunkSize];
  std::size_t filled = 0;
  auto decode_chunk = [&] {
    note_malformed(decoder.Decode({chunk, filled}, result.text));
    filled = 0;
  };
  ChildProcess::ExitState exit = ChildProcess::ExitState::kRunning;
  for (;;) {
    err.Drain(answer_by);
    // Waiting output is taken whatever the clock says; only an empty pipe waits.
    while (out.IsOpen()) {
      std::size_t count = 0;
      const ReadState state = ReadWithoutWaiting(out.Get(), chunk + filled, sizeof chunk - filled, &count);
      if (state == ReadState::kEmpty) break;
      if (state == ReadState::kError) {
        result.error = errno;
        return LookupOutcome::kReadFailed;
      }
      if (state == ReadState::kEnd) {
        out.Reset();
        if (filled > 0) decode_chunk();
        note_malformed(decoder.Finish());
        break;
      }
      result.output_bytes += count;
      if (result.output_bytes > bounds.output_bytes) return LookupOutcome::kTooMuchOutput;
      filled += count;
      if (filled == sizeof chunk) decode_chunk();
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
      err.Drain(answer_by);
      return LookupOutcome::kDone;
    }
    if (Clock::now() >= answer_by) return LookupOutcome::kTimedOut;

    // One wait for whatever comes next. While the output is open, that is
    // output or error output (an exec that fails ends the child, and so
    // closes the output); once it has ended, the exit. The exit is not
    // watched before: a child that exited while something it started holds
    // the output keeps its notifier readable, and the wait would spin.
    int error = 0;
    if (out.IsOpen()) {
      pollfd watched[] = {{out.Get(), POLLIN, 0}, {err.Fd(), POLLIN, 0}};
      error = PollUntil(watched, err.IsOpen() ? 2 : 1, answer_by);
    } else {
      error = child.AwaitExit(err.Fd(), answer_by);
    }
    if (error != 0 && error != ETIMEDOUT) {
      result.error = error;
      return LookupOutcome::kReadFailed;
    }
  }
}

// The failure's log line: its kind and its reason.
void LogFailure(const LookupResult& result, const Command& command, const CaptureBounds& bounds, Logger& log) {
  const std::string& path = command.launch_path;
  auto fail = [&](std::string_view kind, std::string_view reason, LogArguments details) {
    log.Log(kMsgCaptureFailed, {kind, FormatLogMessage(reason, details)});
  };
  const std::string error = ErrorText(result.error);
  switch (result.outcome) {
    case LookupOutcome::kDone:
      return;
    case LookupOutcome::kNoPipe:
      return fail(kFailureLaunch, kReasonNoPipe, {path, error});
    case LookupOutcome::kCannotStart:
      return fail(kFailureLaunch, kReasonCannotStart, {path, error});
    case LookupOutcome::kReadFailed:
      return fail(kFailureRead, kReasonCannotRead, {path, error});
    case LookupOutcome::kCannotWait:
      return fail(kFailureWait, kReasonCannotWait, {path, error});
    case LookupOutcome::kTimedOut:
      return fail(kFailureTimeout, result.started ? kReasonNotDone : kReasonNotStarted,
                  {path, std::to_string(bounds.time.count())});
    case LookupOutcome::kTooMuchOutput:
      return fail(kFailureOutputLimit, kReasonTooMuchOutput, {path, std::to_string(bounds.output_bytes)});
    case LookupOutcome::kKilledBySignal: {
      const char* name = strsignal(result.signal_number);
      return fail(kFailureSignal, kReasonKilledBySignal,
                  {path, std::to_string(result.signal_number), name != nullptr ? name : kUnknownSignalName});
    }
    case LookupOutcome::kFailedByStatus:
      return fail(kFailureStatus, kReasonFailedByStatus, {path, std::to_string(result.exit_status)});
    case LookupOutcome::kThrown:
      return fail(kFailureInternal, kReasonThrown, {path, result.thrown});
  }
}

// The same, where not even the reason can be made: a failure entry all the same.
void LogFailureNoMatterWhat(const LookupResult& result, const Command& command, const CaptureBounds& bounds,
                            Logger& log) noexcept {
  try {
    LogFailure(result, command, bounds, log);
  } catch (...) {
    log.WriteFixed(kMsgEntryLost);
  }
}

}  // namespace

LookupResult RunLookup(const Command& command, Logger& log, CaptureBounds bounds) {
  // One budget for all the lookup causes: its start, reads, the log lines
  // and error output it brings, and at the end its stop and reap, for which
  // the last part is kept back.
  const Clock::time_point budget_end = Clock::Earliest() + bounds.time;
  const Clock::time_point answer_by = budget_end - std::min(bounds.stop_reserve, bounds.time);
  const LogWaitsCapped capped(log, answer_by);
  LookupResult result;
  Pipe out;
  Pipe err;
  result.error = OpenCapturePipe(out);
  if (result.error == 0) result.error = OpenCapturePipe(err);
  if (result.error != 0) {
    result.outcome = LookupOutcome::kNoPipe;
    return result;
  }
  // Stopped and reaped on every path: below, or, should anything throw, as
  // it is destroyed (after the relay, before the pipes).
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

  result.outcome = CaptureStarted(child, out.read_end, relay, log, bounds, answer_by, result);
  if (result.outcome != LookupOutcome::kDone) {
    child.Stop(budget_end);
  } else if (int error = child.Reap()) {
    result.outcome = LookupOutcome::kCannotWait;
    result.error = error;
  } else if (child.ExitStatus().by_signal) {
    // Whatever it wrote, a lookup that was killed did not finish its answer.
    result.outcome = LookupOutcome::kKilledBySignal;
    result.signal_number = child.ExitStatus().code;
  } else if (child.ExitStatus().code != 0 && result.output_bytes == 0) {
    // A lookup that says nothing and fails (stat that cannot stat the
    // console) did not find out: no answer, not an empty one. One that
    // wrote something still gives its text.
    result.outcome = LookupOutcome::kFailedByStatus;
    result.exit_status = child.ExitStatus().code;
  }
  if (result.outcome != LookupOutcome::kDone) result.text.clear();
  return result;
}

OptionalText SpawningCommandRunner::GetOutputForExecution(const Command& command) {
  // Anything thrown on the way (memory running out, say) is a failed lookup
  // like any other; the child was stopped and reaped while it unwound.
  LookupResult thrown;
  thrown.outcome = LookupOutcome::kThrown;
  try {
    LookupResult result = RunLookup(command, log_, bounds_);
    if (result.outcome == LookupOutcome::kDone) return std::move(result.text);
    LogFailureNoMatterWhat(result, command, bounds_, log_);
  } catch (const std::exception& e) {
    thrown.thrown = e.what();
    LogFailureNoMatterWhat(thrown, command, bounds_, log_);
  } catch (...) {
    thrown.thrown = kUnknownException;
    LogFailureNoMatterWhat(thrown, command, bounds_, log_);
  }
  return std::nullopt;
}

}  // namespace cuc
