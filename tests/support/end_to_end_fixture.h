// Runs the built binary as root in private mount namespaces where a console
// device, a password database and, where a case needs them, a stat of the
// test's own and a /dev with a system log socket of the test's own are
// bind-mounted over the real ones. Nothing on the machine itself changes.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bounds.h"
#include "expected_log.h"
#include "log_readers.h"
#include "proc.h"
#include "refuse_calls.h"

namespace cuc::e2e {

using expected::kBegin;
using expected::kFinding;
using expected::kNo;
using expected::kYes;
using testing::EndsWithin;
using testing::LiveMembers;
using testing::LocalTimeNow;
using testing::RefuseCalls;
using testing::RefusedCall;
using testing::ReadProcStat;
using testing::MakeFullPipe;
using testing::MakeStalledTerminal;

using namespace std::chrono_literals;

constexpr uid_t kTestUid = 4242;
constexpr const char* kTestUser = "cuc-test-user";
constexpr uid_t kUnknownUid = 4343;  // in no password database of the tests
// glibc starts getpwuid_r with a buffer of 1024 bytes (sysconf(_SC_GETPW_R_SIZE_MAX)).
constexpr std::size_t kLongGecosBytes = 20000;
// Past the 1 MiB the tool's buffer for its own entry grows to: written out,
// not taken from the code, so that a limit that moves fails the test.
constexpr std::size_t kPastTheLimitGecosBytes = 1 << 20;

enum class ChildStep {
  kExec = 100, kUnshare, kMount, kStdio, kIdentity, kLimit, kTerminal, kSignals, kFolder, kFork, kFilter,
};

enum class Identity {
  kRoot,
  kTestUser,            // real and effective
  kEffectiveRootOnly,   // real uid the test user, effective uid root
  kUnknownUser,         // a uid the password database has no entry for
};

// Who starts the tool: the test's own child, or a middle process that does,
// waits for it and ends with its status (128 + the signal when it died of one).
enum class Starter {
  kDirect,
  kBackgroundJob,   // a session leader with the terminal starts the tool in a background group of its own
  kForegroundJob,   // the same, the tool's group made the terminal's foreground group
  kPidNamespace,    // the tool is pid 1 of a pid namespace of its own, as a container's entry point
};

// What the tool's standard error is, said one way: its kind, and for kOn
// the test's descriptor.
struct StandardError {
  enum class Kind {
    kLogPipe,     // a pipe the test reads (the run's log)
    kClosed,      // descriptor 2 alone closed
    kReaderGone,  // a pipe whose reader has closed its end
    kFullFile,    // a file at its size limit
    kOn,          // a descriptor of the test's
  };
  Kind kind = Kind::kLogPipe;
  int fd = -1;
  static StandardError Closed() { return {Kind::kClosed}; }
  static StandardError ReaderGone() { return {Kind::kReaderGone}; }
  static StandardError FullFile() { return {Kind::kFullFile}; }
  // On `fd`; one below 0 (a helper that made none) leaves the log pipe.
  static StandardError On(int fd) { return fd < 0 ? StandardError{} : StandardError{Kind::kOn, fd}; }
};

struct Scenario {
  uid_t console_owner = kTestUid;
  Identity identity = Identity::kRoot;
  bool ignore_sigchld = false;
  bool close_std_fds = false;
  StandardError standard_error;        // the log pipe unless a test says otherwise
  int terminal_fd = -1;                // a pseudo-terminal's other end: controlling terminal, with tostop
  bool syslog = false;                 // a /dev of the test's own, with a system log socket
  bool no_dev_null = false;            // a /dev of the test's own, without /dev/null
  bool close_stdin = false;
  bool close_stdout = false;
  std::string fake_stat;               // script run in place of stat; empty: the real one
  std::string before_id;               // script run by the UID lookup before the real id; empty: none
  std::vector<std::string> extra_env;  // added to the caller's environment
  std::vector<int> blocked_signals;    // in the mask the tool inherits
  std::vector<int> ignored_signals;    // ignored, as the tool inherits them across its exec
  std::chrono::microseconds alarm{};   // a caller's timer (alarm(2), setitimer(2)), which survives execve
  rlim_t data_limit = 0;               // RLIMIT_DATA in bytes; 0 for none
  std::vector<std::string> program;    // run in place of the binary, in the same setting
  bool folder_removed = false;         // the caller's working directory deleted before the start
  Starter starter = Starter::kDirect;
  std::string shell;                   // bind-mounted over /bin/sh; empty: the real one
  bool long_passwd_entry = false;      // the test user's entry far longer than the C library's first buffer
  bool passwd_entry_past_limit = false;  // the test user's entry longer than the tool's buffer may grow
  std::vector<RefusedCall> refused_calls;  // a seccomp filter refuses these, for the tool and all it starts
  bool no_proc = false;                // an empty /proc: no /proc/self/fd, so no /dev/fd either
  int callers_descriptor = -1;         // a descriptor of the caller's left open at this number
  rlim_t descriptor_soft_limit = 0;    // RLIMIT_NOFILE set to these after it; 0 for unchanged
  rlim_t descriptor_hard_limit = 0;
  bool syslog_full = false;            // with syslog: its queue full before the run starts
  bool tracefs = false;                // tracefs mounted at TracefsPath() in the tool's namespace

