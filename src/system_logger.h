// The tool's diagnostic log: each entry goes to standard error with a time
// and process prefix, and to the system log.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform.h"
#include "syslog_client.h"

namespace cuc {

class SystemLogger : public Logger {
 public:
  // Entries go to `fd` and, when `syslog` is given, to the system log too.
  // Logging never fails the tool: write errors are dropped.
  explicit SystemLogger(int fd = STDERR_FILENO, SyslogClient* syslog = nullptr) : fd_(fd), syslog_(syslog) {}

  // "YYYY-MM-DD HH:MM:SS.mmm console-user-check[PID:TID] " in local time,
  // the message, and a line end unless it has one: one write(2) for an entry
  // of up to PIPE_BUF bytes, pieces of PIPE_BUF for a longer one. No entry
  // waits longer than kLogWriteTimeout (or past the cap) for `fd` to take
  // it; once one could not be written in time, `fd` counts as stalled and
  // later entries are each given kStalledLogTry, until one goes through
  // again.
  // The system log copy goes whatever `fd` does, under the same rule of its
  // own.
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
  void Bounded(bool& stalled, Send send) const;
  void WriteBounded(std::string_view bytes);

  int fd_;
  SyslogClient* syslog_;
  bool stalled_ = false;
  bool syslog_stalled_ = false;
  std::chrono::steady_clock::time_point cap_ = std::chrono::steady_clock::time_point::max();
};

// Writes "<prefix>message" to `fd` as SystemLogger does, but with no
// allocation and no system log copy: for when memory has run out.
void WriteEntryWithoutAllocating(int fd, std::string_view message);

}  // namespace cuc
