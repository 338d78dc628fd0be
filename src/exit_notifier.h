// A descriptor that becomes readable when a child exits, where the system
// has one (a pidfd); elsewhere there is none, and the child's exit is looked
// for after pauses.
#pragma once

#include <sys/types.h>

#include "unique_fd.h"

namespace cuc {

class ExitNotifier {
 public:
  ExitNotifier() = default;
  // For child `pid`, which must not have been reaped; none where the system
  // has no such descriptor, or cannot make one.
  static ExitNotifier For(pid_t pid);

  bool Available() const { return fd_.IsOpen(); }
  // The descriptor to poll for POLLIN; -1 when there is none.
  int Fd() const { return fd_.Get(); }
  void Close() { fd_.Reset(); }

 private:
  explicit ExitNotifier(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace cuc