  // A copy with one field set, so that a table row says in place what it
  // changes: Scenario{}.With(&Scenario::console_owner, 0).
  template <typename Field, typename Value>
  Scenario With(Field Scenario::*field, Value&& value) const {
    Scenario changed = *this;
    changed.*field = std::forward<Value>(value);
    return changed;
  }
};

struct Entry {
  std::string when;       // "YYYY-MM-DD HH:MM:SS.mmm"
  long pid = 0;
  unsigned long long tid = 0;
  std::string message;
};

struct ToolRun {
  int exit_code = -1;                // 128 + the signal when it died of one
  std::vector<std::string> log;      // entries without their prefix
  std::vector<Entry> entries;        // the same, with their prefix taken apart
  std::vector<std::string> syslog;   // datagrams the system log socket received
  std::string started_at, ended_at;  // the local time around the run, as the prefix writes it
  std::chrono::microseconds cpu{};   // processor time of the test's child (user and system)
};

// A started run: the tool's pid, the read end of its standard error and,
// with a system log, the socket that receives it.
struct Started {
  pid_t pid = -1;        // the test's child: the tool, or the middle process that started it
  pid_t tool_pid = -1;   // the tool itself, as the test's pid namespace sees it
  int log_fd = -1;
  int syslog_fd = -1;
  std::string started_at;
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
    std::ofstream(dir_ / "passwd-long") << "root:x:0:0:root:/root:/bin/sh\n"
                                        << kTestUser << ":x:" << kTestUid << ":" << kTestUid << ":"
                                        << std::string(kLongGecosBytes, 'g') << ":/nonexistent:/bin/false\n";
    std::ofstream(dir_ / "passwd-past-limit") << "root:x:0:0:root:/root:/bin/sh\n"
                                              << kTestUser << ":x:" << kTestUid << ":" << kTestUid << ":"
                                              << std::string(kPastTheLimitGecosBytes, 'g') << ":/nonexistent:/bin/false\n";
    for (const uid_t owner : {uid_t{0}, kTestUid}) {
      const auto console = ConsoleFile(owner);
      std::ofstream(console).put('\0');
      if (chown(console.c_str(), owner, owner) != 0) skip_reason_ = "cannot chown the test console";
    }
    valgrind_logs_ = dir_ / "valgrind";
    std::filesystem::create_directory(valgrind_logs_);
    chmod(valgrind_logs_.c_str(), 01777);  // writable for the unprivileged run too
    std::filesystem::create_directory(dir_ / "real-dev");
    binary_ = dir_ / "console-user-check";
    std::filesystem::copy_file(CONSOLE_USER_CHECK_BINARY, binary_);
    chmod(binary_.c_str(), 0755);
    real_stat_ = FindRealStat();
    std::filesystem::copy_file("/usr/bin/id", dir_ / "real-id");

    // A stat early in the caller's PATH that names the test user.
    std::filesystem::create_directory(dir_ / "caller-bin");
    WriteScript(dir_ / "caller-bin" / "stat", std::string("echo ") + kTestUser);

