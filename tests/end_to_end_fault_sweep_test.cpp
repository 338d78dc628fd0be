// Every allocation and every system call the tool makes, failing in turn:
// the real binary is run once for each call of each kind, that call alone
// failing, and again with every call of that kind failing from it on, in
// each situation of one table. After every run the tool's promises are the
// oracle: 0 only when a user is there, 49 only with a failure entry or the
// whole "nobody" answer, an end within the worst case, and nothing of its
// own left running. A crash inside the C library's own code (its NSS code
// when its allocations fail inside getpwuid_r) is reported apart.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "bounds.h"
#include "end_to_end_fixture.h"
#include "expected_log.h"

namespace cuc::e2e {
namespace {

// What the console lookup that fails by itself says on its standard error.
constexpr const char* kLookupsOwnMessage = "stat: cannot stat /dev/console";

// A call and an error it can really give. EINTR is injected once only: a
// call interrupted for good is no real condition, and one interrupted once
// is retried, so it must leave the run exactly as it was without it.
struct Fault {
  const char* call;
  int error;
  bool from_then_on = true;
};

bool IsRetried(const Fault& fault) { return fault.error == EINTR && !fault.from_then_on; }

// Each row must reach at least one call of the tool's, on this build, in
// some situation below: a row that reaches none fails the sweep.
const Fault kFaults[] = {
    {"malloc", ENOMEM},       {"pipe", EMFILE},          {"fork", EAGAIN},
    {"execve", EACCES},       {"read", EIO},             {"read", EINTR, false},
    {"write", EIO},           {"write", ENOSPC},         {"write", EINTR, false},
    {"close", EIO},           {"poll", ENOMEM},          {"poll", EINTR, false},
    {"fcntl", EPERM},         {"dup2", EBADF},           {"dup2", EINTR, false},
    {"open", EMFILE},         {"open", EINTR, false},
#if CUC_HAVE_CLOSE_RANGE
    {"close_range", ENOSYS},
#else
    // Where the caller's descriptors are listed through /dev/fd.
    {"opendir", EMFILE},      {"readdir", EIO},
#endif
    {"fstat", EPERM},         {"stat", EACCES},          {"getrlimit", EPERM},
    {"setpgid", EPERM},       {"chdir", EACCES},         {"waitpid", ECHILD},
    {"waitpid", EINTR, false}, {"waitid", ECHILD},        {"waitid", EINTR, false},
    {"kill", EPERM},          {"nanosleep", EINTR},
#if CUC_HAVE_PIDFD_OPEN
    {"pidfd_open", EMFILE},
#endif
    {"sigaction", EINVAL},    {"sigprocmask", EINVAL},   {"pthread_sigmask", EINVAL},
    {"sigpending", EINVAL},   {"setitimer", EINVAL},     {"getitimer", EINVAL},
    {"raise", EINVAL},
#if CUC_OWN_SYSLOG_CLIENT
    // The tool's own system log client; syslog(3) makes these inside the C library.
    {"socket", EMFILE},       {"connect", ECONNREFUSED}, {"send", ENOBUFS},
    {"time", EOVERFLOW},
#endif
    {"getpwuid_r", EIO},      {"clock_gettime", EINVAL},
    {"localtime_r", EOVERFLOW}, {"confstr", EINVAL},     {"unsetenv", ENOMEM},
};

// The calls of the system log's own path: with standard error not to be
// read, a failure there takes the only trail the sweep can see. Through
// syslog(3), which may wait on a blocking socket, the copy is bounded by
// the interval timer, and is not sent when the timer cannot be had.
bool OnSystemLogPath(const std::string& call) {
  if (call == "socket" || call == "connect" || call == "send") return true;
#if !CUC_OWN_SYSLOG_CLIENT
  if (call == "sigaction" || call == "pthread_sigmask" || call == "setitimer" || call == "sigpending" ||
      call == "sigwait") {
    return true;
  }
#endif
  return false;
}

// What the run must end in: the answer, or (kDiesOfAlarm) death by the
// caller's alarm, which falls due during the console lookup.
enum class Answer { kUserThere, kNobody, kLookupFails, kDiesOfAlarm };
// kStallsThenDrains: a full pipe whose reader stopped, drained again once
// the UID lookup starts, and read after the run.
enum class ErrorOutput { kPipe, kClosed, kFullPipe, kStoppedTerminal, kStallsThenDrains };
// What else the caller leaves the tool.
enum class Setting { kNone, kTimeZoneFifo, kExitNotifierAndCloseRangeRefused, kCallersAlarm };

struct Situation {
  const char* name;
  Answer answer;
  ErrorOutput error_output;
  const char* only_for = nullptr;  // the calls swept here, each followed by ","; nullptr: every call
  Setting setting = Setting::kNone;
};

// Each answer with a standard error that is read, then each again with one
// of the kinds that can wait or is not there (item by item, the failed
// look at a descriptor needed both); then the settings that reach the
// calls no other situation makes, each swept only for the calls it is for.
const Situation kSituations[] = {
    {"a user at the console", Answer::kUserThere, ErrorOutput::kPipe},
    {"nobody at the console", Answer::kNobody, ErrorOutput::kPipe},
    {"the console lookup fails by itself", Answer::kLookupFails, ErrorOutput::kPipe},
    {"a user at the console, standard error closed", Answer::kUserThere, ErrorOutput::kClosed},
    {"nobody at the console, standard error a full pipe whose reader stopped", Answer::kNobody,
     ErrorOutput::kFullPipe},
    {"the console lookup fails, standard error a stopped terminal", Answer::kLookupFails,
     ErrorOutput::kStoppedTerminal},
    // What lost the failure entry from a trail that then read as whole: the
    // log's own calls, each failing while standard error stalls and drains.
    {"the console lookup fails, standard error stalls and then drains", Answer::kLookupFails,
     ErrorOutput::kStallsThenDrains,
     "malloc,write,poll,fstat,stat,setitimer,sigaction,pthread_sigmask,sigpending,clock_gettime,localtime_r,time,"
     "socket,connect,send,"},
    {"a user at the console, TZ naming a FIFO", Answer::kUserThere, ErrorOutput::kPipe, "unsetenv,stat,",
     Setting::kTimeZoneFifo},
    {"a user at the console, pidfd_open and close_range refused by the system", Answer::kUserThere,
     ErrorOutput::kPipe, "nanosleep,opendir,readdir,", Setting::kExitNotifierAndCloseRangeRefused},
    {"a caller's alarm due during the console lookup", Answer::kDiesOfAlarm, ErrorOutput::kPipe, "raise,kill,getitimer,",
     Setting::kCallersAlarm},
};

bool SweptIn(const Situation& situation, const char* call) {
  return situation.only_for == nullptr ||
         std::string(",") .append(situation.only_for).find("," + std::string(call) + ",") != std::string::npos;
}

// The documented worst case.
#if CUC_OWN_SYSLOG_CLIENT
constexpr auto kWorstCase = kWorstCaseOwnSyslogClient;
#else
constexpr auto kWorstCase = kWorstCaseThroughSyslog;
#endif
// Runs at once: most of a run's time is waiting, on a lookup or a stalled log.
constexpr std::size_t kRunsAtOnce = 24;

struct Job {
  std::size_t fault;      // index into kFaults
  bool from_then_on;
  std::size_t situation;  // index into kSituations
  long at;                // 0: count the calls, fail none
};

// What a run left in the trails a reader can see, to hold a retried
// fault's run to: its exit code, and each readable trail.
struct Outcome {
  int exit_code = -1;
  std::vector<std::string> log;
  std::vector<std::string> syslog;
};

std::string Describe(const Job& job) {
  const Fault& fault = kFaults[job.fault];
  return std::string(fault.call) + " #" + std::to_string(job.at) + (job.from_then_on ? " and on" : " alone") +
         " failing with " + strerrorname_np(fault.error) + ", " + kSituations[job.situation].name;
}

// What the preloaded library recorded for one run.
struct Hits {
  bool loaded = false;
  long count = -1;            // with at 0
  bool hit = false;
  bool in_c_library = false;  // a failure landed inside getpwuid_r or syslog(3)
  bool outside_main = false;  // a failure landed before main or after it
  std::vector<std::chrono::nanoseconds> sleeps;  // with CUC_RECORD_SLEEPS: each pause asked for
  std::vector<long> sites;    // with at 0, for sigaction: where each call came from
};

// The calls of a count whose failure path is the same as that of the calls
// before it: a loop's third turn and on, told by where each call came from
// repeating with a period of one or two calls (a look, then a set, for each
// signal). Each is swept once, in the loop's first two turns.
std::set<long> RepeatedFailurePaths(const std::vector<long>& sites) {
  std::set<long> repeated;
  auto same = [&](std::size_t a, std::size_t b) { return sites[a] != 0 && sites[a] == sites[b]; };
  for (std::size_t n = 0; n < sites.size(); ++n) {
    for (const std::size_t period : {1u, 2u}) {
      if (n < 2 * period) continue;
      bool repeats = true;
      for (std::size_t k = n - period; k <= n && repeats; ++k) repeats = same(k, k - period);
      if (repeats) {
        repeated.insert(static_cast<long>(n) + 1);  // calls are counted from 1
        break;
      }
    }
  }
  return repeated;
}

Hits ReadHits(const std::string& path) {
  Hits hits;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "loaded") {
      hits.loaded = true;
    } else if (first == "count") {
      words >> hits.count;
      if (long site = 0; words >> site) {
        if (hits.sites.size() < static_cast<std::size_t>(hits.count)) hits.sites.resize(hits.count);
        hits.sites[hits.count - 1] = site;
      }
    } else if (first == "sleep") {
      long nanoseconds = 0;
      words >> nanoseconds;
      hits.sleeps.push_back(std::chrono::nanoseconds(nanoseconds));
    } else {
      long n = 0;
      std::string phase;
      int in_c_library = 0;
      words >> n >> phase >> in_c_library;
      hits.hit = true;
      hits.in_c_library = hits.in_c_library || in_c_library != 0;
      hits.outside_main = hits.outside_main || phase != "main";
    }
  }
  std::filesystem::remove(path);
  return hits;
}

