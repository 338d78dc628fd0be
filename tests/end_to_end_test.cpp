// The built binary, run as root in private mount namespaces where a console
// device, a password database and, where a case needs one, a stat of the
// test's own are bind-mounted over the real ones. Nothing on the machine
// itself changes.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uid_t kTestUid = 4242;
constexpr const char* kTestUser = "cuc-test-user";

enum class ChildStep { kExec = 100, kUnshare, kMount, kStdio, kIdentity, kLimit };

struct Scenario {
  uid_t console_owner = kTestUid;
  bool run_as_test_user = false;
  bool ignore_sigchld = false;
  bool close_std_fds = false;
  bool stderr_reader_gone = false;
  bool log_file_full = false;          // standard error a file at its size limit
  std::string fake_stat;               // script run in place of stat; empty: the real one
  std::vector<std::string> extra_env;  // added to the caller's environment
};

struct ToolRun {
  int exit_code = -1;            // 128 + the signal when it died of one
  std::vector<std::string> log;  // entries without their prefix
};

// A started run: the tool's pid and the read end of its standard error.
struct Started {
  pid_t pid = -1;
  int log_fd = -1;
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
    real_stat_ = FindRealStat();

    // A stat early in the caller's PATH that names the test user.
    std::filesystem::create_directory(dir_ / "caller-bin");
    WriteScript(dir_ / "caller-bin" / "stat", std::string("echo ") + kTestUser);

    // Probe the whole setup once; what fails here fails for a reason of the machine's.
    const pid_t probe = fork();
    if (probe == 0) _exit(static_cast<int>(EnterNamespace(ConsoleFile(0), "")));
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

  static bool UnderValgrind() {
    const char* valgrind = getenv("CUC_E2E_VALGRIND");
    return valgrind != nullptr && *valgrind != '\0';
  }

  static std::filesystem::path ConsoleFile(uid_t owner) { return dir_ / ("console-" + std::to_string(owner)); }

  static void WriteScript(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }

  // The stat the lookup finds along the system's standard utility path.
  static std::filesystem::path FindRealStat() {
    char path[1024];
    if (confstr(_CS_PATH, path, sizeof path) == 0) return {};
    std::stringstream dirs(path);
    for (std::string d; std::getline(dirs, d, ':');) {
      std::error_code ignored;
      const auto candidate = std::filesystem::canonical(std::filesystem::path(d) / "stat", ignored);
      if (!ignored) return candidate;
    }
    return {};
  }

