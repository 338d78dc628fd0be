// The built binary in hostile surroundings, and in combinations of them: a
// deleted working folder, an exec held for permission, pid 1 of a
// namespace, a tostop terminal, a TZ that blocks, a killed lookup, stop
// signals the caller blocked, no /dev/null.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "bounds.h"
#include "eintr.h"
#include "end_to_end_fixture.h"

namespace cuc::e2e {
namespace {

// What the system log received, without the datagram header.
std::vector<std::string> SyslogMessages(const ToolRun& run) {
  std::vector<std::string> messages;
  for (const std::string& datagram : run.syslog) {
    const std::size_t colon = datagram.find("]: ");
    messages.push_back(colon == std::string::npos ? "unexpected: " + datagram : datagram.substr(colon + 3));
  }
  return messages;
}

// Waits up to `patience` for the test's child `pid`; kills it (and
// `also_kill`) past that. The exit code as ExitCode gives it, or -1 after a kill.
int WaitWithin(pid_t pid, std::chrono::milliseconds patience, pid_t also_kill = -1) {
  int status = 0;
  for (auto waited = 0ms; waited < patience; waited += 10ms) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  if (also_kill > 0) kill(also_kill, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Process state letter ('T' when stopped), or '?'.
char ProcessState(pid_t pid) {
  const auto stat = ReadProcStat(pid);
  return stat ? stat->state : '?';
}

// A pseudo-terminal: the test keeps the master, the run gets the other end.
struct Terminal {
  int master = -1;
  int other_end = -1;
  bool Open() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    other_end = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return other_end >= 0;
  }
  // What the screen shows until every holder has closed its end, or `patience` ran out.
  std::string ReadScreen(std::chrono::milliseconds patience) const {
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{master, POLLIN, 0};
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return screen;
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return screen;  // EIO: no one holds the other end any more
      screen.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ~Terminal() {
    if (other_end >= 0) close(other_end);
    if (master >= 0) close(master);
  }
};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class HostileTest : public EndToEndTest {
 protected:
  std::chrono::seconds Patience() const { return UnderValgrind() ? 40s : 15s; }

  // Starts `s` on the terminal as its controlling one; the test keeps only the master.
  static Started StartOnTerminal(Terminal& terminal, Scenario s) {
    s.terminal_fd = terminal.other_end;
    const Started started = Start(s);
    close(terminal.other_end);
    terminal.other_end = -1;
    return started;
  }
};

TEST_F(HostileTest, RemovedFolderAndABrokenStandardErrorStillAnswer) {
  // The lookup's shell warns about a folder that is gone; had that warning
  // gone straight to a broken or full standard error, it would kill or stop
  // the shell before stat runs, and its empty output would read as nobody.
  struct Case {
    const char* why;
    Scenario scenario;
    bool full_pipe = false;
  };
  Scenario broken;
  broken.standard_error = StandardError::ReaderGone();
  Scenario size_limited;
  size_limited.standard_error = StandardError::FullFile();
  Scenario full;
  Scenario healthy;
  for (Case c : {Case{"reader gone", broken}, Case{"a file at its size limit", size_limited},
                 Case{"a full pipe whose reader stopped", full, true}, Case{"a standard error that works", healthy}}) {
    // valgrind's own start-up script is a shell too: it warns about the
    // folder on the same standard error, and dies of it or waits there.
    const bool healthy_log = !c.full_pipe && c.scenario.standard_error.kind == StandardError::Kind::kLogPipe;
    if (UnderValgrind() && !healthy_log) continue;
    int full_pipe[2] = {-1, -1};
    if (c.full_pipe) {
      ASSERT_GT(MakeFullPipe(full_pipe), 0u);
      c.scenario.standard_error = StandardError::On(full_pipe[1]);
    }
    c.scenario.folder_removed = true;
    c.scenario.syslog = true;
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = FinishWithin(Start(c.scenario), Patience());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (c.full_pipe) {
      close(full_pipe[0]);
      close(full_pipe[1]);
    }
    EXPECT_EQ(run.exit_code, 0) << c.why;
    EXPECT_EQ(SyslogMessages(run), (std::vector<std::string>{kBegin, kFinding, kTestUserInfo, kYes})) << c.why;
    // One bounded wait for the stalled standard error, then none.
    EXPECT_LT(elapsed, UnderValgrind() ? 20s : 6s) << c.why;
  }
}

// An exec of the test's copy of the shell, held for permission until the
// test answers, as an endpoint-security agent's exec check or a hung network
// file system holds it.
class HeldExec {
 public:
  explicit HeldExec(const std::filesystem::path& copy) {
    std::error_code error;
    const auto shell = std::filesystem::canonical("/bin/sh", error);
    if (error || !std::filesystem::copy_file(shell, copy, std::filesystem::copy_options::overwrite_existing, error)) {
      why_not_ = "cannot copy the shell";
      return;
    }
    chmod(copy.c_str(), 0755);
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      why_not_ = std::string("fanotify_init: ") + strerror(errno);
      return;
    }
    if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, copy.c_str()) != 0) {
      why_not_ = std::string("no exec permission events here: ") + strerror(errno);
    }
  }
  ~HeldExec() {
    if (fd_ >= 0) close(fd_);  // lets whatever is still held go
  }
  const std::string& WhyNot() const { return why_not_; }

