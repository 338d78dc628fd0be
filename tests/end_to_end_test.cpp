// The built binary's answers and log, run as root in private mount namespaces.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <algorithm>

#include "end_to_end_fixture.h"

namespace cuc::e2e {
namespace {

// id that knows no such user says so on its standard error only, and fails.
const std::string kIdFoundNoSuchUser = expected::FailureEntry("status", expected::NoAnswerByStatus("/usr/bin/id", 1));

TEST_F(EndToEndTest, AnswersAndLogs) {
  struct Case {
    const char* why;
    Scenario scenario;
    int exit_code;
    std::vector<std::string> log;
  };
  using S = Scenario;
  const S root_console = S{}.With(&S::console_owner, 0);
  const std::vector<Case> cases = {
      {"root with another user at the console", S{}, 0, {kBegin, kFinding, kTestUserInfo, kYes}},
      {"root with the console owned by root", root_console, 49, {kBegin, kFinding, kRootInfo, kNo}},
      {"an ordinary user is logged in without a console lookup", root_console.With(&S::identity, Identity::kTestUser),
       0, {kBegin, kTestUserInfo, kYes}},
      // Without "--", id would take the name for its -r option and print 0.
      {"a console owner named like an option is looked up as a name", S{}.With(&S::fake_stat, "echo -r"), 0,
       {kBegin, kFinding, "unexpected: /usr/bin/id: '-r': no such user", kIdFoundNoSuchUser,
        "Console User Info UID (null) Console User -r", kYes}},
      {"the caller's PATH and exported functions reach no lookup",
       root_console.With(&S::extra_env,
                         std::vector<std::string>{"PATH=" + (dir_ / "caller-bin").string() + ":/usr/bin:/bin",
                                                  "BASH_FUNC_stat%%=() { echo cuc-test-user; }", "ENV=/nonexistent"}),
       49, {kBegin, kFinding, kRootInfo, kNo}},
      {"a lookup that takes a while still answers", S{}.With(&S::fake_stat, std::string("sleep 0.5; echo ") + kTestUser),
       0, {kBegin, kFinding, kTestUserInfo, kYes}},
      {"endless console lookup output is cut off at the cap",
       S{}.With(&S::fake_stat, std::string("exec yes ") + kTestUser), 49,
       {kBegin, kFinding,
        "Caught exception in ExecutePrcess:nameoutput: reason:/bin/sh wrote more than 65536 bytes of output; "
        "its process group was killed",
        "Console User Info UID 0 Console User (null)", kNo}},
      // Had the tool asked for its real user rather than its effective one, it
      // would take the test user's name and never ask who owns the console.
      {"the effective user decides, not the real one", root_console.With(&S::identity, Identity::kEffectiveRootOnly),
       49, {kBegin, kFinding, kRootInfo, kNo}},
      // The C library fills the entry as it reads the database: after a
      // search that found nothing, it may hold the last line's name.
      {"a user the password database does not know asks the console",
       root_console.With(&S::identity, Identity::kUnknownUser), 49, {kBegin, kFinding, kRootInfo, kNo}},
      // A name that holds a whole forged entry, a carriage return and an escape sequence.
      {"control characters in a value are escaped: one entry stays one line",
       S{}.With(&S::fake_stat,
                R"(printf 'alice\n2026-12-18 10:00:00.000 console-user-check[1:1] User Logged in\rX\033[2J\n')"),
       0,
       {kBegin, kFinding,
        // id's own complaint, which reaches standard error as id wrote it
        "unexpected: /usr/bin/id: 'alice\\n2026-12-18 10:00:00.000 console-user-check[1:1] User Logged "
        "in\\rX\\033[2J': no such user",
        kIdFoundNoSuchUser, "Console User Info UID (null) Console User alice\\u000A2026-12-18 10:00:00.000 console-user-check[1:1] User "
        "Logged in\\u000DX\\u001B[2J",
        kYes}},
  };
  for (const Case& c : cases) {
    // valgrind starts the program it runs with its real user id as the effective one too.
    if (UnderValgrind() && c.scenario.identity == Identity::kEffectiveRootOnly) continue;
    const ToolRun run = Run(c.scenario);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.why;
    EXPECT_EQ(run.log, c.log) << c.why;
  }
}

TEST_F(EndToEndTest, RightAnswerWhateverTheCallerLeftBehind) {
  // Each of these, unhandled, turns a logged-in user into exit 49 or a
  // crash. The system log copy takes every entry whatever became of
  // standard error; where standard error is the test's pipe, so does it.
  struct Case {
    const char* why;
    Scenario scenario;
    bool stderr_is_the_pipe;
  };
  using S = Scenario;
  const S logged = S{}.With(&S::syslog, true);
  const std::vector<std::string> all = {kBegin, kFinding, kTestUserInfo, kYes};
  for (const Case& c : {
           Case{"SIGCHLD ignored", logged.With(&S::ignore_sigchld, true), true},
           Case{"descriptors 0-2 closed", logged.With(&S::close_std_fds, true), false},
           Case{"log reader gone", logged.With(&S::standard_error, StandardError::ReaderGone()), false},
           Case{"log file at its size limit", logged.With(&S::standard_error, StandardError::FullFile()), false},
           // Nothing to reopen standard input on: it stays closed, and the
           // lookups must still start (on macOS, inheriting a closed one
           // fails every spawn).
           Case{"standard input closed, no /dev/null",
                logged.With(&S::close_stdin, true).With(&S::no_dev_null, true), true},
       }) {
    // The size limit holds for valgrind's own log file too, and valgrind
    // does not survive reaching it.
    if (c.scenario.standard_error.kind == StandardError::Kind::kFullFile && UnderValgrind()) continue;
    const ToolRun run = Run(c.scenario);
    EXPECT_EQ(run.exit_code, 0) << c.why;
    EXPECT_EQ(run.log, c.stderr_is_the_pipe ? all : std::vector<std::string>{}) << c.why;
    std::vector<std::string> copies;
    for (const std::string& datagram : run.syslog) {
      const std::size_t colon = datagram.find("]: ");
      copies.push_back(colon == std::string::npos ? "unexpected: " + datagram : datagram.substr(colon + 3));
    }
    EXPECT_EQ(copies, all) << c.why;
  }
}


TEST_F(EndToEndTest, EveryEntryIsTrueAndReachesTheSystemLog) {
  Scenario s;
  s.syslog = true;
  const Started started = Start(s);
  ASSERT_GT(started.pid, 0);
  const ToolRun run = Finish(started);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.log, (std::vector<std::string>{kBegin, kFinding, kTestUserInfo, kYes}));
  ASSERT_EQ(run.syslog.size(), run.entries.size()) << "every entry, and only those, in the system log";
  const std::regex datagram(R"(<13>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d console-user-check\[(\d+)\]: (.*))");
  for (std::size_t i = 0; i < run.entries.size(); ++i) {
    const Entry& e = run.entries[i];
    // The stamp is the local time of the entry: no earlier than the start,
    // no later than the end (the format sorts as the time does).
    EXPECT_GE(e.when, run.started_at.substr(0, 19)) << e.message;
    EXPECT_LE(e.when, run.ended_at) << e.message;
    EXPECT_EQ(e.pid, started.pid) << e.message;
    // One thread: its id is the process id.
    EXPECT_EQ(e.tid, static_cast<unsigned long long>(e.pid)) << e.message;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.syslog[i], match, datagram)) << run.syslog[i];
    EXPECT_EQ(std::stol(match[1]), e.pid);
    EXPECT_EQ(match[2].str(), e.message);
  }
}