  // 0 once in a namespace with the test's console and password database,
  // and `fake_stat` over the real stat when it is given.
  static ChildStep EnterNamespace(const std::filesystem::path& console, const std::string& fake_stat) {
    if (unshare(CLONE_NEWNS) != 0) return ChildStep::kUnshare;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((dir_ / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount(console.c_str(), "/dev/console", nullptr, MS_BIND, nullptr) != 0) {
      return ChildStep::kMount;
    }
    if (!fake_stat.empty() &&
        (real_stat_.empty() || mount(fake_stat.c_str(), real_stat_.c_str(), nullptr, MS_BIND, nullptr) != 0)) {
      return ChildStep::kMount;
    }
    return ChildStep{0};
  }

  // The command line: the binary, or the binary under valgrind when the
  // suite is run with CUC_E2E_VALGRIND naming valgrind.
  static std::vector<std::string> CommandLine() {
    std::vector<std::string> line;
    if (UnderValgrind()) {
      line = {getenv("CUC_E2E_VALGRIND"), "-q", "--error-exitcode=1", "--leak-check=full",
              "--errors-for-leak-kinds=definite", "--log-file=" + (valgrind_logs_ / "%p.log").string()};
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

  static Started Start(const Scenario& s) {
    const std::string console = ConsoleFile(s.console_owner);
    std::string fake_stat;
    if (!s.fake_stat.empty()) {
      fake_stat = (dir_ / ("fake-stat-" + std::to_string(++scripts_))).string();
      WriteScript(fake_stat, s.fake_stat);
    }
    const std::string full_log = (dir_ / ("full-log-" + std::to_string(++scripts_))).string();
    if (s.log_file_full) std::ofstream(full_log) << "0123456789";
    std::vector<std::string> line = CommandLine();
    std::vector<char*> argv;
    for (std::string& word : line) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The environment names root: the tool must not believe it.
    std::vector<std::string> env = {"USER=root", "LOGNAME=root", "PATH=/usr/bin:/bin"};
    env.insert(env.end(), s.extra_env.begin(), s.extra_env.end());
    std::vector<char*> envp;
    for (std::string& variable : env) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int log_pipe[2];
    int dead_pipe[2];
    if (pipe2(log_pipe, O_CLOEXEC) != 0 || pipe2(dead_pipe, O_CLOEXEC) != 0) return {};
    close(dead_pipe[0]);  // a log reader that has gone away

    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // a group of its own, for a terminal's Ctrl-C
      if (ChildStep step = EnterNamespace(console, fake_stat); step != ChildStep{0}) _exit(static_cast<int>(step));
      int log_fd = s.stderr_reader_gone ? dead_pipe[1] : log_pipe[1];
      if (s.log_file_full) log_fd = open(full_log.c_str(), O_WRONLY | O_APPEND);
      if (dup2(log_fd, STDERR_FILENO) != STDERR_FILENO) _exit(static_cast<int>(ChildStep::kStdio));
      const rlimit no_core{0, 0};
      const rlimit ten_bytes{10, 10};
      if (setrlimit(RLIMIT_CORE, &no_core) != 0 ||
          (s.log_file_full && setrlimit(RLIMIT_FSIZE, &ten_bytes) != 0)) {
        _exit(static_cast<int>(ChildStep::kLimit));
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
      execve(argv[0], argv.data(), envp.data());
      _exit(static_cast<int>(ChildStep::kExec));
    }
    close(log_pipe[1]);
    close(dead_pipe[1]);
    return {pid, log_pipe[0]};
  }

  static ToolRun Finish(const Started& started) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(started.log_fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(started.log_fd);
    int status = 0;
    waitpid(started.pid, &status, 0);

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

  static ToolRun Run(const Scenario& s) { return Finish(Start(s)); }

  static inline std::string skip_reason_;
  static inline std::filesystem::path dir_;
  static inline std::filesystem::path binary_;
  static inline std::filesystem::path valgrind_logs_;
  static inline std::filesystem::path real_stat_;
  static inline int scripts_ = 0;
};

const std::string kBegin = "Is Any User Logged in Check Begin ";
const std::string kFinding = "Finding username via terminal";
const std::string kTestUserInfo = "Console User Info UID 4242 Console User cuc-test-user";
const std::string kRootInfo = "Console User Info UID 0 Console User root";
const std::string kYes = "User Logged in";
const std::string kNo = "User Not Logged in console user is nil";

TEST_F(EndToEndTest, AnswersAndLogs) {
  struct Case {
    const char* why;
    Scenario scenario;
    int exit_code;
    std::vector<std::string> log;
  };
  Scenario root_console;
  root_console.console_owner = 0;
  Scenario ordinary_user = root_console;
  ordinary_user.run_as_test_user = true;
  // Without "--", id would take the name for its -r option and print 0.
  Scenario option_like;
  option_like.fake_stat = "echo -r";
  Scenario caller_environment = root_console;
  caller_environment.extra_env = {"PATH=" + (dir_ / "caller-bin").string() + ":/usr/bin:/bin",
                                  "BASH_FUNC_stat%%=() { echo cuc-test-user; }", "ENV=/nonexistent"};
  Scenario slow_lookup;
  slow_lookup.fake_stat = std::string("sleep 0.5; echo ") + kTestUser;
  Scenario endless_lookup;
  endless_lookup.fake_stat = std::string("exec yes ") + kTestUser;

  const std::vector<Case> cases = {
      {"root with another user at the console", {}, 0, {kBegin, kFinding, kTestUserInfo, kYes}},
      {"root with the console owned by root", root_console, 49, {kBegin, kFinding, kRootInfo, kNo}},
      {"an ordinary user is logged in without a console lookup", ordinary_user, 0,
       {kBegin, kTestUserInfo, kYes}},
      {"a console owner named like an option is looked up as a name", option_like, 0,
       {kBegin, kFinding, "unexpected: /usr/bin/id: '-r': no such user", "Console User Info UID  Console User -r",
        kYes}},
      {"the caller's PATH and exported functions reach no lookup", caller_environment, 49,
       {kBegin, kFinding, kRootInfo, kNo}},
      {"a lookup that takes a while still answers", slow_lookup, 0, {kBegin, kFinding, kTestUserInfo, kYes}},
      {"endless console lookup output is cut off at the cap", endless_lookup, 49,
       {kBegin, kFinding,
        "Caught exception in ExecutePrcess:nameoutput: reason:/bin/sh wrote more than 65536 bytes of output; "
        "its process group was killed",
        "Console User Info UID 0 Console User (null)", kNo}},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.scenario);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.why;
    EXPECT_EQ(run.log, c.log) << c.why;
  }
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
  Scenario full_log;
  full_log.log_file_full = true;
  for (const Case& c : {Case{"SIGCHLD ignored", sigchld}, Case{"descriptors 0-2 closed", closed},
                        Case{"log reader gone", broken_log}, Case{"log file at its size limit", full_log}}) {
    // The size limit holds for valgrind's own log file too, and valgrind
    // does not survive reaching it.
    if (c.scenario.log_file_full && UnderValgrind()) continue;
    const ToolRun run = Run(c.scenario);
    EXPECT_EQ(run.exit_code, 0) << c.why;
    if (c.scenario.ignore_sigchld) {
      EXPECT_EQ(run.log, (std::vector<std::string>{kBegin, kFinding, kTestUserInfo, kYes})) << c.why;
    }
  }
}

// Processes of process group `group` that are still alive (not zombies).
std::vector<pid_t> LiveMembers(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 2));
    char state = '?';
    long parent = 0, process_group = 0;
    fields >> state >> parent >> process_group;
    if (process_group == group && state != 'Z' && state != 'X') members.push_back(std::stoi(name));
  }
  return members;
}

