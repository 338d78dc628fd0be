// The system log copy of each log entry.
#pragma once

#include <chrono>
#include <string_view>

#include "paths.h"
#include "unique_fd.h"

namespace cuc {

// Sends entries to the system log: a logger that is absent, stalled or
// refusing costs the copy, never the answer. Where the tool talks to the
// logger itself, each entry is one datagram to `socket_path`, in the
// traditional form "<13>Mmm dd hh:mm:ss console-user-check[PID]: message",
// sent without waiting; elsewhere it goes through syslog(3) (on macOS, to
// the unified log), interrupted at its deadline, and the path is not used.
class SyslogClient {
 public:
  explicit SyslogClient(std::string_view socket_path = kSyslogSocketPath);
  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  // One entry, `note` (the log's gap note, or nothing) then `message`, no
  // later than `deadline`; a line end at the end of `message` is left out.
  // False when it was dropped or may have been cut off by the deadline.
  // Allocates nothing of its own.
  bool Send(std::string_view note, std::string_view message, std::chrono::steady_clock::time_point deadline) noexcept;

 private:
  UniqueFd socket_;  // connected, non-blocking; not open when there is no logger
};

}  // namespace cuc
