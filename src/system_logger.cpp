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

// kMsgEntriesNotWritten with `lost` for its count, into `out`; returns its
// length (0 if it does not fit).
std::size_t FormatGapText(char* out, std::size_t size, unsigned long lost) {
  constexpr std::size_t at = kMsgEntriesNotWritten.find("%@");
  static_assert(at != std::string_view::npos, "the gap note takes its count");
  constexpr std::string_view before = kMsgEntriesNotWritten.substr(0, at);
  constexpr std::string_view after = kMsgEntriesNotWritten.substr(at + 2);
  const int n = std::snprintf(out, size, "%.*s%lu%.*s", static_cast<int>(before.size()), before.data(), lost,
                              static_cast<int>(after.size()), after.data());
  return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}

// The whole entry for `message` in `out`, the message cut to what fits;
// returns its length.
std::size_t FormatFixedEntry(char* out, std::size_t size, std::string_view message) {
  std::size_t length = FormatEntryPrefix(out, size);
  const std::size_t text = std::min(message.size(), size - length - 1);
  std::copy(message.data(), message.data() + text, out + length);
  length += text;
  if (NeedsLineEnd(message.substr(0, text))) out[length++] = '\n';
  return length;
}

}  // namespace

std::size_t SystemLogger::FormatGapNote(char* out, std::size_t size) const {
  if (lost_ == 0 || size == 0) return 0;
  std::size_t length = 0;
  // A piece cut short left its line open: the note starts a line of its own.
  if (mid_line_) out[length++] = '\n';
  length += FormatEntryPrefix(out + length, size - length);
  const std::size_t text = FormatGapText(out + length, size - length, lost_);
  return text == 0 ? 0 : length + text;
}

void SystemLogger::Write(const std::string& message) {
  char note[kGapNoteCapacity];
  const std::size_t note_length = FormatGapNote(note, sizeof note);
  char prefix[kEntryPrefixCapacity];
  std::string entry(note, note_length);
  entry.append(prefix, FormatEntryPrefix(prefix, sizeof prefix));
  entry.append(message);
  if (NeedsLineEnd(message)) entry.push_back('\n');
  WriteCounted(entry, note_length);
  SendCopy(message);
}

void SystemLogger::WriteFixed(std::string_view message) noexcept {
  char entry[kGapNoteCapacity + kEntryPrefixCapacity + kFixedEntryTextCapacity];
  const std::size_t note_length = FormatGapNote(entry, kGapNoteCapacity);
  const std::size_t length =
      note_length + FormatFixedEntry(entry + note_length, kEntryPrefixCapacity + kFixedEntryTextCapacity, message);
  WriteCounted({entry, length}, note_length);
  SendCopy(message.substr(0, kFixedEntryTextCapacity));
}

void SystemLogger::PassThrough(std::string_view bytes) { WriteCounted(bytes, 0); }

void SystemLogger::SendCopy(std::string_view message) noexcept {
  if (syslog_ == nullptr) return;
  char note[kGapNoteTextCapacity];
  const std::size_t note_length = syslog_lost_ == 0 ? 0 : FormatGapText(note, sizeof note, syslog_lost_);
  const bool sent = Bounded(syslog_stalled_, [&](auto deadline) {
    return syslog_->Send({note, note_length}, message, deadline);
  });
  syslog_lost_ = sent ? 0 : syslog_lost_ + 1;
}

template <typename Send>
bool SystemLogger::Bounded(bool& stalled, Send send) const {
  const auto now = MonotonicClock::Earliest();
  const auto bound = now + bounds_.write;
  // A reader that stopped draining costs the tool one bounded wait, not one
  // per entry; once it takes an entry again, it is waited for again. Time
  // cut short by a lookup's budget says nothing of the reader.
  const auto wait_until = stalled ? now + bounds_.stalled_try : bound;
  const bool capped = cap_ < wait_until;
  const bool done = send(std::min(wait_until, cap_));
  if (done || stalled || !capped) stalled = !done;
  return done;
}

void SystemLogger::WriteCounted(std::string_view bytes, std::size_t note) {
  std::size_t written = 0;
  const bool whole = Bounded(stalled_, [&](auto deadline) {
    return WriteWithin(fd_, bytes.data(), bytes.size(), deadline, &written);
  });
  if (written > 0) mid_line_ = bytes[written - 1] != '\n';
  if (whole) {
    lost_ = 0;
  } else {
    // A note that went through told of the gap before this one.
    lost_ = note > 0 && written >= note ? 1 : lost_ + 1;
  }
}

void WriteEntryWithoutAllocating(int fd, std::string_view message) { SystemLogger(fd).WriteFixed(message); }

}  // namespace cuc
