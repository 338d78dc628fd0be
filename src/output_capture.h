// Runs one command as a child process and captures its standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "bounds.h"
#include "platform.h"

namespace cuc {

// How long a lookup may take and how much it may write.
struct CaptureBounds {
  std::chrono::milliseconds time = kLookupTimeout;
  std::size_t output_bytes = kMaxLookupOutput;
};

// Starts `launch_path` with `arguments` and the lookup environment, reads its
// standard output to end of file in reads of at most 1024 bytes, decodes it
// as UTF-8 and waits for the child to exit. Returns the text, empty if the
// child wrote nothing. On a failure to start, read or wait, when the child
// writes more than `bounds.output_bytes`, or when it has not closed its
// output and exited within `bounds.time` (output and an exit already there
// count, whatever the clock says), its process group is killed, one line
// naming the failure is logged and the result is absent. The child's exit
// status and standard error play no part. Never throws.
OptionalText GetOutputForExecution(const std::string& launch_path, const std::vector<std::string>& arguments,
                                   Logger& log, CaptureBounds bounds = {});

// Runs commands through GetOutputForExecution.
class SpawningCommandRunner : public CommandRunner {
 public:
  SpawningCommandRunner(Logger& log, CaptureBounds bounds) : log_(log), bounds_(bounds) {}
  OptionalText Run(const Command& command) override {
    return GetOutputForExecution(command.launch_path, command.arguments, log_, bounds_);
  }

 private:
  Logger& log_;
  CaptureBounds bounds_;
};

}  // namespace cuc
