// The tool's diagnostic log: each entry goes to standard error with a time
// and process prefix, and to the system log.
#pragma once

#include <string>

#include "platform.h"

namespace cuc {

// "YYYY-MM-DD HH:MM:SS.mmm console-user-check[PID:TID] ", in local time.
std::string LogEntryPrefix();

class SystemLogger : public Logger {
 public:
  // Entries go to `fd` (standard error by default) and, if `use_syslog`,
  // to syslog(3). Logging never fails the tool: write errors are dropped.
  explicit SystemLogger(int fd = 2, bool use_syslog = true);
  ~SystemLogger() override;
  SystemLogger(const SystemLogger&) = delete;
  SystemLogger& operator=(const SystemLogger&) = delete;

  void Write(const std::string& message) override;

 private:
  int fd_;
  bool use_syslog_;
};

}  // namespace cuc