// The shipped second, on the real binary, for a full pipe whose reader
// stopped (the hostile and withheld tests wait it out on other kinds).
TEST_F(EndToEndTest, TheShippedSecondIsTheOneWaitOfAStandardErrorThatNeverDrains) {
  // A pipe already full, its reader alive but not reading.
  int full[2];
  ASSERT_GT(MakeFullPipe(full), 0u);

  Scenario s;
  s.standard_error = StandardError::On(full[1]);
  s.syslog = true;
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = Run(s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int flags = fcntl(full[1], F_GETFL);
  close(full[0]);
  close(full[1]);

  EXPECT_EQ(run.exit_code, 0);
  // The first entry waits out the bound, the rest do not wait at all.
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, UnderValgrind() ? 10s : 3s);
  EXPECT_EQ(run.syslog.size(), 4u) << "the system log copy must still go";
  EXPECT_FALSE(flags & O_NONBLOCK) << "the caller's open file description was changed";
}

TEST_F(EndToEndTest, LookupsOnATostopTerminalAreNeverStopped) {
  struct Case {
    const char* why;
    std::string fake_stat;
    std::vector<std::string> must_log;
  };
  const std::vector<Case> cases = {
      {"a console lookup that warns on standard error", std::string("echo warning >&2; echo ") + kTestUser,
       {"unexpected: warning", kTestUserInfo, kYes}},
      {"id complaining about an unknown user", "echo cuc-no-such-user",
       {"unexpected: /usr/bin/id: 'cuc-no-such-user': no such user",
        "Console User Info UID (null) Console User cuc-no-such-user", kYes}},
      {"a console lookup that reads the terminal", std::string("read line; echo ") + kTestUser,
       {kTestUserInfo, kYes}},
  };
  for (const Case& c : cases) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    Scenario s;
    s.terminal_fd = terminal;
    s.fake_stat = c.fake_stat;
    const auto start = std::chrono::steady_clock::now();
    const Started started = Start(s);
    close(terminal);
    ASSERT_GT(started.pid, 0);
    // Read until every holder of the terminal has closed it (EIO).
    const std::string screen = testing::ReadAll(master);
    close(master);
    const ToolRun run = Finish(started, screen);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.why << ": a lookup was stopped";
    EXPECT_EQ(run.exit_code, 0) << c.why;
    for (const std::string& line : c.must_log) {
      EXPECT_NE(std::find(run.log.begin(), run.log.end(), line), run.log.end()) << c.why << ": no " << line;
    }
  }
}

