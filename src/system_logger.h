// The tool's diagnostic log: each entry goes to standard error with a time
// and process prefix, and to the system log.
#pragma once

#include <unistd.h>

#include <string>

#include "platform.h"
#include "syslog_client.h"

namespace cuc {

class SystemLogger : public Logger {
 public:
  // Entries go to `fd` and, when `syslog` is given, to the system log too.
  // Logging never fails the tool: write errors are dropped.
  explicit SystemLogger(int fd = STDERR_FILENO, SyslogClient* syslog = nullptr) : fd_(fd), syslog_(syslog) {}

  // One write(2) per entry: "YYYY-MM-DD HH:MM:SS.mmm console-user-check[PID:TID] "
  // in local time, the message, and a line end unless it has one.
  void Write(const std::string& message) override;

 private:
  int fd_;
  SyslogClient* syslog_;
};

}  // namespace cuc
