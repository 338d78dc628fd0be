// Retrying system calls that a signal interrupted.
#pragma once

#include <errno.h>

namespace cuc {

// Calls `call` again for as long as it fails with EINTR; returns its result.
template <typename Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    const auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

}  // namespace cuc
