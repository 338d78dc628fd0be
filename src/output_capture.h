// Runs one lookup as a child process and captures its standard output,
// under one deadline and one output cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "bounds.h"
#include "command.h"
#include "platform.h"

namespace cuc {

// How long a lookup may take and how much it may write.
struct CaptureBounds {
  std::chrono::milliseconds time = kLookupTimeout;
  std::size_t output_bytes = kMaxLookupOutput;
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
};

struct LookupResult {
  LookupOutcome outcome = LookupOutcome::kDone;
  int error = 0;            // the errno value, where the outcome has one
  bool started = false;     // whether its exec was done
  int signal_number = 0;    // the signal that ended it
  std::string text;         // the output, decoded as UTF-8 (kDone)
  int malformed_reads = 0;  // reads dropped as not UTF-8
};

// Starts the command with the lookup environment, reads its standard output
// to end of file in reads of kReadChunkSize bytes, decodes it as UTF-8 and
// waits for the child to exit. Output and an exit already there count,
// whatever the clock says. Every outcome but kDone kills the child's
// process group. Its standard error is passed on through `log`, and each
// malformed read logged as it is read; nothing else is logged. May throw
// (memory running out); the child is stopped and reaped on the way out.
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
