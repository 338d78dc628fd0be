// Runs one lookup as a child process and captures its standard output,
// under one time budget and one output cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "bounds.h"
#include "command.h"
#include "platform.h"

namespace cuc {

// How long a lookup may take, all it causes included, and how much it may write.
struct CaptureBounds {
  std::chrono::milliseconds time = kLookupTimeout;
  std::size_t output_bytes = kMaxLookupOutput;
  // Kept back from `time` to stop and reap a lookup that did not finish.
  std::chrono::milliseconds stop_reserve = kReapGrace;
};

// How a lookup ended. Only kDone has an answer.
enum class LookupOutcome {
  kDone,            // output to end of file, and an exit by itself
  kNoPipe,          // its pipes could not be made (error)
  kCannotStart,     // the fork or the exec failed (error)
  kReadFailed,      // reading its output or waiting on it failed (error)
  kCannotWait,      // its exit cannot be waited for (error)
  kTimedOut,        // not started, or not done, by the deadline (started)
  kTooMuchOutput,   // wrote more than the cap
  kKilledBySignal,  // ended by a signal, whatever it wrote (signal_number)
  kFailedByStatus,  // exited with a status other than 0 and wrote nothing (exit_status)
  kThrown,          // something unexpected, such as memory running out, stopped it (thrown)
};

struct LookupResult {
  LookupOutcome outcome = LookupOutcome::kDone;
  int error = 0;            // the errno value, where the outcome has one
  bool started = false;     // whether its exec was done
  int signal_number = 0;    // the signal that ended it
  int exit_status = 0;      // its exit status (kFailedByStatus)
  std::size_t output_bytes = 0;  // bytes read from its standard output
  std::string text;         // the output, decoded as UTF-8 (kDone)
  int malformed_reads = 0;  // pieces dropped as not UTF-8, a log line each
  std::string_view thrown;  // what was thrown (kThrown), while the exception lives
};

// Starts the command with the lookup environment, reads its standard output
// to end of file, decodes it as UTF-8 a full chunk of kReadChunkSize bytes
// at a time (the last as far as the output goes) and
// waits for the child to exit, all within `bounds.time`: what it reads by
// the time less the stop reserve counts, output and an exit already there
// whatever the clock says; the rest of the time is for stopping it. Every
// outcome kills the child's process group, kDone too (what it left running
// goes with it). Its standard error is passed on through `log`, and each
// malformed chunk logged as it is decoded, with no wait of the log's past the
// budget; nothing else is logged. May throw (memory running out); the child
// is stopped and reaped on the way out.
LookupResult RunLookup(const Command& command, Logger& log, CaptureBounds bounds);

// The platform's command runner: each lookup by RunLookup.
class SpawningCommandRunner : public CommandRunner {
 public:
  explicit SpawningCommandRunner(Logger& log, CaptureBounds bounds = {}) : log_(log), bounds_(bounds) {}
  // The output, or, for every other outcome (and anything thrown), one line
  // naming the failure in the log and no text. Never throws.
  OptionalText GetOutputForExecution(const Command& command) override;

 private:
  Logger& log_;
  CaptureBounds bounds_;
};

}  // namespace cuc
