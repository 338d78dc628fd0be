#include "system_logger.h"

#include <errno.h>
#include <pthread.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "fixed_data.h"

namespace cuc {

namespace {

// Must outlive every syslog(3) call: openlog keeps the pointer.
const std::string& SyslogIdent() {
  static const std::string ident(kProgramName);
  return ident;
}

unsigned long long CurrentThreadId() {
#if defined(__APPLE__)
  std::uint64_t id = 0;
  if (pthread_threadid_np(nullptr, &id) == 0) return id;
  return 0;
#elif defined(__linux__)
  return static_cast<unsigned long long>(syscall(SYS_gettid));
#else
  return static_cast<unsigned long long>(getpid());
#endif
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or broken log must not stop the check
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string LogEntryPrefix() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) now = {};
  tm local{};
  char when[32] = "0000-00-00 00:00:00";
  if (localtime_r(&now.tv_sec, &local) != nullptr) {
    if (strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0) when[0] = '\0';
  }
  char prefix[128];
  const int n = std::snprintf(prefix, sizeof prefix, "%s.%03ld %.*s[%ld:%llu] ", when,
                              now.tv_nsec / 1000000, static_cast<int>(kProgramName.size()),
                              kProgramName.data(), static_cast<long>(getpid()), CurrentThreadId());
  if (n <= 0) return std::string();
  return std::string(prefix, std::min(static_cast<std::size_t>(n), sizeof prefix - 1));
}

SystemLogger::SystemLogger(int fd, bool use_syslog) : fd_(fd), use_syslog_(use_syslog) {
  if (use_syslog_) openlog(SyslogIdent().c_str(), LOG_PID, LOG_USER);
}

SystemLogger::~SystemLogger() {
  if (use_syslog_) closelog();
}

void SystemLogger::Write(const std::string& message) {
  const bool has_line_end = !message.empty() && message.back() == '\n';
  std::string entry = LogEntryPrefix();
  entry.append(message);
  if (!has_line_end) entry.push_back('\n');
  WriteAll(fd_, entry);  // one write per entry, so concurrent writers do not interleave

  if (use_syslog_) {
    const std::size_t length = message.size() - (has_line_end ? 1 : 0);
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(length), message.c_str());
  }
}

}  // namespace cuc