// Whether a failure landed inside the C library's own code, without
// taking the record away.
bool PeekInCLibrary(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 2 && line.compare(line.size() - 2, 2, " 1") == 0) return true;
  }
  return false;
}

// The message of each datagram: what follows the head's "]: ".
std::vector<std::string> SyslogMessages(const std::vector<std::string>& datagrams) {
  std::vector<std::string> messages;
  for (const std::string& datagram : datagrams) {
    const auto at = datagram.find("]: ");
    if (at != std::string::npos) messages.push_back(datagram.substr(at + 3));
  }
  return messages;
}

bool IsFailure(const std::string& message) { return message.rfind("Caught exception in ExecutePrcess", 0) == 0; }

// A whole answer: the findings, then the answer as the last entry.
bool WholeAnswer(const std::vector<std::string>& trail, const std::string& answer) {
  if (trail.empty() || trail.back() != answer) return false;
  return std::any_of(trail.begin(), trail.end() - 1,
                     [](const std::string& m) { return m.rfind("Console User Info UID ", 0) == 0; });
}

class FaultSweepTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped()) return;
#if CUC_BINARY_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime must come first among the binary's libraries, before any preloaded one";
#endif
    if (UnderValgrind()) GTEST_SKIP() << "valgrind replaces the allocator the sweep fails";
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) GTEST_SKIP() << "cannot become the reaper of the tool's lookups";
    Scenario probe = ScenarioFor({0, false, 0, 0});
    const ToolRun run = Run(probe);
    if (!ReadHits(hits_path_).loaded) {
      GTEST_SKIP() << "preloading is not available for the binary (LD_PRELOAD ignored): nothing can be made to fail";
    }
    (void)run;
  }

  void TearDown() override {
    for (const int fd : held_fds_) close(fd);
    EndToEndTest::TearDown();
  }

  // The environment that preloads the library, its hits in `hits` (a new
  // file when empty, then hits_path_).
  std::vector<std::string> Preloaded(const std::string& hits = "") {
    hits_path_ = hits.empty() ? NewPath("hits-") : hits;
    return {"LD_PRELOAD=" CUC_FAULT_LIBRARY, "CUC_FAULT_HITS=" + hits_path_};
  }

  // The same with the `at`-th call of `call` failing with `error`, once or
  // from then on; at 0, none fails and the calls are counted.
  std::vector<std::string> Failing(const std::string& call, long at, bool from_then_on, int error,
                                   const std::string& hits = "") {
    std::vector<std::string> env = Preloaded(hits);
    env.insert(env.end(), {"CUC_FAULT_CALL=" + call, "CUC_FAULT_AT=" + std::to_string(at),
                           std::string("CUC_FAULT_MODE=") + (from_then_on ? "on" : "once"),
                           "CUC_FAULT_ERRNO=" + std::to_string(error)});
    return env;
  }

  // The run for `job`, its fault given through the environment.
  Scenario ScenarioFor(const Job& job) {
    const Situation& situation = kSituations[job.situation];
    const Fault& fault = kFaults[job.fault];
    Scenario s;
    // The sweep's build: a log bound of 100 ms, so a stalled run is short.
    s.program = {CUC_SWEEP_BINARY, "--ignored"};
    s.syslog = true;
    s.console_owner = situation.answer == Answer::kNobody ? 0 : kTestUid;
    if (situation.answer == Answer::kLookupFails) {
      s.fake_stat = "echo '" + std::string(kLookupsOwnMessage) + "' >&2; exit 1";
    }
    drain_fd_ = -1;
    switch (situation.setting) {
      case Setting::kNone:
        break;
      case Setting::kTimeZoneFifo:
        s.extra_env.push_back("TZ=" + TimeZoneFifo());
        break;
      case Setting::kExitNotifierAndCloseRangeRefused:
        s.refused_calls = {{SYS_pidfd_open, ENOSYS}, {SYS_close_range, ENOSYS}};
        // A console lookup that exits a little after its output ends, so
        // the tool pauses for its exit however loaded the machine.
        if (lingering_shell_.empty()) lingering_shell_ = LingeringShell("0.05");
        s.shell = lingering_shell_;
        break;
      case Setting::kCallersAlarm:
        s.alarm = 1s;
        s.fake_stat = std::string("sleep 3; echo ") + kTestUser;
        break;
    }
    switch (situation.error_output) {
      case ErrorOutput::kPipe:
        break;
      case ErrorOutput::kClosed:
        s.standard_error = StandardError::Closed();
        break;
      case ErrorOutput::kFullPipe:
        s.standard_error = StandardError::On(FullPipe());
        break;
      case ErrorOutput::kStoppedTerminal:
        s.standard_error = StandardError::On(StoppedTerminal());
        break;
      case ErrorOutput::kStallsThenDrains: {
        // A pipe of this run's own: the UID lookup drains it through /proc,
        // and the test reads the rest once the run is over.
        int fds[2];
        if (testing::MakeFullPipe(fds) == 0) break;
        s.standard_error = StandardError::On(fds[1]);
        drain_fd_ = fds[0];
        s.before_id = "dd if=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds[0]) +
                      " of=/dev/null bs=4096 count=64 iflag=nonblock 2>/dev/null";
        break;
      }
    }
    const std::vector<std::string> failing = Failing(fault.call, job.at, job.from_then_on, fault.error);
    s.extra_env.insert(s.extra_env.end(), failing.begin(), failing.end());
    return s;
  }

  // A /bin/sh for the console lookup that says the owner, closes its
  // output and exits `linger` seconds later (a shell that runs stat would
  // hold the output to its end).
  static std::string LingeringShell(const char* linger) {
    const std::string shell = NewPath("lingering-sh-");
    std::ofstream(shell) << "#!/bin/bash\necho " << kTestUser << "\nexec >&- 2>&-\nsleep " << linger << "\n";
    chmod(shell.c_str(), 0755);
    return shell;
  }

  std::string TimeZoneFifo() {
    if (tz_fifo_.empty()) {
      tz_fifo_ = NewPath("tz-fifo-");
      if (mkfifo(tz_fifo_.c_str(), 0644) != 0) tz_fifo_ = "/nonexistent-fifo";
    }
    return tz_fifo_;
  }

  int FullPipe() {
    if (full_pipe_ < 0) {
      int fds[2];
      if (testing::MakeFullPipe(fds) == 0) return -1;
      held_fds_.insert(held_fds_.end(), {fds[0], fds[1]});
      full_pipe_ = fds[1];
    }
    return full_pipe_;
  }

  // A stopped terminal without even the room poll would promise: every
  // write to it waits.
  int FullTerminal() {
    int fds[2];
    if (!testing::MakeStalledTerminal(fds)) return -1;
    held_fds_.insert(held_fds_.end(), {fds[0], fds[1]});
    const int filler = open(ptsname(fds[0]), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0) return -1;
    for (bool took_more = true; took_more;) {
      took_more = false;
      while (write(filler, "f", 1) > 0) took_more = true;
      std::this_thread::sleep_for(50ms);
    }
    close(filler);
    pollfd writable{fds[1], POLLOUT, 0};
    return poll(&writable, 1, 0) == 0 ? fds[1] : -1;
  }

  int StoppedTerminal() {
    if (stopped_terminal_ < 0) {
      int fds[2];
      if (!testing::MakeStalledTerminal(fds)) return -1;
      held_fds_.insert(held_fds_.end(), {fds[0], fds[1]});
      stopped_terminal_ = fds[1];
    }
    return stopped_terminal_;
  }

  // What is wrong with one run, or "" when it kept every promise. Each
  // trail a reader can see must be whole or say it is not: none may read as
  // the whole "nobody" answer unless nobody is there and the console's
  // owner was read. A retried fault must leave the run as it was without
  // it (`unfaulted`).
  static std::string Judge(const Job& job, const ToolRun& run, const Hits& hits, std::chrono::milliseconds took,
                           const Outcome& unfaulted, bool drained) {
    const Situation& situation = kSituations[job.situation];
    const Fault& fault = kFaults[job.fault];
    const std::string call = fault.call;
    if (run.exit_code == -1) return "did not end within the worst case";
    if (took > kWorstCase) return "took longer than the worst case";
    for (const std::string& entry : run.log) {
      // The one line that is no entry of the tool's: the lookup's own message, passed on.
      if (entry.rfind("unexpected: ", 0) == 0 && entry != "unexpected: " + std::string(kLookupsOwnMessage)) {
        return "an entry that is not well-formed: " + entry;
      }
    }
    const std::vector<std::string> syslog = SyslogMessages(run.syslog);
    // A standard error that stalls is read only where the UID lookup came
    // to drain it: without that, nothing after the stall reached it.
    const bool stderr_read = situation.error_output == ErrorOutput::kPipe ||
                             (situation.error_output == ErrorOutput::kStallsThenDrains && drained);
    // A copy lost inside the C library (syslog(3), or getpwuid_r's own
    // writes) is beyond the tool's count: only the answer itself is judged.
    const bool trails_readable = !hits.in_c_library;
    std::vector<const std::vector<std::string>*> trails;
    if (trails_readable && stderr_read) trails.push_back(&run.log);
    if (trails_readable) trails.push_back(&syslog);

    if (IsRetried(fault)) {
      if (run.exit_code != unfaulted.exit_code) {
        return "a retried fault changed the exit status from " + std::to_string(unfaulted.exit_code);
      }
      if (trails_readable && stderr_read && run.log != unfaulted.log) return "a retried fault changed the log";
      if (trails_readable && syslog != unfaulted.syslog) return "a retried fault changed the system log copies";
      return "";
    }
    if (situation.answer == Answer::kDiesOfAlarm) {
      return run.exit_code == 128 + SIGALRM ? "" : "the caller's alarm did not end the tool";
    }
    for (const std::vector<std::string>* trail : trails) {
      const bool failure = std::any_of(trail->begin(), trail->end(), IsFailure);
      if (failure || !WholeAnswer(*trail, expected::kNo)) continue;
      if (situation.answer != Answer::kNobody) return "a trail that reads as the whole \"nobody\" answer";
      if (std::find(trail->begin(), trail->end(), kRootInfo) == trail->end()) {
        return "a trail that reads as the whole \"nobody\" answer without the console's owner read";
      }
    }
    // Where neither channel can be read whole (the system log's own path
    // failing with standard error unread), what the trails hold is not
    // judged beyond the above.
    const bool some_trail_whole = trails_readable && (stderr_read || !OnSystemLogPath(call));
    auto either = [&](auto test) { return test(run.log) || test(syslog); };
    const bool failure = either([](const auto& trail) { return std::any_of(trail.begin(), trail.end(), IsFailure); });
    switch (run.exit_code) {
      case 0:
        if (situation.answer != Answer::kUserThere) return "0 with nobody at the console";
        if (some_trail_whole && !failure && !either([](const auto& t) { return WholeAnswer(t, expected::kYes); })) {
          return "0 without the findings and the answer in the log";
        }
        return "";
      case 49:
        if (!some_trail_whole || failure) return "";
        if (situation.answer == Answer::kNobody && either([](const auto& t) { return WholeAnswer(t, expected::kNo); })) {
          return "";
        }
        return situation.answer == Answer::kUserThere ? "49 with a user at the console, and no failure entry"
                                                      : "49 without a failure entry or the whole answer";
      default:
        return "exit status " + std::to_string(run.exit_code);
    }
  }

  // Reaps what finished runs left as zombies of ours (the test is their
  // reaper): thousands of runs would otherwise use up the processes the
  // machine allows. The running tools are left to their own runs.
  static void ReapZombiesBut(const std::set<pid_t>& running_tools) {
    for (const auto& [pid, stat] : OurChildrenBut(running_tools)) {
      if (stat.state == 'Z') (void)waitpid(pid, nullptr, WNOHANG);
    }
  }

  // The test's children that are no running tool.
  static std::vector<std::pair<pid_t, testing::ProcStat>> OurChildrenBut(const std::set<pid_t>& running_tools) {
    return testing::ProcessesWhere([&](pid_t pid, const testing::ProcStat& stat) {
      return stat.parent == getpid() && running_tools.count(pid) == 0;
    });
  }

  // Our children that are no run's tool: what a finished run left. Those
  // still running after a grace are reported and killed; the rest reaped.
  // The grace outlasts the longest lookup of the sweep's own (3 s), which
  // a run whose kill fails leaves to end by itself.
  std::vector<std::string> Leftovers(const std::set<pid_t>& running_tools) {
    std::vector<std::string> left;
    for (int look = 0; look < 100; ++look) {
      std::vector<pid_t> live;
      for (const auto& [pid, stat] : OurChildrenBut(running_tools)) {
        if (stat.state == 'Z') {
          (void)waitpid(pid, nullptr, WNOHANG);
        } else {
          live.push_back(pid);
        }
      }
      if (live.empty()) return left;
      if (look == 99) {
        for (const pid_t pid : live) {
          std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
          std::string name;
          std::getline(comm, name);
          left.push_back(std::to_string(pid) + " " + name);
          kill(pid, SIGKILL);
          (void)waitpid(pid, nullptr, 0);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return left;
  }

  std::string hits_path_;
  std::string lingering_shell_;
  int drain_fd_ = -1;  // the run's pipe that stalls and drains, for the test to read
  std::string tz_fifo_;
  int full_pipe_ = -1;
  int stopped_terminal_ = -1;
  std::vector<int> held_fds_;
};

TEST_F(FaultSweepTest, EveryCallFailingInTurnNeverTurnsCouldNotFindOutIntoNobodyThere) {
  struct InFlight {
    Job job;
    Started started;
    std::string hits_path;
    std::string text;
    std::chrono::steady_clock::time_point began;
    bool log_open = true;
    int drain_fd = -1;  // standard error that stalls and drains: read once the run is over
    bool drained = false;  // and it was drained
  };
  // Each chain of jobs (a fault, a mode, a situation) starts with a run
  // that counts the calls; then every N up to that count runs at once, and
  // past it one more at a time while the last still landed (a failure may
  // lead to calls that the run without one never made).
  // CUC_SWEEP_CALLS=malloc,read sweeps those calls alone, for a quick look.
  const char* only = getenv("CUC_SWEEP_CALLS");
  auto swept = [&](const char* call) {
    if (only == nullptr || *only == '\0') return true;
    const std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + call + ",") != std::string::npos;
  };
  std::deque<Job> queue;
  for (std::size_t f = 0; f < std::size(kFaults); ++f) {
    if (!swept(kFaults[f].call)) continue;
    for (std::size_t s = 0; s < std::size(kSituations); ++s) {
      if (!SweptIn(kSituations[s], kFaults[f].call)) continue;
      for (const bool on : {false, true}) {
        if (on && !kFaults[f].from_then_on) continue;
        queue.push_back({f, on, s, 0});
      }
    }
  }
  std::map<std::tuple<std::size_t, bool, std::size_t>, long> highest;  // per chain: the highest N queued
  std::map<std::string, long> points;  // per call: the most calls seen in one situation and mode
  std::map<std::size_t, long> row_points;  // the same per row of kFaults
  std::map<std::size_t, long> repeated_runs;  // per row: runs left out, a failure path swept already
  std::map<std::tuple<std::size_t, bool, std::size_t>, Outcome> unfaulted;  // per chain: its run without a fault
  std::vector<std::string> faults_found;
  std::vector<std::string> crashes_in_c_library;
  std::vector<std::string> crashes_outside_main;
  std::vector<InFlight> flying;
  std::size_t runs = 0;

  auto settle = [&](InFlight& f, ToolRun run) {
    ++runs;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - f.began);
    const Hits hits = ReadHits(f.hits_path);
    const auto chain = std::make_tuple(f.job.fault, f.job.from_then_on, f.job.situation);
    const std::string call = kFaults[f.job.fault].call;
    if (f.job.at == 0) {
      // The count: every N up to it, and one past it.
      const long count = std::max(0L, hits.count);
      points[call] = std::max(points[call], count);
      row_points[f.job.fault] = std::max(row_points[f.job.fault], count);
      const std::set<long> repeated = RepeatedFailurePaths(hits.sites);
      repeated_runs[f.job.fault] += static_cast<long>(repeated.size());
      for (long n = 1; n <= count + 1; ++n) {
        if (repeated.count(n) == 0) queue.push_back({f.job.fault, f.job.from_then_on, f.job.situation, n});
      }
      highest[chain] = count + 1;
      unfaulted[chain] = {run.exit_code, run.log, SyslogMessages(run.syslog)};
      const Answer answer = kSituations[f.job.situation].answer;
      const int expected_exit = answer == Answer::kUserThere ? 0 : answer == Answer::kDiesOfAlarm ? 128 + SIGALRM : 49;
      if (hits.count < 0 || run.exit_code != expected_exit) {
        faults_found.push_back(Describe(f.job) + ": the run without a fault gave " + std::to_string(run.exit_code));
      }
      return;
    }
    if (hits.hit && f.job.at == highest[chain]) {
      queue.push_back({f.job.fault, f.job.from_then_on, f.job.situation, f.job.at + 1});
      highest[chain] = f.job.at + 1;
      points[call] = std::max(points[call], f.job.at);
      row_points[f.job.fault] = std::max(row_points[f.job.fault], f.job.at);
    }
    if (!hits.hit) return;  // past the last call: the same run as without a fault
    // The C library's own code, as it dies (glibc's assertion message is a
    // blocking write to standard error, which holds it there for good when
    // that waits): reported apart, never passed silently.
    const bool crashed = run.exit_code > 128 || run.exit_code == -1;
    if (crashed && hits.in_c_library) {
      crashes_in_c_library.push_back(Describe(f.job) + ": " +
                                     (run.exit_code == -1 ? "never ended" : "exit status " + std::to_string(run.exit_code)));
      return;
    }
    if (crashed && hits.outside_main) {
      crashes_outside_main.push_back(Describe(f.job) + ": exit status " + std::to_string(run.exit_code));
      return;
    }
    const std::string wrong = Judge(f.job, run, hits, took, unfaulted[chain], f.drained);
    if (!wrong.empty()) {
      std::string log;
      for (const std::string& entry : run.log) log += "\n    " + entry;
      for (const std::string& datagram : SyslogMessages(run.syslog)) log += "\n    (system log) " + datagram;
      faults_found.push_back(Describe(f.job) + ": " + wrong + log);
    }
  };

  auto last_reaped = std::chrono::steady_clock::now();
  while (!queue.empty() || !flying.empty()) {
    if (std::chrono::steady_clock::now() - last_reaped > 200ms) {
      std::set<pid_t> running;
      for (const InFlight& f : flying) running.insert(f.started.pid);
      ReapZombiesBut(running);
      last_reaped = std::chrono::steady_clock::now();
    }
    while (!queue.empty() && flying.size() < kRunsAtOnce) {
      InFlight f;
      f.job = queue.front();
      queue.pop_front();
      const Scenario s = ScenarioFor(f.job);
      f.hits_path = hits_path_;
      f.drain_fd = drain_fd_;
      f.began = std::chrono::steady_clock::now();
      f.started = Start(s);
      if (f.drain_fd >= 0) close(s.standard_error.fd);  // the run's own pipe: the tool holds the write end now
      ASSERT_GT(f.started.pid, 0) << Describe(f.job) << ": could not start";
      ASSERT_EQ(fcntl(f.started.log_fd, F_SETFL, O_NONBLOCK), 0);
      flying.push_back(std::move(f));
    }
    std::vector<pollfd> watched;
    for (const InFlight& f : flying) {
      if (f.log_open) watched.push_back({f.started.log_fd, POLLIN, 0});
    }
    (void)poll(watched.data(), watched.size(), 5);
    for (std::size_t i = 0; i < flying.size();) {
      InFlight& f = flying[i];
      if (f.log_open) {
        char buffer[4096];
        const ssize_t n = read(f.started.log_fd, buffer, sizeof buffer);
        if (n > 0) f.text.append(buffer, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) f.log_open = false;
      }
      // A run held inside the C library's own code is not the tool's wait:
      // it is ended well before the worst case (and reported apart).
      const auto running_for = std::chrono::steady_clock::now() - f.began;
      const bool late = running_for > kWorstCase + 5s || (running_for > 15s && PeekInCLibrary(f.hits_path));
      if ((!f.log_open && Exited(f.started.pid)) || late) {
        if (late) kill(f.started.pid, SIGKILL);
        close(f.started.log_fd);
        Started rest = f.started;
        rest.log_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (f.drain_fd >= 0) {
          (void)fcntl(f.drain_fd, F_SETFL, O_NONBLOCK);
          char buffer[4096];
          for (ssize_t n; (n = read(f.drain_fd, buffer, sizeof buffer)) > 0;) f.text.append(buffer, static_cast<std::size_t>(n));
          close(f.drain_fd);
          // What filled it, where no UID lookup came to drain it.
          f.drained = f.text.empty() || f.text[0] != 'f';
          f.text.erase(0, std::min(f.text.size(), f.text.find_first_not_of('f')));
        }
        ToolRun run = Finish(rest, f.text);
        if (late) run.exit_code = -1;
        settle(f, std::move(run));
        flying.erase(flying.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  const std::vector<std::string> left = Leftovers({});

  long allocation_points = 0;
  long call_points = 0;
  std::string per_call;
  for (const auto& [call, n] : points) {
    (call == "malloc" ? allocation_points : call_points) += n;
    per_call += " " + call + "=" + std::to_string(n);
  }
  std::cout << "swept " << allocation_points << " allocation points and " << call_points
            << " system-call points in " << runs << " runs;" << per_call << "\n";
  for (const std::string& crash : crashes_in_c_library) std::cout << "crash inside the C library: " << crash << "\n";
  for (const std::string& crash : crashes_outside_main) std::cout << "crash outside main: " << crash << "\n";
  RecordProperty("allocation_points", static_cast<int>(allocation_points));
  RecordProperty("system_call_points", static_cast<int>(call_points));
  RecordProperty("crashes_inside_the_c_library", static_cast<int>(crashes_in_c_library.size()));
  EXPECT_GT(allocation_points, 0) << "the sweep saw no allocation: the preloaded library counted nothing";
  for (std::size_t f = 0; f < std::size(kFaults); ++f) {
    if (!swept(kFaults[f].call)) continue;
    std::cout << "  " << kFaults[f].call << " failing with " << strerrorname_np(kFaults[f].error)
              << (IsRetried(kFaults[f]) ? " once" : "") << ": " << row_points[f] << " points";
    if (repeated_runs[f] > 0) std::cout << " (" << repeated_runs[f] << " runs left out: a loop's turn swept already)";
    std::cout << "\n";
    EXPECT_GT(row_points[f], 0) << kFaults[f].call << " failing with " << strerrorname_np(kFaults[f].error)
                                << " reached no call of the tool's in any situation";
  }
  EXPECT_TRUE(left.empty()) << "left running after their runs: " << ::testing::PrintToString(left);
  std::string found;
  for (const std::string& fault : faults_found) found += "\n  " + fault;
  EXPECT_TRUE(faults_found.empty()) << faults_found.size() << " runs broke a promise:" << found;
}

// How a lookup's child sheds the caller's descriptors, counted by the
// preloaded library: with close_range, in one call, not a close for each
// number below the limit; without it, through the /dev/fd listing, a look
// at each descriptor there is, and only where /dev/fd cannot be listed (no
// /proc; a Mac's path where it cannot be) a look at each number below the
// larger descriptor limit, never on up to the sweep's cap of 2^20.
TEST_F(FaultSweepTest, DescriptorsAreShedWithinTheLimit) {
  constexpr rlim_t kHardLimit = 16384;
  for (const bool no_proc : {false, true}) {
    Scenario s;
    s.no_proc = no_proc;
    s.descriptor_soft_limit = 64;
    s.descriptor_hard_limit = kHardLimit;
#if CUC_HAVE_CLOSE_RANGE
    const std::string call = "close";
    const long most = 1000;  // the tool's own pipes and sockets, many times over
#else
    const std::string call = "fcntl";
    // Listed: the descriptors there are, many times over; swept: two lookups' worth of numbers.
    const long most = no_proc ? 2 * static_cast<long>(kHardLimit) + 1000 : 1000;
#endif
    s.extra_env = Failing(call, 0, false, 0);
    const ToolRun run = FinishWithin(Start(s), 30s);
    EXPECT_EQ(run.exit_code, 0) << (no_proc ? "no /proc" : "with /proc");
    const Hits hits = ReadHits(hits_path_);
    ASSERT_GE(hits.count, 0) << "the run did not report its count";
    EXPECT_LT(hits.count, most) << call << " was called " << hits.count << " times, "
                                << (no_proc ? "no /proc" : "with /proc");
  }
}

// The stamp's milliseconds, against a clock the test sets: the nanoseconds
// divided by a million, cut, never rounded, and always three digits.
TEST_F(FaultSweepTest, TheStampsMillisecondsAreTheClocksOwn) {
  struct Case {
    const char* nanoseconds;
    const char* milliseconds;
  };
  for (const Case& c : {Case{"0", ".000"}, Case{"999999", ".000"}, Case{"1000000", ".001"}, Case{"999999999", ".999"},
                        Case{"123456789", ".123"}}) {
    Scenario s;
    s.extra_env = {"LD_PRELOAD=" CUC_FAULT_LIBRARY, std::string("CUC_REALTIME=1700000000.") + c.nanoseconds, "TZ=UTC"};
    const ToolRun run = FinishWithin(Start(s), 30s);
    ASSERT_FALSE(run.entries.empty()) << c.nanoseconds << ": " << ::testing::PrintToString(run.log);
    for (const Entry& entry : run.entries) {
      EXPECT_EQ(entry.when, std::string("2023-11-14 22:13:20") + c.milliseconds) << c.nanoseconds;
    }
  }
}

// Without the local time (localtime_r failing, as it does past the years a
// tm can hold), every entry still has a stamp of the same shape: the fixed
// one, with the clock's own milliseconds; so has each datagram's head.
TEST_F(FaultSweepTest, WithoutTheLocalTimeEveryStampIsTheFixedOne) {
  Scenario s;
  s.syslog = true;
  s.extra_env = Failing("localtime_r", 1, true, EOVERFLOW);
  s.extra_env.push_back("CUC_REALTIME=1700000000.123456789");
  const ToolRun run = FinishWithin(Start(s), 30s);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_FALSE(run.entries.empty()) << ::testing::PrintToString(run.log);
  for (const Entry& entry : run.entries) EXPECT_EQ(entry.when, "0000-00-00 00:00:00.123") << entry.message;
#if CUC_OWN_SYSLOG_CLIENT
  ASSERT_FALSE(run.syslog.empty());
  for (const std::string& datagram : run.syslog) {
    EXPECT_EQ(datagram.rfind("<13>Jan  1 00:00:00 console-user-check[", 0), 0u) << datagram;
  }
#endif
}

// Standard error that never waits for a reader (a regular file, the null
// device) is written as it is: no entry takes the interval timer, so such a
// run makes fewer timer calls than one whose standard error is a pipe, and
// none at all where the system log copies take no timer either.
TEST_F(FaultSweepTest, StandardErrorThatNeverWaitsIsWrittenWithoutTheTimer) {
  struct Case {
    const char* what;
    std::function<int()> open_stderr;
  };
  const std::string file = NewPath("stderr-");
  const Case cases[] = {
      {"a pipe that is read", [] { return -1; }},
      {"the null device", [] { return open("/dev/null", O_WRONLY | O_CLOEXEC); }},
      {"a regular file", [&] { return open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); }},
  };
  long timed_count = -1;
  for (const Case& c : cases) {
    Scenario s;
    s.syslog = true;  // the copies go there, not to a socket of the test's
    s.standard_error = StandardError::On(c.open_stderr());
    s.extra_env = Failing("setitimer", 0, false, 0);
    const ToolRun run = FinishWithin(Start(s), 30s);
    if (s.standard_error.fd >= 0) close(s.standard_error.fd);
    EXPECT_EQ(run.exit_code, 0) << c.what;
    const Hits hits = ReadHits(hits_path_);
    ASSERT_GE(hits.count, 0) << c.what << ": the run did not report its count";
    if (timed_count < 0) {
      timed_count = hits.count;
      ASSERT_GT(timed_count, 0) << "a pipe was written without the timer";
      continue;
    }
    EXPECT_LT(hits.count, timed_count) << c.what << " was written under the timer";
#if CUC_OWN_SYSLOG_CLIENT
    EXPECT_EQ(hits.count, 0) << c.what << ": setitimer was called " << hits.count << " times";
#endif
  }
}

// The interval timer that cannot be had, or cannot be stopped once a write
// is done: neither may end the tool (a tick of a timer left running, with
// the caller's default for SIGALRM back, would be 142) nor hold it up (a
// terminal written without the timer could wait for good, so its entry is
// dropped, and standard error counts as stalled from then on).
TEST_F(FaultSweepTest, ATimerThatCannotBeHadOrStoppedNeitherEndsNorHoldsUpTheTool) {
  struct Case {
    const char* what;
    long at;
    bool from_then_on;
    bool stopped_terminal;
    std::chrono::milliseconds within;
    bool full_syslog = false;
    bool full_pipe = false;
  };
  const Case cases[] = {
      // A pipe is still written, once poll says it has room: a blocking
      // write to one whose reader stopped would never return.
      {"the timer cannot be had at all, standard error a full pipe whose reader stopped", 1, true, false, 10000ms,
       false, true},
#if !CUC_OWN_SYSLOG_CLIENT
      // The first entry's system log copy takes the fourth call (after the
      // three of its write to standard error): without the timer it is not
      // sent, and the full logger counts as stalled, so the next copies are
      // given 10 ms each, not a second.
      {"the timer cannot be had once for a copy through syslog(3), the logger full", 4, false, false,
       kLogWriteTimeout, true},
#endif
      // The first write's third call stops the timer; the lookup outlasts its first tick.
      {"the timer cannot be stopped", 3, true, false, 30000ms},
      // The first write's first call takes the timer over: without it the
      // terminal is not written, and the next entries are given 10 ms each,
      // not a second.
      {"the timer cannot be had once, standard error a stopped terminal", 1, false, true, kLogWriteTimeout},
  };
  for (const Case& c : cases) {
    Scenario s;
    s.syslog = true;
    if (c.stopped_terminal) s.standard_error = StandardError::On(FullTerminal());
    if (c.full_pipe) s.standard_error = StandardError::On(FullPipe());
    ASSERT_TRUE(!c.full_pipe || s.standard_error.fd >= 0) << "no pipe to fill";
    ASSERT_TRUE(!c.stopped_terminal || s.standard_error.fd >= 0) << "no terminal to stop";
    if (!c.stopped_terminal && !c.full_syslog && !c.full_pipe) s.fake_stat = std::string("sleep 1.5; echo ") + kTestUser;
    s.syslog_full = c.full_syslog;
    s.extra_env = Failing("setitimer", c.at, c.from_then_on, EINVAL);
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = FinishWithin(Start(s), 30s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, 0) << c.what << ": " << ::testing::PrintToString(run.log);
    EXPECT_TRUE(ReadHits(hits_path_).hit) << c.what << ": the fault never landed";
    EXPECT_LT(took, c.within) << c.what;
  }
}

// A lookup's exec report that cannot be read (the read fails with EIO)
// leaves it unknown whether the lookup started: that is a launch failure,
// said as one, never retried into an answer. Every read fails in turn, once,
// and one of them must be the report's.
TEST_F(FaultSweepTest, AnExecReportThatCannotBeReadIsALaunchFailure) {
  auto run_with = [&](long at) {
    Scenario s;
    s.extra_env = Failing("read", at, false, EIO);
    ToolRun run = FinishWithin(Start(s), 30s);
    return std::make_pair(std::move(run), ReadHits(hits_path_));
  };
  const long reads = run_with(0).second.count;
  ASSERT_GT(reads, 0) << "the run without a fault made no read";
  const std::string said = std::string("namelaunch: reason:cannot start /bin/sh: ") + strerror(EIO);
  bool reported = false;
  for (long at = 1; at <= reads && !reported; ++at) {
    const auto [run, hits] = run_with(at);
    for (const std::string& entry : run.log) reported = reported || entry.find(said) != std::string::npos;
    if (reported) {
      EXPECT_EQ(run.exit_code, 49) << ::testing::PrintToString(run.log);
    }
  }
  EXPECT_TRUE(reported) << "no read of the " << reads << " failing gave \"" << said << "\"";
}

// Where the wake signal's handler cannot be put in place (sigaction
// refused), the tool does not take over the caller's timer for a write: a
// caller's alarm due while an entry waits on a full pipe ends the tool when
// it is due, not when the write's own bound would have.
TEST_F(FaultSweepTest, ACallersAlarmIsNotTakenOverWhereTheWakeSignalCannotBeHandled) {
  Scenario s;
  s.standard_error = StandardError::On(FullPipe());
  ASSERT_GE(s.standard_error.fd, 0) << "no pipe to fill";
  s.alarm = 300ms;
  s.extra_env = Failing("sigaction", 1, true, EINVAL);
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = FinishWithin(Start(s), 30s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_code, 128 + SIGALRM);
  EXPECT_TRUE(ReadHits(hits_path_).hit) << "sigaction was never refused";
  // The write's own bound is a second.
  EXPECT_LT(took, 800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Without an exit notifier (pidfd_open refused; none on a Mac), the looks
// for a lookup's exit are spaced by pauses that double from 50 µs up to
// 50 ms and stay there: the shipped schedule, as the sleeps the tool asks
// of the system show it. A sleep asks for what is left of its pause, so it
// may fall short of one by the time between two readings of the clock;
// only those of 1 ms and more are judged, against a fifth of their pause.
TEST_F(FaultSweepTest, WithoutAnExitNotifierThePausesDoubleUpTo50Ms) {
  Scenario s;
  s.refused_calls = {{SYS_pidfd_open, ENOSYS}};
  s.shell = LingeringShell("0.3");
  s.extra_env = Preloaded();
  s.extra_env.push_back("CUC_RECORD_SLEEPS=1");
  const ToolRun run = FinishWithin(Start(s), 30s);
  EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.log);
  const Hits hits = ReadHits(hits_path_);
  std::vector<std::chrono::nanoseconds> schedule;
  for (std::chrono::nanoseconds pause = 50us; pause < 50ms; pause *= 2) schedule.push_back(pause);
  schedule.push_back(50ms);
  std::chrono::nanoseconds longest{};
  for (const std::chrono::nanoseconds asked : hits.sleeps) {
    longest = std::max(longest, asked);
    if (asked < 1ms) continue;
    const auto pause = std::find_if(schedule.begin(), schedule.end(), [&](auto p) { return p >= asked; });
    ASSERT_NE(pause, schedule.end()) << asked.count() << " ns asked for, past the longest pause";
    EXPECT_GE(asked * 5, *pause * 4) << asked.count() << " ns asked for: no pause of the schedule's";
  }
  EXPECT_GE(longest, 40ms) << "the pauses never reached their cap; " << hits.sleeps.size() << " sleeps";
}

// The tool's own user that cannot be looked up (a directory service that
// is down: getpwuid_r fails, which is no "no such user") is said in a
// failure entry before the console is asked; the answer stays the console's.
TEST_F(FaultSweepTest, AnOwnUserThatCannotBeLookedUpIsSaidBeforeTheConsoleIsAsked) {
  for (const bool someone_there : {true, false}) {
    Scenario s;
    s.identity = Identity::kTestUser;
    s.console_owner = someone_there ? kTestUid : 0;
    hits_path_ = NewPath("hits-");
    std::ofstream{hits_path_};
    ASSERT_EQ(chmod(hits_path_.c_str(), 0666), 0);  // the tool runs as the test user
    s.extra_env = Failing("getpwuid_r", 1, true, EIO, hits_path_);
    const ToolRun run = FinishWithin(Start(s), 30s);
    EXPECT_TRUE(ReadHits(hits_path_).hit) << "the fault never landed";
    EXPECT_EQ(run.exit_code, someone_there ? 0 : 49);
    EXPECT_EQ(run.log, (std::vector<std::string>{
                           kBegin,
                           expected::FailureEntry("user", "cannot look up the name of user id " +
                                                              std::to_string(kTestUid) + ": Input/output error"),
                           kFinding, someone_there ? kTestUserInfo : kRootInfo, someone_there ? kYes : kNo}))
        << (someone_there ? "someone at the console" : "nobody at the console");
  }
}

// A lookup whose call fails is named for what failed, with the system's
// reason: the failure entry is the log reader's one clue. Every call of the
// kind fails, from the first on.
TEST_F(FaultSweepTest, ALookupsFailedCallIsNamedInItsFailureEntry) {
  struct Case {
    const char* call;
    int error;
    std::string entry;  // the console lookup's failure entry, or how it starts
  };
  const Case cases[] = {
      // Without a clock no wait goes on: the lookup is out of time at once
      // (whether its exec was seen to be done or not), never waited for on
      // a reading of 0.
      {"clock_gettime", EINVAL, expected::FailureEntry("timeout", "/bin/sh did not ")},
      {"read", EIO, expected::FailureEntry("read", "cannot read the output of /bin/sh: Input/output error")},
      {"fork", EAGAIN, expected::FailureEntry("launch", "cannot start /bin/sh: Resource temporarily unavailable")},
      {"pipe", EMFILE, expected::FailureEntry("launch", "cannot create a pipe for /bin/sh: Too many open files")},
      {"waitid", EINVAL, expected::FailureEntry("wait", "cannot wait for /bin/sh: Invalid argument")},
  };
  for (const Case& c : cases) {
    Scenario s;
    // Half a second to answer: the tool looks at its deadline before the
    // lookup could be done, however loaded the machine.
    s.fake_stat = std::string("sleep 0.5; echo ") + kTestUser;
    s.extra_env = Failing(c.call, 1, true, c.error);
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = FinishWithin(Start(s), 30s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, 49) << c.call;
    const auto failure = std::find_if(run.log.begin(), run.log.end(), IsFailure);
    ASSERT_NE(failure, run.log.end()) << c.call << ": no failure entry in " << ::testing::PrintToString(run.log);
    EXPECT_EQ(failure->rfind(c.entry, 0), 0u) << c.call << ": " << *failure;
    // Found out at once, not at the lookup's bound.
    EXPECT_LT(took, kLookupTimeout / 3) << c.call;
  }
}

// A fixed entry, written without allocating when memory ran out, reaches
// the system log as every entry does. The allocations fail from the first
// one of the tool's own on that leaves such an entry.
TEST_F(FaultSweepTest, AFixedEntryReachesTheSystemLogToo) {
  for (long at = 1; at <= 200; ++at) {
    Scenario s;
    s.syslog = true;
    s.extra_env = Failing("malloc", at, true, ENOMEM);
    const ToolRun run = FinishWithin(Start(s), 30s);
    const Hits hits = ReadHits(hits_path_);
    if (!hits.hit) break;  // past the last allocation
    if (hits.in_c_library || hits.outside_main) continue;
    std::vector<std::string> fixed;
    for (const std::string& entry : run.log) {
      if (entry + "\n" == expected::kCannotGoOn || entry + "\n" == expected::kEntryLost) fixed.push_back(entry);
    }
    if (fixed.empty()) continue;
    const std::vector<std::string> syslog = SyslogMessages(run.syslog);
    for (const std::string& entry : fixed) {
      EXPECT_NE(std::find(syslog.begin(), syslog.end(), entry), syslog.end())
          << "malloc #" << at << " and on: \"" << entry << "\" is not in the system log " << ::testing::PrintToString(syslog);
    }
    return;
  }
  FAIL() << "no allocation failure left a fixed entry";
}

// The signal mask's calls refused by a sandbox for one of their kinds:
// where the wake signal cannot be let in, no timer is armed for a write
// (its tick would meet the caller's disposition, and end the tool); where
// it cannot even be held back, the caller's timer is never taken over, so
// the caller's alarm still ends the tool as the caller meant.
TEST_F(FaultSweepTest, SignalMaskCallsASandboxRefusesCostNoAnswerAndNoAlarm) {
  struct Case {
    const char* what;
    int how;  // the rt_sigprocmask kind refused
    bool full_terminal;
    unsigned alarm_seconds;
    bool alarm_ignored;
    int exit_code;
  };
  const Case cases[] = {
      {"letting the wake signal in refused, standard error a full terminal", SIG_UNBLOCK, true, 0, false, 0},
      {"holding signals back refused, with a caller's alarm due during a lookup", SIG_BLOCK, false, 1, false,
       128 + SIGALRM},
      // The caller's disposition stays as it was: ignored.
      {"holding signals back refused, with an alarm the caller ignores", SIG_BLOCK, false, 1, true, 0},
  };
  for (const Case& c : cases) {
    Scenario s;
    s.refused_calls = {{SYS_rt_sigprocmask, EPERM, c.how}};
    if (c.full_terminal) s.standard_error = StandardError::On(FullTerminal());
    ASSERT_TRUE(!c.full_terminal || s.standard_error.fd >= 0) << "no terminal to stop";
    s.alarm = std::chrono::seconds(c.alarm_seconds);
    if (c.alarm_ignored) s.ignored_signals = {SIGALRM};
    if (c.alarm_seconds > 0) s.fake_stat = std::string("sleep 3; echo ") + kTestUser;
    const ToolRun run = FinishWithin(Start(s), 30s);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what << ": " << ::testing::PrintToString(run.log);
  }
}

// Holding signals back refused by a sandbox: a signal the caller blocked
// and the tool has no business letting in (SIGWINCH) stays blocked in the
// tool itself, looked at while a lookup runs.
TEST_F(FaultSweepTest, ASignalTheCallerBlockedStaysBlockedWhenHoldingBackIsRefused) {
  Scenario s;
  s.refused_calls = {{SYS_rt_sigprocmask, EPERM, SIG_BLOCK}};
  s.blocked_signals = {SIGWINCH};
  s.fake_stat = std::string("sleep 2; echo ") + kTestUser;
  const Started started = Start(s);
  std::this_thread::sleep_for(1s);
  std::ifstream status("/proc/" + std::to_string(started.tool_pid) + "/status");
  unsigned long long blocked = 0;
  bool found = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      blocked = std::stoull(line.substr(7), nullptr, 16);
      found = true;
    }
  }
  const ToolRun run = FinishWithin(started, 30s);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(found) << "the tool's mask could not be read";
  EXPECT_NE(blocked & (1ull << (SIGWINCH - 1)), 0u) << "SIGWINCH was let in: mask " << std::hex << blocked;
}

// A caller's alarm(2), which survives its exec, that falls due while the
// tool takes the interval timer over for a log write: the first setitimer
// call is held up past the alarm, so the alarm lands exactly in that gap.
// It must still end the tool as the caller meant (142), not be taken for
// the tool's own timer and lost.
TEST_F(FaultSweepTest, CallersAlarmDueWhileTheTimerIsTakenOverStillEndsTheTool) {
  Scenario s;
  s.alarm = 1s;
  s.extra_env = {"LD_PRELOAD=" CUC_FAULT_LIBRARY, "CUC_DELAY_CALL=setitimer", "CUC_DELAY_AT=1", "CUC_DELAY_MS=1500"};
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = FinishWithin(Start(s), 30s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_code, 128 + SIGALRM) << "the caller's alarm was lost: " << ::testing::PrintToString(run.log);
  EXPECT_LT(elapsed, 10s);
}

}  // namespace
}  // namespace cuc::e2e

#else

TEST(FaultSweepTest, NeedsLinux) { GTEST_SKIP() << "mount namespaces and a preloaded C library are Linux-only here"; }

#endif
