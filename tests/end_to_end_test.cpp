// The built binary, run as root in private mount namespaces where a console
// device and a password database of the test's own are bind-mounted over
// /dev/console and /etc/passwd. Nothing on the machine itself changes.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <stdlib.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uid_t kTestUid = 4242;
constexpr const char* kTestUser = "cuc-test-user";

enum class ChildStep { kExec = 100, kUnshare, kMount, kStdio, kIdentity };

struct Scenario {
  uid_t console_owner = kTestUid;
  bool run_as_test_user = false;
  bool ignore_sigchld = false;
  bool close_std_fds = false;
  bool stderr_reader_gone = false;
};

struct ToolRun {
  int exit_code = -1;
  std::vector<std::string> log;  // entries without their prefix
};

class EndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_reason_ = "needs root to make mount namespaces";
      return;
    }
    char pattern[] = "/tmp/cuc-e2e-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      skip_reason_ = "cannot make a temporary folder";
      return;
    }
    dir_ = pattern;
    // World-readable, so the binary runs for the unprivileged test user too.
    chmod(dir_.c_str(), 0755);
    std::ofstream(dir_ / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                   << kTestUser << ":x:" << kTestUid << ":" << kTestUid
                                   << "::/nonexistent:/bin/false\n";
    for (const uid_t owner : {uid_t{0}, kTestUid}) {
      const auto console = ConsoleFile(owner);
      std::ofstream(console).put('\0');
      if (chown(console.c_str(), owner, owner) != 0) skip_reason_ = "cannot chown the test console";
    }
    valgrind_logs_ = dir_ / "valgrind";
    std::filesystem::create_directory(valgrind_logs_);
    chmod(valgrind_logs_.c_str(), 01777);  // writable for the unprivileged run too
    binary_ = dir_ / "console-user-check";
    std::filesystem::copy_file(CONSOLE_USER_CHECK_BINARY, binary_);
    chmod(binary_.c_str(), 0755);

    // Probe the whole setup once; what fails here fails for a reason of the machine's.
    const pid_t probe = fork();
    if (probe == 0) _exit(static_cast<int>(EnterNamespace(ConsoleFile(0))));
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      skip_reason_ = "cannot bind-mount over /dev/console and /etc/passwd in a private mount namespace "
                     "(no unshare, or no /dev/console)";
    }
  }

  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  void TearDown() override {
    if (HasFailure() && !valgrind_logs_.empty()) ADD_FAILURE() << "valgrind said:\n" << ValgrindReports();
  }

  static std::filesystem::path ConsoleFile(uid_t owner) { return dir_ / ("console-" + std::to_string(owner)); }

  // 0 once in a namespace with the test's console and password database.
  static ChildStep EnterNamespace(const std::filesystem::path& console) {
    if (unshare(CLONE_NEWNS) != 0) return ChildStep::kUnshare;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((dir_ / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount(console.c_str(), "/dev/console", nullptr, MS_BIND, nullptr) != 0) {
      return ChildStep::kMount;
    }
    return ChildStep{0};
  }

  // The command line: the binary, or the binary under valgrind when the
  // suite is run with CUC_E2E_VALGRIND naming valgrind.
  static std::vector<std::string> CommandLine() {
    std::vector<std::string> line;
    if (const char* valgrind = getenv("CUC_E2E_VALGRIND"); valgrind != nullptr && *valgrind != '\0') {
      line = {valgrind, "-q", "--error-exitcode=1", "--leak-check=full", "--errors-for-leak-kinds=definite",
              "--log-file=" + (valgrind_logs_ / "%p.log").string()};
    }
    line.push_back(binary_);
    line.push_back("--ignored");
    return line;
  }

  static std::string ValgrindReports() {
    std::string all;
    for (const auto& file : std::filesystem::directory_iterator(valgrind_logs_)) {
      std::ifstream in(file.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  static ToolRun Run(const Scenario& s) {
    const std::string console = ConsoleFile(s.console_owner);
    std::vector<std::string> line = CommandLine();
    std::vector<char*> argv;
    for (std::string& word : line) argv.push_back(word.data());
    argv.push_back(nullptr);
    int log_pipe[2];
    int dead_pipe[2];
    if (pipe2(log_pipe, O_CLOEXEC) != 0 || pipe2(dead_pipe, O_CLOEXEC) != 0) return {};
    close(dead_pipe[0]);  // a log reader that has gone away

    const pid_t pid = fork();
    if (pid == 0) {
      if (ChildStep step = EnterNamespace(console); step != ChildStep{0}) _exit(static_cast<int>(step));
      if (dup2(s.stderr_reader_gone ? dead_pipe[1] : log_pipe[1], STDERR_FILENO) != STDERR_FILENO) {
        _exit(static_cast<int>(ChildStep::kStdio));
      }
      if (s.close_std_fds) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
      }
      if (s.ignore_sigchld) signal(SIGCHLD, SIG_IGN);
      if (s.run_as_test_user && (setgroups(0, nullptr) != 0 || setresgid(kTestUid, kTestUid, kTestUid) != 0 ||
                                 setresuid(kTestUid, kTestUid, kTestUid) != 0)) {
        _exit(static_cast<int>(ChildStep::kIdentity));
      }
      // The environment names root: the tool must not believe it.
      char* envp[] = {const_cast<char*>("USER=root"), const_cast<char*>("LOGNAME=root"),
                      const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      execve(argv[0], argv.data(), envp);
      _exit(static_cast<int>(ChildStep::kExec));
    }
    close(log_pipe[1]);
    close(dead_pipe[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(log_pipe[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(log_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    ToolRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} console-user-check\[\d+:\d+\] (.*))");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      run.log.push_back(std::regex_match(line, match, entry) ? match[1].str() : "unexpected: " + line);
    }
    return run;
  }

  static inline std::string skip_reason_;
  static inline std::filesystem::path dir_;
  static inline std::filesystem::path binary_;
  static inline std::filesystem::path valgrind_logs_;
};

const std::string kBegin = "Is Any User Logged in Check Begin ";
const std::string kFinding = "Finding username via terminal";
const std::string kTestUserInfo = "Console User Info UID 4242 Console User cuc-test-user";

TEST_F(EndToEndTest, RootWithAnotherUserAtTheConsole) {
  const ToolRun run = Run({});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.log, (std::vector<std::string>{kBegin, kFinding, kTestUserInfo, "User Logged in"}));
}

TEST_F(EndToEndTest, RootWithTheConsoleOwnedByRoot) {
  Scenario s;
  s.console_owner = 0;
  const ToolRun run = Run(s);
  EXPECT_EQ(run.exit_code, 49);
  EXPECT_EQ(run.log, (std::vector<std::string>{kBegin, kFinding, "Console User Info UID 0 Console User root",
                                               "User Not Logged in console user is nil"}));
}

TEST_F(EndToEndTest, OrdinaryUserIsLoggedInWithoutAConsoleLookup) {
  Scenario s;
  s.console_owner = 0;
  s.run_as_test_user = true;
  const ToolRun run = Run(s);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.log, (std::vector<std::string>{kBegin, kTestUserInfo, "User Logged in"}));
}

TEST_F(EndToEndTest, RightAnswerWhateverTheCallerLeftBehind) {
  // Each of these, unhandled, turns a logged-in user into exit 49 or a crash.
  struct Case {
    const char* why;
    Scenario scenario;
  };
  Scenario sigchld;
  sigchld.ignore_sigchld = true;
  Scenario closed;
  closed.close_std_fds = true;
  Scenario broken_log;
  broken_log.stderr_reader_gone = true;
  for (const Case& c : {Case{"SIGCHLD ignored", sigchld}, Case{"descriptors 0-2 closed", closed},
                        Case{"log reader gone", broken_log}}) {
    const ToolRun run = Run(c.scenario);
    EXPECT_EQ(run.exit_code, 0) << c.why;
    if (c.scenario.ignore_sigchld) {
      EXPECT_EQ(run.log, (std::vector<std::string>{kBegin, kFinding, kTestUserInfo, "User Logged in"})) << c.why;
    }
  }
}

}  // namespace

#else

TEST(EndToEndTest, NeedsLinuxMountNamespaces) { GTEST_SKIP() << "mount namespaces are Linux-only"; }

#endif
