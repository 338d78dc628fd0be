#include "system_logger.h"

#include <pthread.h>
#include <time.h>
#if CUC_HAVE_GETTID
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "eintr.h"
#include "fixed_data.h"

namespace cuc {

namespace {

unsigned long long CurrentThreadId() {
#if CUC_HAVE_PTHREAD_THREADID_NP
  std::uint64_t id = 0;
  if (pthread_threadid_np(nullptr, &id) == 0) return id;
  return 0;
#elif CUC_HAVE_GETTID
  return static_cast<unsigned long long>(syscall(SYS_gettid));
#else
  // One thread: the process id names it as well as anything.
  return static_cast<unsigned long long>(getpid());
#endif
}

std::string EntryPrefix() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) now = {};
  tm local{};
  char when[32] = "0000-00-00 00:00:00";
  if (localtime_r(&now.tv_sec, &local) != nullptr) {
    if (strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0) when[0] = '\0';
  }
  char prefix[128];
  const int n = std::snprintf(prefix, sizeof prefix, "%s.%03ld %.*s[%ld:%llu] ", when, now.tv_nsec / 1000000,
                              static_cast<int>(kProgramName.size()), kProgramName.data(),
                              static_cast<long>(getpid()), CurrentThreadId());
  if (n <= 0) return std::string();
  return std::string(prefix, std::min(static_cast<std::size_t>(n), sizeof prefix - 1));
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = RetryOnEintr([&] { return write(fd, text.data() + done, text.size() - done); });
    if (n <= 0) return;  // a closed, broken or full log must not stop the check
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void SystemLogger::Write(const std::string& message) {
  std::string entry = EntryPrefix();
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry.push_back('\n');
  WriteAll(fd_, entry);  // one write per entry, so concurrent writers do not interleave
  if (syslog_ != nullptr) syslog_->Send(message);
}

}  // namespace cuc
