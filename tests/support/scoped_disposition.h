// A signal's disposition set for the length of a test's scope.
#pragma once

#include <errno.h>
#include <signal.h>

namespace cuc::testing {

// Puts `handler` in place for `signal_number` while it lives (no flags, an
// empty handler mask), and the disposition before back when it ends.
class ScopedDisposition {
 public:
  ScopedDisposition(int signal_number, void (*handler)(int)) : signal_number_(signal_number) {
    struct sigaction action {};
    action.sa_handler = handler;
    if (sigemptyset(&action.sa_mask) != 0 || sigaction(signal_number, &action, &previous_) != 0) error_ = errno;
  }
  ~ScopedDisposition() {
    if (error_ == 0) (void)sigaction(signal_number_, &previous_, nullptr);
  }
  ScopedDisposition(const ScopedDisposition&) = delete;
  ScopedDisposition& operator=(const ScopedDisposition&) = delete;
  // 0, or the errno value of the failure to put it in place.
  int Error() const { return error_; }

 private:
  int signal_number_;
  struct sigaction previous_ {};
  int error_ = 0;
};

}  // namespace cuc::testing