  // The pid of the first process whose exec is held, once there is one (or 0).
  pid_t WaitForHeld(std::chrono::milliseconds patience) const {
    pollfd readable{fd_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(patience.count())) <= 0) return 0;
    fanotify_event_metadata event{};
    if (read(fd_, &event, sizeof event) < static_cast<ssize_t>(sizeof event)) return 0;
    if (event.fd >= 0) close(event.fd);
    return event.pid;
  }

 private:
  int fd_ = -1;
  std::string why_not_;
};

TEST_F(HostileTest, HeldExecDoesNotHoldBackATerminationSignal) {
  HeldExec held(dir_ / "held-sh");
  if (!held.WhyNot().empty()) GTEST_SKIP() << held.WhyNot();
  Scenario s;
  s.shell = (dir_ / "held-sh").string();
  const auto start = std::chrono::steady_clock::now();
  const Started started = Start(s);
  ASSERT_GT(started.pid, 0);
  const pid_t lookup = held.WaitForHeld(Patience());
  ASSERT_GT(lookup, 0) << "the console lookup's exec was never held";
  std::this_thread::sleep_until(start + 2s);
  ASSERT_EQ(kill(started.pid, SIGTERM), 0);
  const ToolRun run = FinishWithin(started, Patience());
  EXPECT_EQ(run.exit_code, 128 + SIGTERM) << "a SIGTERM during a held exec was not acted on";
  EXPECT_LT(std::chrono::steady_clock::now() - start, UnderValgrind() ? 20s : 6s);
  EXPECT_TRUE(EndsWithin(lookup, 2s)) << "the held lookup outlived the tool";
}

TEST_F(HostileTest, AsPidOneATerminationSignalStillEndsTheToolWithItsStatus) {
  // The kernel discards a default-action signal that pid 1 of a namespace
  // sends itself: re-raising alone would let the tool go on, and read the
  // lookup it just killed as an empty answer.
  if (UnderValgrind()) GTEST_SKIP() << "valgrind, as pid 1 of a namespace, ends with a status of its own";
  for (const int signal_number : {SIGTERM, SIGINT}) {
    std::string pid_file;
    Scenario s = HungLookup(&pid_file);
    s.starter = Starter::kPidNamespace;
    const Started started = Start(s);
    ASSERT_GT(started.tool_pid, 0) << strsignal(signal_number);
    ASSERT_GT(WaitForPid(pid_file), 0) << strsignal(signal_number) << ": the lookup never started";
    ASSERT_EQ(kill(started.tool_pid, signal_number), 0);
    const ToolRun run = FinishWithin(started, Patience());
    EXPECT_EQ(run.exit_code, 128 + signal_number) << strsignal(signal_number);
    EXPECT_FALSE(Contains(run.log, kNo)) << strsignal(signal_number) << ": went on to answer";
  }
}

