// Small fixtures shared by the log and end-to-end tests.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace cuc::testing {

// The local time now, as the log's entry prefix writes it:
// "YYYY-MM-DD HH:MM:SS.mmm" (so that two stamps sort as their times do).
inline std::string LocalTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  char with_ms[48];
  std::snprintf(with_ms, sizeof with_ms, "%s.%03ld", when, now.tv_nsec / 1000000);
  return with_ms;
}

// A pipe already full, its write end blocking again, as a reader that
// stopped reading leaves it. Returns the bytes it holds, or 0 on failure.
inline std::size_t MakeFullPipe(int fds[2]) {
  if (pipe(fds) != 0) return 0;
  (void)fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  (void)fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return 0;
  const std::string filler(PIPE_BUF, 'f');
  std::size_t filled = 0;
  for (ssize_t n; (n = write(fds[1], filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
  if (fcntl(fds[1], F_SETFL, 0) != 0) return 0;
  return filled;
}

}  // namespace cuc::testing
