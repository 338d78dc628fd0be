// Runs one command as a child process and captures its standard output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "fixed_data.h"
#include "platform.h"

namespace cuc {

// Starts `launch_path` with `arguments`, reads its standard output to end of
// file in reads of at most 1024 bytes, decodes it as UTF-8 and waits for the
// child to exit. Returns the text, empty if the child wrote nothing. On a
// failure to start, read or wait, or when the child has not closed its output
// and exited within `bound` (its process group is then killed), logs one line
// naming the failure and returns nothing. The child's exit status and
// standard error play no part.
OptionalText GetOutputForExecution(const std::string& launch_path,
                                   const std::vector<std::string>& arguments, Logger& log,
                                   std::chrono::milliseconds bound = kLookupTimeout);

// Runs commands through GetOutputForExecution.
class SpawningCommandRunner : public CommandRunner {
 public:
  SpawningCommandRunner(Logger& log, std::chrono::milliseconds bound) : log_(log), bound_(bound) {}
  OptionalText Run(const Command& command) override {
    return GetOutputForExecution(command.launch_path, command.arguments, log_, bound_);
  }

 private:
  Logger& log_;
  std::chrono::milliseconds bound_;
};

}  // namespace cuc