TEST_F(HostileTest, TimeZoneThatWouldBlockIsIgnoredAndAFileIsUsed) {
  const std::string fifo = NewPath("tz-fifo-");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& tz : {fifo, ":" + fifo}) {
    Scenario s;
    s.extra_env = {"TZ=" + tz};
    const ToolRun run = FinishWithin(Start(s), Patience());
    EXPECT_EQ(run.exit_code, 0) << "TZ=" << tz;
    EXPECT_EQ(run.log, (std::vector<std::string>{kBegin, kFinding, kTestUserInfo, kYes})) << "TZ=" << tz;
  }

  // Kathmandu is 5:45 ahead of UTC: no other zone's stamps fall in its minutes.
  const std::string zone = "/usr/share/zoneinfo/Asia/Kathmandu";
  if (access(zone.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << zone << " to check that a zone file is used";
  const char* saved = getenv("TZ");
  const std::string before_tz = saved != nullptr ? saved : "";
  setenv("TZ", zone.c_str(), 1);
  tzset();
  const std::string before = LocalTimeNow();
  Scenario s;
  s.extra_env = {"TZ=" + zone};
  const ToolRun run = FinishWithin(Start(s), Patience());
  const std::string after = LocalTimeNow();
  if (saved != nullptr) {
    setenv("TZ", before_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_FALSE(run.entries.empty());
  for (const Entry& e : run.entries) {
    EXPECT_GE(e.when, before.substr(0, 19)) << e.message;
    EXPECT_LE(e.when, after) << e.message;
  }
}

// A TZ naming a regular file whose read never returns (tracefs's
// trace_pipe with nothing traced; on a Mac, a file of a server that stopped
// answering): the zone read is cut short at its bound, the system's own
// zone is used, the set-up entry says the start was not as it should be,
// and the check answers.
// trace_pipe takes one reader at a time, in every mount of tracefs: the
// runs of this test (with and without valgrind) take turns by a lock.
TEST_F(HostileTest, TimeZoneFileWhoseReadNeverReturnsCostsOneBound) {
  if (!CanMountTracefs()) GTEST_SKIP() << "cannot mount tracefs in a mount namespace: no file whose read never returns";
  // The kernel hands a signal over as soon as it may; valgrind only at points
  // of its own, so the timer's last tick can reach the tool after the wait
  // it was for has given the caller's disposition back, and end it.
  if (UnderValgrind()) GTEST_SKIP() << "valgrind can hold the zone read's timer signal past the end of its wait";
  const std::string lock_path = (std::filesystem::temp_directory_path() / "cuc-trace-pipe.lock").string();
  const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0) << lock_path << ": " << strerror(errno);
  ASSERT_EQ(RetryOnEintr([&] { return flock(lock, LOCK_EX); }), 0);
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lock};
  Scenario s;
  s.tracefs = true;
  s.extra_env = {"TZ=" + (TracefsPath() / "trace_pipe").string()};
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = FinishWithin(Start(s), Patience());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.log, (std::vector<std::string>{
                         "console-user-check could not put its process in a known state; the check goes on", kBegin,
                         kFinding, kTestUserInfo, kYes}));
  EXPECT_GE(took, kZoneReadTimeout) << "the zone file was never read";
  EXPECT_LT(took, kZoneReadTimeout + (UnderValgrind() ? 20s : 5s)) << "the zone read outlived its bound";
}

TEST_F(HostileTest, LookupKilledBySignalIsAFailureWhateverItWrote) {
  const std::string killed = "Caught exception in ExecutePrcess:namesignal: reason:/bin/sh was killed by signal 9 (" +
                             std::string(strsignal(SIGKILL)) + ")";
  for (const std::string& before_kill : {std::string(), std::string("echo ") + kTestUser + "; "}) {
    Scenario s;
    s.fake_stat = before_kill + "kill -KILL 0";  // the lookup's whole group, its first shell included
    const ToolRun run = FinishWithin(Start(s), Patience());
    EXPECT_EQ(run.exit_code, 49) << before_kill;
    EXPECT_EQ(run.log, (std::vector<std::string>{kBegin, kFinding, killed, "Console User Info UID 0 Console User (null)",
                                                 kNo}))
        << before_kill;
  }
}