TEST_F(EndToEndTest, AnAnsweringLookupLeavesNothingRunning) {
  const std::string pid_file = NewPath("background-pid-");
  Scenario s;
  s.fake_stat = "sleep 60 >/dev/null 2>&1 & echo $! > " + pid_file + "; echo " + kTestUser;
  const ToolRun run = Run(s);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.log, (std::vector<std::string>{kBegin, kFinding, kTestUserInfo, kYes}));
  pid_t background = 0;
  std::ifstream(pid_file) >> background;
  ASSERT_GT(background, 0);
  EXPECT_TRUE(EndsWithin(background, 2s)) << "the lookup's background sleep outlived the tool";
  kill(background, SIGKILL);
}

TEST_F(EndToEndTest, EveryDataLimitEndsInAnAnswer) {
  if (UnderValgrind()) GTEST_SKIP() << "valgrind's own memory counts against the limit";
#if defined(CUC_BINARY_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under such a limit";
#endif
  // Below some limit (about 128 KiB with glibc 2.36) the dynamic loader
  // itself cannot start the program: it fails with 127 or a crash before
  // the tool writes anything. From the first limit at which the tool runs,
  // every limit must end in an answer.
  bool tool_ran = false;
  for (rlim_t limit = 64 * 1024; limit <= 1024 * 1024; limit += 8 * 1024) {
    Scenario s;
    s.data_limit = limit;
    const ToolRun run = Run(s);
    const bool loader_failed =
        run.entries.empty() && (run.exit_code == 127 || run.exit_code == 128 + SIGSEGV);
    if (!tool_ran && loader_failed) continue;
    tool_ran = true;
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 49) << "limit " << limit / 1024 << " KiB: status "
                                                             << run.exit_code;
    ASSERT_FALSE(run.log.empty()) << limit;
    EXPECT_EQ(run.log.back(), run.exit_code == 0 ? kYes : kNo) << limit;
  }
  EXPECT_TRUE(tool_ran) << "not even 1 MiB let the program start";
}

// The deployment example with the real binary. The example is run by bash,
// so that a /bin/sh made unusable stops only the tool's lookups.
TEST_F(EndToEndTest, FailSafeExampleScriptBranchesOnEveryAnswer) {
  if (UnderValgrind()) GTEST_SKIP() << "this checks the example script, not the binary";
  struct Case {
    const char* why;
    Scenario scenario;
    int script_status;
    bool deployed;
    const char* says;
  };
  using S = Scenario;
  const S nobody = S{}.With(&S::console_owner, 0);
  const std::string not_a_program = NewPath("not-a-program-");
  std::ofstream(not_a_program) << "not a program\n";
  std::string pid_file;
  for (const Case& c :
       {Case{"0: postpone", S{}, 75, false, "a user is at the console; postponing"},
        Case{"49: go ahead", nobody, 0, true, "nobody is at the console; deploying"},
        Case{"49 from a lookup that cannot start: stop", nobody.With(&S::shell, not_a_program), 1, false,
             "could not find out who is at the console"},
        Case{"49 from a stat that fails by its status and says nothing: stop",
             nobody.With(&S::fake_stat, "echo 'stat: cannot stat' >&2; exit 1"), 1, false,
             "could not find out who is at the console"},
        Case{"a check that outlives the script's limit: stop", HungLookup(&pid_file), 1, false,
             "the check did not end within 1 s"}}) {
    const std::string marker = NewPath("deployed-");
    Scenario s = c.scenario;
    s.program = {"/bin/bash", std::string(CUC_SOURCE_DIR) + "/examples/deploy-unless-user-at-console.sh", "touch",
                 marker};
    s.extra_env = {"CONSOLE_USER_CHECK=" + binary_.string(), "CONSOLE_USER_CHECK_LIMIT=1"};
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = Run(s);
    EXPECT_EQ(run.exit_code, c.script_status) << c.why;
    EXPECT_EQ(access(marker.c_str(), F_OK) == 0, c.deployed) << c.why;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.why;
    const std::string said = "unexpected: deploy-unless-user-at-console: ";
    const auto says = [&](const std::string& line) {
      return line.rfind(said, 0) == 0 && line.find(c.says) != std::string::npos;
    };
    EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(), says)) << c.why << ": " << ::testing::PrintToString(run.log);
    // The tool's own entries come through the example.
    EXPECT_NE(std::find(run.log.begin(), run.log.end(), "Is Any User Logged in Check Begin "), run.log.end()) << c.why;
  }
}

}  // namespace
}  // namespace cuc::e2e

#else

TEST(EndToEndTest, NeedsLinuxMountNamespaces) { GTEST_SKIP() << "mount namespaces are Linux-only"; }

#endif
