// The tool's diagnostic log: each entry goes to standard error with a time
// and process prefix, and to the system log.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "bounds.h"
#include "platform.h"
#include "syslog_client.h"

namespace cuc {

// How long an entry may wait for its reader: `write` at most, and
// `stalled_try` once the reader counts as stalled. The tool's are the
// defaults; tests pass their own, as they do a lookup's CaptureBounds.
struct LogBounds {
  std::chrono::milliseconds write = kLogWriteTimeout;
  std::chrono::milliseconds stalled_try = kStalledLogTry;
};

class SystemLogger : public Logger {
 public:
  // Entries go to `fd` and, when `syslog` is given, to the system log too.
  // Logging never fails the tool: write errors are dropped.
  explicit SystemLogger(int fd = STDERR_FILENO, SyslogClient* syslog = nullptr, LogBounds bounds = {})
      : fd_(fd), syslog_(syslog), bounds_(bounds) {}

  // "YYYY-MM-DD HH:MM:SS.mmm console-user-check[PID:TID] " in local time,
  // the message, and a line end unless it has one: one write(2) for an entry
  // of up to PIPE_BUF bytes, pieces of PIPE_BUF for a longer one. No entry
  // waits longer than the bound's `write` (or past the cap) for `fd` to take
  // it; once one could not be written in time, `fd` counts as stalled and
  // later entries are each given its `stalled_try`, until one goes through
  // again. Every entry or passed-on piece that did not reach `fd` whole is
  // counted, and the next entry is preceded, in the same write, by the gap
  // note (kMsgEntriesNotWritten) on a line of its own: the trail is whole
  // or says it is not.
  // The system log copy goes whatever `fd` does, under the same rules of its
  // own, its gap note in the same datagram as the next copy.
  void Write(const std::string& message) override;

  // As Write, but the entry is made in a fixed buffer (the message cut to
  // kFixedEntryTextCapacity bytes) and nothing is allocated.
  void WriteFixed(std::string_view message) noexcept override;

  // To `fd` alone, under the same bound.
  void PassThrough(std::string_view bytes) override;

  void CapWaits(std::chrono::steady_clock::time_point latest) override { cap_ = latest; }

 private:
  // Calls `send` with the deadline of the next write to a reader whose
  // state is `stalled` (kStalledLogTry once stalled, else the bound; never
  // past the cap), and
  // updates that state with whether it was done in time.
  template <typename Send>
  bool Bounded(bool& stalled, Send send) const;
  // Writes `bytes` to `fd`, of which the first `note` are the gap note,
  // and counts what did not go through whole.
  void WriteCounted(std::string_view bytes, std::size_t note);
  // The gap note for `fd` into `out` (nothing when there is no gap);
  // returns its length.
  std::size_t FormatGapNote(char* out, std::size_t size) const;
  void SendCopy(std::string_view message) noexcept;

  int fd_;
  SyslogClient* syslog_;
  LogBounds bounds_;
  bool stalled_ = false;
  bool syslog_stalled_ = false;
  // Entries and pieces that did not reach `fd` whole since one last did,
  // and whether `fd` was left in the middle of a line.
  unsigned long lost_ = 0;
  bool mid_line_ = false;
  unsigned long syslog_lost_ = 0;
  std::chrono::steady_clock::time_point cap_ = std::chrono::steady_clock::time_point::max();
};

// Writes "<prefix>message" to `fd` as SystemLogger does, but with no
// allocation and no system log copy: for when memory has run out.
void WriteEntryWithoutAllocating(int fd, std::string_view message);

}  // namespace cuc