TEST_F(HostileTest, StopSignalsTheCallerBlockedStayBlocked) {
  // A background job of a tostop terminal writes there only while SIGTTOU
  // is blocked: unblocked, the tool stops at its first entry.
  {
    Terminal terminal;
    ASSERT_TRUE(terminal.Open());
    Scenario s;
    s.starter = Starter::kBackgroundJob;
    s.blocked_signals = {SIGTTOU};
    const Started started = StartOnTerminal(terminal, s);
    ASSERT_GT(started.tool_pid, 0);
    const std::string screen = terminal.ReadScreen(Patience());
    const int exit_code = WaitWithin(started.pid, 1s, started.tool_pid);
    close(started.log_fd);
    EXPECT_EQ(exit_code, 0) << "the background tool stopped at its first entry";
    EXPECT_NE(screen.find(kTestUserInfo), std::string::npos) << screen;
  }
  // Ctrl-Z with SIGTSTP blocked: a stopped tool would not act on the
  // SIGTERM of the caller's own time limit.
  {
    Terminal terminal;
    ASSERT_TRUE(terminal.Open());
    std::string pid_file;
    Scenario s = HungLookup(&pid_file);
    s.starter = Starter::kForegroundJob;
    s.blocked_signals = {SIGTSTP};
    const Started started = StartOnTerminal(terminal, s);
    ASSERT_GT(started.tool_pid, 0);
    ASSERT_GT(WaitForPid(pid_file), 0) << "the lookup never started";
    ASSERT_EQ(write(terminal.master, "\x1a", 1), 1);
    std::this_thread::sleep_for(UnderValgrind() ? 1s : 300ms);
    EXPECT_NE(ProcessState(started.tool_pid), 'T') << "Ctrl-Z stopped the tool";
    ASSERT_EQ(kill(started.tool_pid, SIGTERM), 0);
    (void)terminal.ReadScreen(Patience());
    const int exit_code = WaitWithin(started.pid, Patience(), started.tool_pid);
    close(started.log_fd);
    EXPECT_EQ(exit_code, 128 + SIGTERM);
  }
}

TEST_F(HostileTest, ClosedStandardErrorWithoutDevNullNeverReachesTheSystemLog) {
  // Had the system log's socket taken descriptor 2, every entry would go
  // there twice, once without its priority header.
  for (const bool all_three : {false, true}) {
    Scenario s;
    if (!all_three) s.standard_error = StandardError::Closed();
    s.close_std_fds = all_three;
    s.no_dev_null = true;
    s.syslog = true;
    const ToolRun run = FinishWithin(Start(s), Patience());
    EXPECT_EQ(run.exit_code, 0) << all_three;
    EXPECT_EQ(SyslogMessages(run), (std::vector<std::string>{kBegin, kFinding, kTestUserInfo, kYes})) << all_three;
    for (const std::string& datagram : run.syslog) EXPECT_EQ(datagram.rfind("<13>", 0), 0u) << datagram;
  }
}

// Standard error a pipe another writer filled, drained again once the UID
// lookup starts: the entries lost before (the console lookup's failure
// among them) are told of in a note with the next entry that goes through,
// so the trail never reads as the whole "nobody" answer.
TEST_F(HostileTest, EntriesLostToAStandardErrorThatDrainsAgainAreToldOf) {
  int full[2];
  ASSERT_GT(MakeFullPipe(full), 0u);
  Scenario s;
  s.standard_error = StandardError::On(full[1]);
  s.fake_stat = "echo 'stat: cannot stat /dev/console' >&2; exit 1";
  s.before_id = "dd if=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(full[0]) +
                " of=/dev/null bs=4096 count=64 iflag=nonblock 2>/dev/null";
  const Started started = Start(s);
  close(full[1]);
  ToolRun run = FinishWithin(started, Patience());
  ParseEntries(ReadAll(full[0]), run);
  close(full[0]);
  EXPECT_EQ(run.exit_code, 49);
  // Lost: the start, the search, the lookup's own message, its failure entry.
  EXPECT_EQ(run.log, (std::vector<std::string>{expected::GapEntry(4), expected::Info("0", "(null)"), kNo}));
}

TEST_F(HostileTest, LongPasswordEntryStillNamesTheUser) {
  // Longer than the C library's first buffer: the lookup must grow it.
  Scenario s;
  s.identity = Identity::kTestUser;
  s.long_passwd_entry = true;
  const ToolRun run = FinishWithin(Start(s), Patience());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.log, (std::vector<std::string>{kBegin, kTestUserInfo, kYes}));
}

TEST_F(HostileTest, PasswordEntryPastTheBuffersLimitNamesNoOne) {
  // The buffer grows no further than its limit: the entry could not be
  // read, which the trail says, and without a name of its own the tool
  // asks the console.
  Scenario s;
  s.identity = Identity::kTestUser;
  s.passwd_entry_past_limit = true;
  const ToolRun run = FinishWithin(Start(s), Patience());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.log, (std::vector<std::string>{
                         kBegin,
                         expected::FailureEntry("user", "cannot look up the name of user id " +
                                                            std::to_string(kTestUid) + ": Numerical result out of range"),
                         kFinding, kTestUserInfo, kYes}));
}

}  // namespace
}  // namespace cuc::e2e

#else

TEST(HostileTest, NeedsLinuxNamespaces) { GTEST_SKIP() << "mount and pid namespaces are Linux-only"; }

#endif
