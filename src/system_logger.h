// The tool's diagnostic log: each entry goes to standard error with a time
// and process prefix, and to the system log.
#pragma once

#include <unistd.h>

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
  // waits longer than kLogWriteTimeout for `fd` to take it; once one could
  // not be written in time, `fd` counts as stalled and later entries are
  // tried without waiting, until one goes through again. The system log
  // copy goes whatever `fd` does.
  void Write(const std::string& message) override;

  // To `fd` alone, under the same bound.
  void PassThrough(std::string_view bytes) override;

 private:
  void WriteBounded(std::string_view bytes);

  int fd_;
  SyslogClient* syslog_;
  bool stalled_ = false;
};

// Writes "<prefix>message" to `fd` as SystemLogger does, but with no
// allocation and no system log copy: for when memory has run out.
void WriteEntryWithoutAllocating(int fd, std::string_view message);

}  // namespace cuc
