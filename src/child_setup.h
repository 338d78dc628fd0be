// How a lookup's child is set up between fork and exec.
#pragma once

#include <string>
#include <vector>

#include "command.h"

namespace cuc {

// What execve takes, made before the fork: the command's path and argument
// vector, and the environment, as C arrays valid while the image lives.
class ExecImage {
 public:
  ExecImage(const Command& command, std::vector<std::string> environment);
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;
  const char* Path() const { return strings_.front().c_str(); }
  char* const* Argv() { return argv_.data(); }
  char* const* Envp() { return envp_.data(); }

 private:
  std::vector<std::string> strings_;      // the launch path, then the arguments
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// What the forked child needs; everything is made before the fork, so the
// child allocates nothing.
struct ChildSetup {
  const char* launch_path;  // run as it is, never searched along PATH
  char* const* argv;
  char* const* envp;
  int stdout_fd;            // becomes the child's standard output
  int stderr_fd;            // becomes the child's standard error
  int report_fd;            // close-on-exec: an exec that fails writes its errno here
  unsigned long descriptor_ceiling;  // DescriptorCeiling(), for a sweep one by one
};

// One past the highest descriptor number that may be open: the largest of
// the soft and hard limits on descriptors and the system's own maximum per
// process where it tells one (macOS, the BSDs), capped at
// kDescriptorSweepLimit. A descriptor above it can only be one its holder
// kept while lowering the hard limit too. In the parent, before the fork.
unsigned long DescriptorCeiling();

// In the parent, before the fork: where this build sheds a lookup's
// descriptors before the fork (child_setup.cpp says which), marks every one
// above 2 close-on-exec; elsewhere nothing. Looks at each number below
// `ceiling` where the descriptors cannot be listed.
void PrepareDescriptorsForChild(unsigned long ceiling) noexcept;

// In the forked child: a process group of its own, the two pipes as its
// standard output and error (standard input stays the tool's), `/` as its
// working directory, no other descriptor of the tool's or the caller's, and
// the signals of SetChildSignals; then the exec. On any failure its errno
// goes to `report_fd` and the child ends with 127. Async-signal-safe from
// start to end: the fork copied the calling thread only.
[[noreturn]] void SetUpAndExec(const ChildSetup& setup) noexcept;

}  // namespace cuc
