#include "process_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "bounds.h"
#include "console_user_check.h"
#include "eintr.h"
#include "monotonic_clock.h"
#include "paths.h"
#include "signal_handling.h"
#include "syslog_client.h"
#include "system_logger.h"

namespace cuc {

namespace {

// Open only when fcntl says so; an error other than EBADF (a filter that
// refuses the call) leaves it unknown, and the hold below finds out.
bool KnownOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Something that takes no data and gives none: /dev/null where it can be
// opened; else the root folder, read-only (reads and writes fail at once);
// else the read end of a pipe whose write end is closed. -1 for none.
int OpenSomethingInert() {
  int opened = RetryOnEintr([] { return open(kDevNullPath.data(), O_RDWR); });
  if (opened < 0) opened = RetryOnEintr([] { return open(kRootPath.data(), O_RDONLY); });
  if (opened >= 0) return opened;
  int ends[2];
  if (pipe(ends) != 0) return -1;
  (void)close(ends[1]);
  return ends[0];
}

// Puts something inert on `fd` unless it is open, so that no socket or pipe
// of the tool's can take the number. The lower numbers are held already, so
// a new descriptor takes `fd` exactly when it was free; one above it shows
// it was open after all. Only a descriptor known to be closed is replaced
// with dup2: one not known either way is never overwritten.
bool HoldUnlessOpen(int fd) {
  if (KnownOpen(fd)) return true;
  const bool known_closed = errno == EBADF;
  const int opened = OpenSomethingInert();
  if (opened < 0) return false;
  if (opened == fd) return true;  // the lowest free descriptor: the usual case
  if (opened > fd || !known_closed) {
    (void)close(opened);
    return opened > fd;
  }
  const int rc = RetryOnEintr([&] { return dup2(opened, fd); });
  (void)close(opened);
  return rc == fd;
}

// What a TZ value names as a file, given where the C library looks for a
// zone name that is not a path.
bool NamesSomethingButARegularFile(const std::string& path) {
  struct stat st {};
  // stat, not open: it never waits for a FIFO's writer.
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// The C library opens the file TZ names to stamp each entry with the local
// time; a FIFO or a device there would hang the tool before its first entry.
// Such a TZ is dropped, so the system's own zone is used.
bool KeepTimeZoneFromBlocking() {
  const char* tz = getenv("TZ");
  if (tz == nullptr) return true;
  std::string name = tz[0] == ':' ? tz + 1 : tz;
  if (name.empty()) return true;
  bool unusable = false;
  if (name[0] == '/') {
    unusable = NamesSomethingButARegularFile(name);
  } else {
    if (const char* tzdir = getenv("TZDIR")) unusable = NamesSomethingButARegularFile(std::string(tzdir) + "/" + name);
    for (const std::string_view dir : kZoneInfoDirectories) {
      unusable = unusable || NamesSomethingButARegularFile(std::string(dir) + "/" + name);
    }
  }
  return !unusable || unsetenv("TZ") == 0;
}

// The C library reads the zone file at the first stamp it makes; a file
// whose read never returns (its server stopped answering) would hold the
// tool before its first entry. Read here, under the interval timer: cut
// short, TZ is dropped and the system's own zone is read instead. A read
// the kernel lets no signal end is beyond any bound of the tool's.
bool ReadTimeZoneWithinBound() {
  if (getenv("TZ") == nullptr) return true;
  {
    const WaitInterrupt interrupt(MonotonicClock::now() + kZoneReadTimeout);
    if (interrupt.Armed()) {
      tzset();
      if (!interrupt.Fired()) return true;
    }
  }
  // Unbounded or cut short: the zone the system itself is set to.
  (void)unsetenv("TZ");
  tzset();
  return false;
}

// Where the runtime gives up (no memory even for an exception), the tool
// still answers as on any failure, and leaves nothing of a lookup behind.
[[noreturn]] void OnTerminate() {
  KillRunningLookupGroup();
  // A log of its own, which allocates nothing, so the system log has the
  // last words too.
  SyslogClient syslog;
  SystemLogger log(STDERR_FILENO, &syslog);
  _exit(AnswerCannotGoOn(log));
}

}  // namespace

bool PrepareProcessState() {
  std::set_terminate(OnTerminate);
  WaitInterrupt::NoteCallersTimer();
  bool ok = PrepareSignals() == 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ok = HoldUnlessOpen(fd) && ok;
  try {
    ok = KeepTimeZoneFromBlocking() && ok;
    ok = ReadTimeZoneWithinBound() && ok;
  } catch (...) {
    ok = false;  // out of memory already: the stamp is the least of it
  }
  return ok;
}

}  // namespace cuc
