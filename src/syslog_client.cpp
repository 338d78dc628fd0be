#include "syslog_client.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bounds.h"
#include "log_texts.h"
#include "send_flags.h"
#include "signal_handling.h"

namespace cuc {

namespace {

std::string_view WithoutLineEnd(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

#if CUC_OWN_SYSLOG_CLIENT

// user.notice, as syslog(3) would send it.
constexpr int kPriority = LOG_USER | LOG_NOTICE;

UniqueFd OpenDatagramSocket() {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  return UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
#else
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM, 0));
  if (fd.IsOpen() && (fcntl(fd.Get(), F_SETFD, FD_CLOEXEC) != 0 || SetNonBlocking(fd.Get()) != 0)) fd.Reset();
  return fd;
#endif
}

// The datagram's head into `out`; returns its length (0 if it does not fit).
std::size_t FormatHead(char* out, std::size_t size) {
  const time_t now = time(nullptr);
  tm local{};
  char when[kSyslogStampCapacity] = "Jan  1 00:00:00";
  if (localtime_r(&now, &local) != nullptr) (void)strftime(when, sizeof when, "%b %e %H:%M:%S", &local);
  const int n = std::snprintf(out, size, "<%d>%s %.*s[%ld]: ", kPriority, when,
                              static_cast<int>(kProgramName.size()), kProgramName.data(), static_cast<long>(getpid()));
  return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}

#endif

}  // namespace

#if CUC_OWN_SYSLOG_CLIENT

SyslogClient::SyslogClient(std::string_view socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

  socket_ = OpenDatagramSocket();
  // A datagram connect does not wait; a stream-only or missing logger fails it.
  if (socket_.IsOpen() && connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    socket_.Reset();
  }
}

SyslogClient::~SyslogClient() = default;

bool SyslogClient::Send(std::string_view note, std::string_view message, std::chrono::steady_clock::time_point) noexcept {
  if (!socket_.IsOpen()) return true;
  const std::string_view text = WithoutLineEnd(message);
  // Head, note and message as one datagram from their own buffers: nothing
  // is allocated.
  char head[kSyslogHeadCapacity];
  iovec parts[] = {{head, FormatHead(head, sizeof head)},
                   {const_cast<char*>(note.data()), note.size()},
                   {const_cast<char*>(text.data()), text.size()}};
  msghdr datagram{};
  datagram.msg_iov = parts;
  datagram.msg_iovlen = std::size(parts);
  // Full, gone or refusing: this copy is dropped, the entry on standard error stays.
  return sendmsg(socket_.Get(), &datagram, MSG_DONTWAIT | kNoSignal) >= 0;
}

#else

// openlog keeps the pointer: the name's literal lives as long as the
// process, and nothing is allocated for it.
SyslogClient::SyslogClient(std::string_view) { openlog(kProgramName.data(), LOG_PID, LOG_USER); }

SyslogClient::~SyslogClient() { closelog(); }

bool SyslogClient::Send(std::string_view note, std::string_view message,
                        std::chrono::steady_clock::time_point deadline) noexcept {
  const std::string_view text = WithoutLineEnd(message);
  // syslog(3) may send on a blocking socket (glibc does, to a logger that
  // stopped reading): the call is interrupted at the deadline, and the C
  // library drops the entry.
  const WaitInterrupt interrupt(deadline);
  if (!interrupt.Armed()) return false;
  syslog(LOG_NOTICE, "%.*s%.*s", static_cast<int>(note.size()), note.data(), static_cast<int>(text.size()),
         text.data());
  // Back before the timer went off: nothing cut it short.
  return !interrupt.Fired();
}

#endif

}  // namespace cuc
