#include "system_logger.h"

#include <pthread.h>
#include <time.h>
#if CUC_HAVE_GETTID
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "bounded_write.h"
#include "bounds.h"
#include "log_texts.h"
#include "monotonic_clock.h"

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

// The entry prefix into `out`; returns its length (0 if it does not fit).
std::size_t FormatEntryPrefix(char* out, std::size_t size) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) now = {};
  tm local{};
  char when[kStampCapacity] = "0000-00-00 00:00:00";
  if (localtime_r(&now.tv_sec, &local) != nullptr) {
    if (strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0) when[0] = '\0';
  }
  const int n = std::snprintf(out, size, "%s.%03ld %.*s[%ld:%llu] ", when, now.tv_nsec / 1000000,
                              static_cast<int>(kProgramName.size()), kProgramName.data(),
                              static_cast<long>(getpid()), CurrentThreadId());
  return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}

bool NeedsLineEnd(std::string_view message) { return message.empty() || message.back() != '\n'; }

// The whole entry for `message` in `out`, the message cut to what fits;
// returns its length.
template <std::size_t N>
std::size_t FormatFixedEntry(char (&out)[N], std::string_view message) {
  static_assert(N > kEntryPrefixCapacity, "room for the line end beside the prefix");
  std::size_t length = FormatEntryPrefix(out, N);
  const std::size_t text = std::min(message.size(), N - length - 1);
  std::copy(message.data(), message.data() + text, out + length);
  length += text;
  if (NeedsLineEnd(message.substr(0, text))) out[length++] = '\n';
  return length;
}

}  // namespace

void SystemLogger::Write(const std::string& message) {
  char prefix[kEntryPrefixCapacity];
  std::string entry(prefix, FormatEntryPrefix(prefix, sizeof prefix));
  entry.append(message);
  if (NeedsLineEnd(message)) entry.push_back('\n');
  WriteBounded(entry);
  if (syslog_ != nullptr) {
    Bounded(syslog_stalled_, [&](auto deadline) { return syslog_->Send(message, deadline); });
  }
}

void SystemLogger::WriteFixed(std::string_view message) noexcept {
  char entry[kEntryPrefixCapacity + kFixedEntryTextCapacity];
  WriteBounded({entry, FormatFixedEntry(entry, message)});
  if (syslog_ != nullptr) {
    const std::string_view text = message.substr(0, kFixedEntryTextCapacity);
    Bounded(syslog_stalled_, [&](auto deadline) { return syslog_->Send(text, deadline); });
  }
}

void SystemLogger::PassThrough(std::string_view bytes) { WriteBounded(bytes); }

template <typename Send>
void SystemLogger::Bounded(bool& stalled, Send send) const {
  const auto now = MonotonicClock::Earliest();
  const auto bound = now + kLogWriteTimeout;
  // A reader that stopped draining costs the tool one bounded wait, not one
  // per entry; once it takes an entry again, it is waited for again. Time
  // cut short by a lookup's budget says nothing of the reader.
  const auto wait_until = stalled ? now + kStalledLogTry : bound;
  const bool capped = cap_ < wait_until;
  const bool done = send(std::min(wait_until, cap_));
  if (done || stalled || !capped) stalled = !done;
}

void SystemLogger::WriteBounded(std::string_view bytes) {
  Bounded(stalled_, [&](auto deadline) { return WriteWithin(fd_, bytes.data(), bytes.size(), deadline); });
}

void WriteEntryWithoutAllocating(int fd, std::string_view message) { SystemLogger(fd).WriteFixed(message); }

}  // namespace cuc
