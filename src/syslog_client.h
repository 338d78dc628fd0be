// The system log copy of each log entry.
#pragma once

#include <string_view>

#include "lookup_commands.h"
#include "unique_fd.h"

namespace cuc {

// Sends entries to the system log without ever waiting for it: a logger that
// is absent, stalled or refusing costs the copy, never the answer. Where the
// tool talks to the logger itself, each entry is one datagram to
// `socket_path`, in the traditional form
// "<13>Mmm dd hh:mm:ss console-user-check[PID]: message"; elsewhere it goes
// through syslog(3) (on macOS, to the unified log) and the path is not used.
class SyslogClient {
 public:
  explicit SyslogClient(std::string_view socket_path = kSyslogSocketPath);
  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  // One entry; a line end at the end of `message` is left out.
  void Send(std::string_view message);

 private:
  UniqueFd socket_;  // connected, non-blocking; not open when there is no logger
};

}  // namespace cuc
