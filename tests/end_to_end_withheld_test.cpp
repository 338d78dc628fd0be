// The built binary where a lookup fails without an answer, or the system
// withholds what the tool's waits and set-up rely on: a stalled system
// logger, no /proc and no close_range, no thread to be had, a standard
// error that stops taking entries, whatever its kind.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>

#include <atomic>
#include <thread>

#include "bounds.h"
#include "end_to_end_fixture.h"

namespace cuc::e2e {
namespace {

using expected::FailureEntry;
using expected::NoAnswerByStatus;

class SystemTest : public EndToEndTest {
 protected:
  std::chrono::seconds Patience() const { return UnderValgrind() ? 60s : 20s; }
};

// A lookup that fails by its exit status and says nothing on its output has
// not found anything out: the failure is logged, so that a caller can tell
// it from "nobody is here". One that wrote something still gives its text.
TEST_F(SystemTest, LookupThatFailsByItsStatusWithoutOutputIsAFailedLookup) {
  struct Case {
    const char* why;
    std::string fake_stat;
    int exit_code;
    std::vector<std::string> log;
  };
  const std::string cannot_stat = "stat: cannot statx '/dev/console': Permission denied";
  for (const Case& c : {
           Case{"stat cannot stat the console: a failure, and id -u alone",
                "echo \"" + cannot_stat + "\" >&2; exit 1",
                49,
                {kBegin, kFinding, "unexpected: " + cannot_stat, FailureEntry("status", NoAnswerByStatus("/bin/sh", 1)),
                 expected::Info("0", "(null)"), kNo}},
           Case{"a name and a failing status: the name counts", std::string("echo ") + kTestUser + "; exit 3", 0,
                {kBegin, kFinding, kTestUserInfo, kYes}},
           // An empty answer is an answer: id is asked for the empty name, and fails.
           Case{"no output and status 0: an empty name", "exit 0", 49,
                {kBegin, kFinding, "unexpected: /usr/bin/id: '': no such user: No such file or directory",
                 FailureEntry("status", NoAnswerByStatus("/usr/bin/id", 1)), "Console User Info UID (null) Console User ",
                 kNo}},
       }) {
    Scenario s;
    s.fake_stat = c.fake_stat;
    const ToolRun run = FinishWithin(Start(s), Patience());
    EXPECT_EQ(run.exit_code, c.exit_code) << c.why;
    EXPECT_EQ(run.log, c.log) << c.why;
  }
}

// syslog(3) sends on a blocking socket: a logger whose queue is full would
// hold the first entry for good. The tool's own client never waits.
TEST_F(SystemTest, StalledSystemLoggerCostsAtMostOneBoundedWait) {
  Scenario s;
  s.syslog = true;
  s.syslog_full = true;
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = FinishWithin(Start(s), Patience());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_code, 0) << "the tool hung on the system log, or answered wrong";
  EXPECT_EQ(run.log, (std::vector<std::string>{kBegin, kFinding, kTestUserInfo, kYes}));
  // One entry waits out the bound at most; the rest are tried without waiting.
  EXPECT_LT(elapsed, UnderValgrind() ? 20s : 4s);
#if !CUC_OWN_SYSLOG_CLIENT
  // Through syslog(3) the first copy is given its whole bound: a logger is
  // not taken for stalled before it has held up a copy.
  EXPECT_GE(elapsed, kLogWriteTimeout) << "the first copy was not waited for";
#endif
}

// Each row is something the system may lack when the tool sheds the
// descriptors a lookup must not inherit: close_range (a kernel older than
// 5.9, or a filter), /proc (a minimal chroot or container), and with it
// /dev/fd, the listing the portable build uses; and a caller's descriptor
// above the soft limit it then lowered, or both (a listing finds it, a sweep
// one by one does not: design.md). The console lookup says whether it
// holds the caller's descriptor.
TEST_F(SystemTest, DescriptorsAreShedWhateverTheSystemLacks) {
  if (UnderValgrind()) GTEST_SKIP() << "valgrind cannot start without /proc";
#if defined(CUC_BINARY_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtime needs /proc and descriptors of its own";
#endif
  constexpr int kCallers = 15000;
  struct Case {
    const char* why;
    bool no_proc;
    std::vector<RefusedCall> refused;
    rlim_t soft, hard;
    int callers = kCallers;  // the caller's descriptor
  };
  for (const Case& c : {
           Case{"no close_range and no /proc", true, {{SYS_close_range, ENOSYS}}, 0, 0},
           Case{"a caller's descriptor above a soft limit of 64, no /proc", true, {}, 64, 16384},
           Case{"all of it at once", true, {{SYS_close_range, EPERM}}, 64, 16384},
           Case{"a caller's descriptor above the soft limit, /proc there", false, {}, 64, 16384},
           Case{"a caller's descriptor above both limits, lowered, /proc there", false, {}, 64, 64},
           Case{"a caller's descriptor on 3, the first after the standard ones, no /proc", true, {}, 0, 0, 3},
       }) {
    const std::string leak_check = "exec /bin/bash -c 'if : >&" + std::to_string(c.callers) +
                                   "; then echo leaked; else echo " + kTestUser + "; fi' 2>/dev/null";
    Scenario s;
    s.fake_stat = leak_check;
    s.no_proc = c.no_proc;
    s.refused_calls = c.refused;
    s.callers_descriptor = c.callers;
    s.descriptor_soft_limit = c.soft;
    s.descriptor_hard_limit = c.hard;
    const ToolRun run = FinishWithin(Start(s), Patience());
    EXPECT_EQ(run.exit_code, 0) << c.why;
    EXPECT_EQ(run.log, (std::vector<std::string>{kBegin, kFinding, kTestUserInfo, kYes})) << c.why;
  }
}

// A standard error that stops taking entries costs one bounded wait, not a
// hang, whatever kind of descriptor it is, with the system log copy too,
// and where no helper thread can be had (a filter that refuses clone3, as
// glibc's pthread_create uses, while fork still works). The console
// owner's name makes entries of about 2,000 bytes, more than the stalled
// terminal has room for though poll says it takes a write. An eventfd one
// below its maximum takes no write at all: the console lookup writes 8
// bytes to its standard error, which the tool passes on, and a write made
// as if to a file would wait for good.
TEST_F(SystemTest, AStandardErrorThatStopsTakingEntriesCostsOneBoundedWait) {
  enum class Kind { kStalledTerminal, kFullPipe, kAlmostFullEventfd };
  struct Case {
    const char* why;
    Kind kind;
    bool no_thread;
    bool syslog;
  };
  for (const Case& c : {
           Case{"a terminal whose reader stopped, with the system log copy", Kind::kStalledTerminal, false, true},
           Case{"a terminal whose reader stopped, no helper thread", Kind::kStalledTerminal, true, false},
           Case{"a full pipe, no helper thread", Kind::kFullPipe, true, false},
           Case{"an eventfd one below its maximum", Kind::kAlmostFullEventfd, false, false},
       }) {
    int fds[2] = {-1, -1};
    Scenario s;
    if (c.kind == Kind::kAlmostFullEventfd) {
      fds[1] = eventfd(0, EFD_CLOEXEC);
      const std::uint64_t almost_full = 0xfffffffffffffffeULL;
      ASSERT_GE(fds[1], 0) << c.why;
      ASSERT_EQ(write(fds[1], &almost_full, sizeof almost_full), static_cast<ssize_t>(sizeof almost_full)) << c.why;
      s.fake_stat = std::string("printf AAAAAAAA >&2; echo ") + kTestUser;
    } else {
      ASSERT_TRUE(c.kind == Kind::kStalledTerminal ? MakeStalledTerminal(fds) : MakeFullPipe(fds) > 0) << c.why;
      s.fake_stat = "echo " + std::string(2000, 'n');
    }
    s.standard_error = StandardError::On(fds[1]);
    s.syslog = c.syslog;
    if (c.no_thread) s.refused_calls = {{SYS_clone3, EPERM}};
    const auto start = std::chrono::steady_clock::now();
    const Started started = Start(s);
    const ToolRun run = FinishWithin(started, Patience());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (const int fd : {fds[0], fds[1], started.syslog_fd}) {
      if (fd >= 0) close(fd);
    }
    EXPECT_EQ(run.exit_code, 0) << c.why << ": the tool hung on its standard error, or answered wrong";
    EXPECT_LT(elapsed, UnderValgrind() ? 20s : 4s) << c.why;
  }
}

// A terminal that poll calls writable but that takes only part of an
// entry: the write waits, and is cut off at its bound. That costs one
// bound for the whole run: the entries after it are each given 10 ms, not
// a second each. Against the same run on a terminal that takes everything.
TEST_F(SystemTest, AStalledTerminalCostsOneBoundForEveryEntryAfter) {
  if (UnderValgrind()) GTEST_SKIP() << "the margin is a fraction of a second";
  auto run_on = [&](bool stalled) {
    int fds[2] = {-1, -1};
    if (stalled ? !MakeStalledTerminal(fds) : openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) {
      return std::chrono::steady_clock::duration::max();
    }
    Scenario s;
    s.standard_error = StandardError::On(fds[1]);
    // Entries of about 2,000 bytes: more than the stalled terminal has room for.
    s.fake_stat = "echo " + std::string(2000, 'n');
    std::thread drain;
    std::atomic<bool> done{false};
    if (!stalled) {
      drain = std::thread([&] {
        char buffer[4096];
        while (!done.load()) {
          pollfd readable{fds[0], POLLIN, 0};
          if (poll(&readable, 1, 10) > 0 && read(fds[0], buffer, sizeof buffer) <= 0) break;
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = FinishWithin(Start(s), Patience());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    done.store(true);
    if (drain.joinable()) drain.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(run.exit_code, 0) << (stalled ? "stalled" : "drained");
    return elapsed;
  };
  const auto drained = run_on(false);
  const auto stalled = run_on(true);
  ASSERT_NE(drained, std::chrono::steady_clock::duration::max()) << "no terminal";
  ASSERT_NE(stalled, std::chrono::steady_clock::duration::max()) << "no terminal to stall";
  EXPECT_GE(stalled - drained, kLogWriteTimeout - 100ms) << "the first cut-off entry did not wait its bound";
  EXPECT_LT(stalled - drained, 2 * kLogWriteTimeout - 300ms) << "more than one entry waited its whole bound";
}

// Where the start cannot put the process in a known state (here: with one
// descriptor allowed, descriptor 1 cannot be held once 0 is), the tool says
// so first and still runs the check; its own user cannot be looked up (the
// password database cannot be opened), and its lookups, with no descriptor
// left for a pipe, fail, each with its entry.
TEST_F(SystemTest, IncompleteSetUpIsLoggedAndTheCheckStillRuns) {
  if (UnderValgrind()) GTEST_SKIP() << "valgrind needs descriptors of its own";
#if defined(CUC_BINARY_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  Scenario s;
  s.close_stdin = true;
  s.close_stdout = true;
  s.descriptor_soft_limit = 1;
  s.descriptor_hard_limit = 1024;
  const ToolRun run = FinishWithin(Start(s), Patience());
  const std::string too_many = ": Too many open files";
  EXPECT_EQ(run.exit_code, 49);
  EXPECT_EQ(run.log, (std::vector<std::string>{
                         "console-user-check could not put its process in a known state; the check goes on", kBegin,
                         FailureEntry("user", "cannot look up the name of user id 0" + too_many), kFinding,
                         FailureEntry("launch", "cannot create a pipe for /bin/sh" + too_many),
                         FailureEntry("launch", "cannot create a pipe for /usr/bin/id" + too_many),
                         "Console User Info UID (null) Console User (null)", kNo}));
}


// A look at standard error that the system refuses is read as the cautious
// case: a descriptor 2 not known to be open is held, so the system log's
// socket never takes its number and no entry meant for standard error goes
// to the system log; a kind that cannot be told is written under the bound.
TEST_F(SystemTest, AFailedLookAtStandardErrorIsReadAsTheCautiousCase) {
  if (UnderValgrind()) GTEST_SKIP() << "valgrind looks at descriptor 2 itself, with the calls the filter refuses";
  // fstat(2) reaches the kernel as newfstatat with the descriptor first.
  const std::vector<RefusedCall> no_fstat = {{SYS_fstat, EPERM, 2}, {SYS_newfstatat, EPERM, 2}};
  struct Case {
    const char* why;
    bool close_stderr;
    int stderr_kind;  // 0 the log pipe, 1 a full pipe, 2 a stalled terminal
    std::vector<RefusedCall> refused;
  };
  for (const Case& c : {
           Case{"descriptor 2 closed and fcntl refused on it", true, 0, {{SYS_fcntl, EPERM, 2}}},
           Case{"fstat refused on standard error, a full pipe whose reader stopped", false, 1, no_fstat},
           Case{"fstat refused on standard error, a stalled terminal", false, 2, no_fstat},
       }) {
    int fds[2] = {-1, -1};
    if (c.stderr_kind == 1) {
      ASSERT_GT(MakeFullPipe(fds), 0u) << c.why;
    } else if (c.stderr_kind == 2) {
      ASSERT_TRUE(MakeStalledTerminal(fds)) << c.why;
    }
    Scenario s;
    s.syslog = true;
    s.standard_error = c.close_stderr ? StandardError::Closed() : StandardError::On(fds[1]);
    s.refused_calls = c.refused;
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = FinishWithin(Start(s), Patience());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (const int fd : fds) {
      if (fd >= 0) close(fd);
    }
    EXPECT_EQ(run.exit_code, 0) << c.why;
    EXPECT_LT(elapsed, UnderValgrind() ? 20s : 5s) << c.why;
    // Every datagram is the system log's own form, one per entry.
    EXPECT_EQ(run.syslog.size(), 4u) << c.why << ": " << ::testing::PrintToString(run.syslog);
    for (const std::string& datagram : run.syslog) EXPECT_EQ(datagram.rfind("<13>", 0), 0u) << c.why << ": " << datagram;
  }
}

// However a lookup dribbles its output, it is decoded a full 1024-byte
// chunk at a time: 3000 malformed bytes written one at a time cost three
// lines, not one for each read.
TEST_F(SystemTest, DribbledMalformedOutputCostsALinePerChunk) {
  Scenario s;
  s.fake_stat = R"(i=0; while [ $i -lt 3000 ]; do printf '\377'; i=$((i+1)); done)";
  const ToolRun run = FinishWithin(Start(s), Patience());
  EXPECT_EQ(run.exit_code, 49);
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "strsample is nil "), 3) << ::testing::PrintToString(run.log);
}

#if !CUC_OWN_SYSLOG_CLIENT
// syslog(3), as a Mac logs: a logger that stalled, then drained, is waited
// for again once an entry has gone through. The lookup marks its steps
// with files; the test drains the logger's queue after the first stall,
// fills it again, and drains it once more while the findings wait on it.
TEST_F(SystemTest, SystemLoggerThatDrainsIsWaitedForAgain) {
  const std::string marks = NewPath("marks-");
  Scenario s;
  s.syslog = true;
  s.syslog_full = true;
  s.fake_stat = "touch " + marks + ".started; sleep 1; printf '\\377%1023s' ''; sleep 1; touch " + marks +
                ".refill; sleep 1; echo " + kTestUser;
  const Started started = Start(s);
  ASSERT_GE(started.syslog_fd, 0);
  std::vector<std::string> received;
  auto drain = [&] {
    char buffer[8192];
    for (ssize_t n; (n = recv(started.syslog_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      if (buffer[0] != 'j') received.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  };
  auto await_file = [&](const std::string& path) {
    for (auto waited = 0ms; waited < Patience() && !std::filesystem::exists(path); waited += 10ms) {
      std::this_thread::sleep_for(10ms);
    }
  };
  std::thread logger([&] {
    await_file(marks + ".started");
    drain();
    await_file(marks + ".refill");
    // Full again, from the test's own sender: the findings come a second later.
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getsockname(started.syslog_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      (void)testing::FillDatagramQueue(address.sun_path);
    }
    std::this_thread::sleep_for(1200ms);
    drain();
  });
  const ToolRun run = FinishWithin(started, Patience());
  logger.join();
  received.insert(received.end(), run.syslog.begin(), run.syslog.end());
  EXPECT_EQ(run.exit_code, 0);
  const bool findings_arrived = std::any_of(received.begin(), received.end(), [](const std::string& d) {
    return d.find(kTestUserInfo) != std::string::npos;
  });
  EXPECT_TRUE(findings_arrived) << "the findings were tried without a wait, as if the logger were still stalled: "
                                << ::testing::PrintToString(received);
}
#endif

}  // namespace
}  // namespace cuc::e2e

#else

TEST(SystemTest, NeedsLinux) { GTEST_SKIP() << "mount namespaces, seccomp and eventfd are Linux-only"; }

#endif