    // Probe the whole setup once; what fails here fails for a reason of the machine's.
    const pid_t probe = fork();
    if (probe == 0) _exit(static_cast<int>(EnterNamespace(ConsoleFile(0), "", dir_ / "passwd")));
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      skip_reason_ = "cannot bind-mount over /dev, /dev/console and /etc/passwd in a private mount namespace "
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
    // Only valgrind's own reports: a failure without one is already told.
    if (HasFailure() && UnderValgrind() && !valgrind_logs_.empty()) {
      const std::string reports = ValgrindReports();
      if (!reports.empty()) ADD_FAILURE() << "valgrind said:\n" << reports;
    }
  }

  static bool UnderValgrind() {
    const char* valgrind = getenv("CUC_E2E_VALGRIND");
    return valgrind != nullptr && *valgrind != '\0';
  }

  // Where a run with `tracefs` finds it; whether it can be mounted at all.
  static std::filesystem::path TracefsPath() { return dir_ / "tracefs"; }
  static bool CanMountTracefs() {
    std::filesystem::create_directory(TracefsPath());
    const pid_t probe = fork();
    if (probe == 0) {
      _exit(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("nodev", TracefsPath().c_str(), "tracefs", 0, nullptr) == 0
                ? 0
                : 1);
    }
    int status = 0;
    return probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  static std::filesystem::path ConsoleFile(uid_t owner) { return dir_ / ("console-" + std::to_string(owner)); }

  static std::string NewPath(const std::string& stem) { return (dir_ / (stem + std::to_string(++paths_))).string(); }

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

  static bool BindFile(const std::filesystem::path& source, const std::filesystem::path& target) {
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }

  // A /dev of the test's own: the real nodes a run uses, and `syslog_socket`
  // as /dev/log.
  static bool PrivateDev(const std::filesystem::path& syslog_socket, bool with_null = true) {
    const auto real_dev = dir_ / "real-dev";
    if (mount("/dev", real_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      return false;
    }
    for (const std::string node : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"}) {
      if (node == "null" && !with_null) continue;
      if (std::filesystem::exists(real_dev / node) && !BindFile(real_dev / node, std::filesystem::path("/dev") / node)) {
        return false;
      }
    }
    if (symlink("/proc/self/fd", "/dev/fd") != 0) return false;
    if (std::filesystem::exists(real_dev / "pts")) {
      mkdir("/dev/pts", 0755);
      if (mount((real_dev / "pts").c_str(), "/dev/pts", nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    }
    if (!syslog_socket.empty() && !BindFile(syslog_socket, "/dev/log")) return false;
    return umount2(real_dev.c_str(), MNT_DETACH) == 0;
  }

  // 0 once in a namespace with the test's console and password database,
  // `syslog_socket` as /dev/log when it is given (the probe passes a plain
  // file), and `fake_stat` over the real stat when it is given.
  static ChildStep EnterNamespace(const std::filesystem::path& console, const std::string& fake_stat,
                                  const std::filesystem::path& syslog_socket = {}, bool private_dev = false,
                                  bool with_null = true, const Scenario& s = {}) {
    if (unshare(CLONE_NEWNS) != 0) return ChildStep::kUnshare;
    const auto passwd =
        dir_ / (s.passwd_entry_past_limit ? "passwd-past-limit" : s.long_passwd_entry ? "passwd-long" : "passwd");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      return ChildStep::kMount;
    }
    // Over what /bin/sh resolves to (on Debian, dash).
    if (!s.shell.empty() && mount(s.shell.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) != 0) return ChildStep::kMount;
    if ((private_dev || !syslog_socket.empty()) && !PrivateDev(syslog_socket, with_null)) return ChildStep::kMount;
    if (!BindFile(console, "/dev/console")) return ChildStep::kMount;
    if (s.no_proc && mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0) return ChildStep::kMount;
    if (s.tracefs && mount("nodev", TracefsPath().c_str(), "tracefs", 0, nullptr) != 0) return ChildStep::kMount;
    if (!fake_stat.empty() &&
        (real_stat_.empty() || mount(fake_stat.c_str(), real_stat_.c_str(), nullptr, MS_BIND, nullptr) != 0)) {
      return ChildStep::kMount;
    }
    if (!s.before_id.empty()) {
      // The real id is copied first: the script runs it once it has done its part.
      const std::string fake_id = NewPath("fake-id-");
      WriteScript(fake_id, s.before_id + "\nexec " + (dir_ / "real-id").string() + " \"$@\"");
      if (mount(fake_id.c_str(), "/usr/bin/id", nullptr, MS_BIND, nullptr) != 0) return ChildStep::kMount;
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

  static int BoundDatagramSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  [[noreturn]] static void fail(ChildStep step) { _exit(static_cast<int>(step)); }

  // The caller's descriptor at its number, then the limits lowered below it.
  static bool LeaveDescriptorAndLimits(const Scenario& s) {
    if (s.callers_descriptor >= 0) {
      rlimit limit{};
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
      limit.rlim_cur = limit.rlim_max;
      const int fd = open("/dev/null", O_RDONLY);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || fd < 0 || dup2(fd, s.callers_descriptor) != s.callers_descriptor) {
        return false;
      }
      close(fd);
    }
    if (s.descriptor_soft_limit == 0) return true;
    const rlimit lowered{s.descriptor_soft_limit, s.descriptor_hard_limit};
    return setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }

  // In the forked child: everything the caller leaves the tool, then exec.
  // In the middle process: starts the tool as `s.starter` says, hands its
  // pid to the test through `pid_fd`, and ends as the tool did.
  static pid_t StartThroughMiddle(const Scenario& s, int pid_fd) {
    if (s.starter == Starter::kPidNamespace && unshare(CLONE_NEWPID) != 0) fail(ChildStep::kUnshare);
    const pid_t tool = fork();
    if (tool < 0) fail(ChildStep::kFork);
    if (tool == 0) {
      if (s.starter != Starter::kPidNamespace) {
        if (setpgid(0, 0) != 0) fail(ChildStep::kTerminal);
        if (s.starter == Starter::kForegroundJob) {
          // From a background group, tcsetpgrp would stop the caller but for this.
          signal(SIGTTOU, SIG_IGN);
          if (tcsetpgrp(STDERR_FILENO, getpid()) != 0) fail(ChildStep::kTerminal);
          signal(SIGTTOU, SIG_DFL);
        }
      }
      return 0;
    }
    (void)!write(pid_fd, &tool, sizeof tool);
    close(pid_fd);
    int status = 0;
    while (waitpid(tool, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(ExitCode(status));
  }

  // What Start made ready for the child that becomes the tool: the files
  // of its namespace, its descriptors, its command line and environment.
  struct Prepared {
    std::string console, fake_stat, syslog_socket, full_log, folder;
    int log_fd = -1;  // its standard error, unless the scenario says otherwise
    int pid_fd = -1;  // where a middle process reports the tool's pid
    std::vector<char*> argv, envp;
  };

  [[noreturn]] static void BecomeTool(const Scenario& s, Prepared& p) {
    // A clean caller's dispositions, whatever the suite was started with (a
    // background job of a shell starts with SIGINT and SIGQUIT ignored).
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) (void)signal(signal_number, SIG_DFL);
    if (s.terminal_fd >= 0) {
      // Session leader with the terminal as its controlling one, and so in
      // its foreground group, as a login shell's job is.
      if (setsid() < 0 || ioctl(s.terminal_fd, TIOCSCTTY, 0) != 0) fail(ChildStep::kTerminal);
      termios settings{};
      if (tcgetattr(s.terminal_fd, &settings) != 0) fail(ChildStep::kTerminal);
      settings.c_lflag |= TOSTOP;
      settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      if (tcsetattr(s.terminal_fd, TCSANOW, &settings) != 0) fail(ChildStep::kTerminal);
      for (int fd = 0; fd <= 2; ++fd) {
        if (dup2(s.terminal_fd, fd) != fd) fail(ChildStep::kStdio);
      }
    } else {
      setpgid(0, 0);  // a group of its own, for a terminal's Ctrl-C
    }
    if (ChildStep step = EnterNamespace(p.console, p.fake_stat, p.syslog_socket, s.no_dev_null, !s.no_dev_null, s);
        step != ChildStep{0}) {
      fail(step);
    }
    if (s.terminal_fd < 0) {
      if (s.standard_error.kind == StandardError::Kind::kOn) p.log_fd = s.standard_error.fd;
      if (s.standard_error.kind == StandardError::Kind::kFullFile) p.log_fd = open(p.full_log.c_str(), O_WRONLY | O_APPEND);
      if (dup2(p.log_fd, STDERR_FILENO) != STDERR_FILENO) fail(ChildStep::kStdio);
    }
    const rlimit no_core{0, 0};
    const rlimit ten_bytes{10, 10};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0 || (s.standard_error.kind == StandardError::Kind::kFullFile && setrlimit(RLIMIT_FSIZE, &ten_bytes) != 0)) {
      fail(ChildStep::kLimit);
    }
    if (s.close_std_fds) {
      close(STDIN_FILENO);
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    }
    if (s.close_stdin) close(STDIN_FILENO);
    if (s.close_stdout) close(STDOUT_FILENO);
    if (s.standard_error.kind == StandardError::Kind::kClosed) close(STDERR_FILENO);
    if (s.ignore_sigchld) signal(SIGCHLD, SIG_IGN);
    for (const int signal_number : s.ignored_signals) signal(signal_number, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : s.blocked_signals) sigaddset(&blocked, signal_number);
    if (sigprocmask(SIG_SETMASK, &blocked, nullptr) != 0) fail(ChildStep::kSignals);
    if (s.identity != Identity::kRoot) {
      const uid_t real = s.identity == Identity::kUnknownUser ? kUnknownUid : kTestUid;
      const uid_t effective = s.identity == Identity::kEffectiveRootOnly ? 0 : real;
      if (setgroups(0, nullptr) != 0 || setresgid(real, real, real) != 0 ||
          setresuid(real, effective, effective) != 0) {
        fail(ChildStep::kIdentity);
      }
    }
    if (s.starter != Starter::kDirect) {
      StartThroughMiddle(s, p.pid_fd);
    }
    close(p.pid_fd);
    if (s.folder_removed && (mkdir(p.folder.c_str(), 0755) != 0 || chdir(p.folder.c_str()) != 0 || rmdir(p.folder.c_str()) != 0)) {
      fail(ChildStep::kFolder);
    }
    if (s.alarm.count() > 0) {
      itimerval callers{};
      callers.it_value.tv_sec = static_cast<time_t>(s.alarm / 1s);
      callers.it_value.tv_usec = static_cast<suseconds_t>((s.alarm % 1s).count());
      if (setitimer(ITIMER_REAL, &callers, nullptr) != 0) fail(ChildStep::kSignals);
    }
    if (s.data_limit > 0) {
      const rlimit data{s.data_limit, s.data_limit};
      if (setrlimit(RLIMIT_DATA, &data) != 0) fail(ChildStep::kLimit);
    }
    if (!LeaveDescriptorAndLimits(s)) fail(ChildStep::kLimit);
    if (!s.refused_calls.empty() && !RefuseCalls(s.refused_calls)) fail(ChildStep::kFilter);
    execve(p.argv[0], p.argv.data(), p.envp.data());
    fail(ChildStep::kExec);
  }

  static Started Start(const Scenario& s) {
    const std::string console = ConsoleFile(s.console_owner);
    std::string fake_stat;
    if (!s.fake_stat.empty()) {
      fake_stat = NewPath("fake-stat-");
      WriteScript(fake_stat, s.fake_stat);
    }
    const std::string full_log = NewPath("full-log-");
    if (s.standard_error.kind == StandardError::Kind::kFullFile) std::ofstream(full_log) << "0123456789";
    Started started;
    std::string syslog_socket;
    if (s.syslog) {
      syslog_socket = NewPath("syslog-");
      started.syslog_fd = BoundDatagramSocket(syslog_socket);
      if (started.syslog_fd < 0 || (s.syslog_full && !testing::FillDatagramQueue(syslog_socket))) return {};
    }
    std::vector<std::string> line = s.program.empty() ? CommandLine() : s.program;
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
    int pid_pipe[2];
    if (pipe2(log_pipe, O_CLOEXEC) != 0 || pipe2(dead_pipe, O_CLOEXEC) != 0 || pipe2(pid_pipe, O_CLOEXEC) != 0) return {};
    const std::string folder = NewPath("removed-folder-");
    close(dead_pipe[0]);  // a log reader that has gone away

    started.started_at = LocalTimeNow();
    const pid_t pid = fork();
    if (pid == 0) {
      close(pid_pipe[0]);
      Prepared prepared{console, fake_stat, syslog_socket, full_log, folder,
                        s.standard_error.kind == StandardError::Kind::kReaderGone ? dead_pipe[1] : log_pipe[1],
                        pid_pipe[1], argv, envp};
      BecomeTool(s, prepared);
    }
    if (s.terminal_fd < 0) setpgid(pid, pid);
    close(log_pipe[1]);
    close(dead_pipe[1]);
    close(pid_pipe[1]);
    started.pid = pid;
    started.tool_pid = pid;
    if (s.starter != Starter::kDirect && read(pid_pipe[0], &started.tool_pid, sizeof started.tool_pid) <= 0) {
      started.tool_pid = -1;
    }
    close(pid_pipe[0]);
    started.log_fd = log_pipe[0];
    return started;
  }

  static void ParseEntries(const std::string& text, ToolRun& run) {
    const std::regex entry(
        R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) console-user-check\[(\d+):(\d+)\] (.*))");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_match(line, match, entry)) {
        run.entries.push_back({match[1], std::stol(match[2]), std::stoull(match[3]), match[4]});
        run.log.push_back(match[4].str());
      } else {
        run.log.push_back("unexpected: " + line);
      }
    }
  }

  static std::string ReadAll(int fd) { return testing::ReadAll(fd); }

  static int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

  static ToolRun Finish(const Started& started, const std::string& more_log = {}) {
    const std::string text = more_log + ReadAll(started.log_fd);
    close(started.log_fd);
    int status = 0;
    rusage usage{};
    wait4(started.pid, &status, 0, &usage);

    ToolRun run;
    run.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    run.ended_at = LocalTimeNow();
    run.started_at = started.started_at;
    run.exit_code = ExitCode(status);
    ParseEntries(text, run);
    if (started.syslog_fd >= 0) {
      char buffer[8192];
      ssize_t n;
      while ((n = recv(started.syslog_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        run.syslog.emplace_back(buffer, static_cast<std::size_t>(n));
      }
      close(started.syslog_fd);
    }
    return run;
  }

  // A whole run, bounded by the documented worst case and a minute more (for
  // valgrind on a loaded machine): a hang fails the test, as in FinishWithin.
  static ToolRun Run(const Scenario& s) { return FinishWithin(Start(s), kWorstCaseThroughSyslog + 60s); }

  // Whether the test's child `pid` has exited (not yet reaped).
  static bool Exited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // Finish, but a tool that has not ended within `patience` is killed
  // (with its middle process, if any) and the run reports exit code -1, so
  // a hang fails the test instead of holding up the suite.
  static ToolRun FinishWithin(const Started& started, std::chrono::milliseconds patience) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool killed = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{started.log_fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0) {
        kill(started.tool_pid, SIGKILL);
        kill(started.pid, SIGKILL);
        killed = true;
        break;
      }
      char buffer[4096];
      const ssize_t n = read(started.log_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    // Standard error elsewhere than the log pipe ends the reading at once:
    // the tool itself must still end within the patience.
    while (!killed && !Exited(started.pid)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(started.tool_pid, SIGKILL);
        kill(started.pid, SIGKILL);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Everything there was is read (whatever still holds the log, a killed
    // tool's lookups, no longer matters): Finish only reaps and parses.
    close(started.log_fd);
    Started rest = started;
    rest.log_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ToolRun run = Finish(rest, text);
    if (killed) run.exit_code = -1;
    return run;
  }

  // A hung console lookup that writes its shell's pid to a file first; the
  // pid once it is there, or 0.
  static Scenario HungLookup(std::string* pid_file) {
    *pid_file = NewPath("lookup-pid-");
    Scenario hung;
    hung.fake_stat = "echo $$ > " + *pid_file + ".new && mv " + *pid_file + ".new " + *pid_file + "; exec sleep 300";
    return hung;
  }
  static pid_t WaitForPid(const std::string& pid_file) {
    pid_t pid = 0;
    for (auto waited = 0ms; waited < 10s && pid == 0; waited += 10ms) {
      std::this_thread::sleep_for(10ms);
      std::ifstream(pid_file) >> pid;
    }
    return pid;
  }

  static inline std::string skip_reason_;
  static inline std::filesystem::path dir_;
  static inline std::filesystem::path binary_;
  static inline std::filesystem::path valgrind_logs_;
  static inline std::filesystem::path real_stat_;
  static inline int paths_ = 0;
};

inline const std::string kTestUserInfo = expected::Info("4242", kTestUser);
inline const std::string kRootInfo = expected::Info("0", "root");

}  // namespace cuc::e2e