TEST_F(EndToEndTest, TerminationSignalTakesTheHungLookupAlong) {
  struct Case {
    const char* why;
    int signal_number;
    bool to_group;  // as a terminal sends Ctrl-C: to the tool's whole group
  };
  const std::vector<Case> cases = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT by Ctrl-C", SIGINT, true},
      {"SIGHUP", SIGHUP, false},
      {"SIGQUIT", SIGQUIT, false},
  };
  for (const Case& c : cases) {
    const auto pid_file = dir_ / "lookup-pid";
    std::filesystem::remove(pid_file);
    Scenario hung;
    hung.fake_stat = "echo $$ > " + pid_file.string() + ".new && mv " + pid_file.string() + ".new " +
                     pid_file.string() + "; exec sleep 30";
    const Started started = Start(hung);
    ASSERT_GT(started.pid, 0) << c.why;

    pid_t lookup = 0;
    for (auto waited = 0ms; waited < 10s && lookup == 0; waited += 10ms) {
      std::this_thread::sleep_for(10ms);
      std::ifstream(pid_file) >> lookup;
    }
    ASSERT_GT(lookup, 0) << c.why << ": the lookup never started";
    const pid_t lookup_group = getpgid(lookup);
    ASSERT_GT(lookup_group, 0) << c.why;
    ASSERT_NE(lookup_group, started.pid) << c.why << ": the lookup shares the tool's group";

    ASSERT_EQ(kill(c.to_group ? -started.pid : started.pid, c.signal_number), 0) << c.why;
    // Not read to its end: a surviving lookup would hold the log open.
    int status = 0;
    ASSERT_EQ(waitpid(started.pid, &status, 0), started.pid) << c.why;
    close(started.log_fd);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
        << c.why << ": wait status " << status;

    std::vector<pid_t> left = LiveMembers(lookup_group);
    for (auto waited = 0ms; waited < 2s && !left.empty(); waited += 20ms) {
      std::this_thread::sleep_for(20ms);
      left = LiveMembers(lookup_group);
    }
    EXPECT_TRUE(left.empty()) << c.why << ": " << left.size() << " process(es) of the lookup survived";
    for (const pid_t p : left) kill(p, SIGKILL);
  }
}

}  // namespace

#else

TEST(EndToEndTest, NeedsLinuxMountNamespaces) { GTEST_SKIP() << "mount namespaces are Linux-only"; }

#endif
