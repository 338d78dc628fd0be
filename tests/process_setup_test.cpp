// The state the tool puts itself in before any lookup, checked in a forked
// child that starts from the worst a caller can leave behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "exit_statuses.h"
#include "failing_allocation.h"
#include "fork_and_report.h"
#include "process_setup.h"
#include "signal_handling.h"
#if __has_include(<linux/seccomp.h>)
#include <sys/syscall.h>

#include "refuse_calls.h"
#endif
#include "temp_dir.h"
#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>

#include "paths.h"
#endif

namespace cuc {
namespace {

// Checks the state PrepareProcessState leaves behind and the mask SignalsHeld sets. Dispositions,
// mask, environment and descriptors 0 to 2 belong to the whole process, so the set-up runs in
// forked children: each builds a bad start, calls it and packs its findings into the bits of one
// unsigned. InChild carries that number back and the parent turns bits into expectations, with ~0u
// standing for a child that died. The last two tests judge by wait status and standard error
// instead, and the SignalsHeld test runs in the test process itself and must put the mask back.
enum Fault : unsigned {
  kNoDevNull = 1u << 0,  // the test itself cannot run: nothing to compare with
  kSigchldNotDefault = 1u << 1,
  kSignalNotIgnored = 1u << 2,
  kStdFdNotDevNull = 1u << 3,
  kReportedFailure = 1u << 4,
  kTerminationNotHandled = 1u << 5,
  kCallersIgnoreOverridden = 1u << 6,
  kFatalSignalStillBlocked = 1u << 7,
  kStopSignalUnblocked = 1u << 8,
  kWakeSignalNotReady = 1u << 9,
};

// Run it only in a forked child: it closes descriptors 0 to 2 and changes dispositions and the
// mask for good. With standard error gone it can report only through the bits it returns.
unsigned CheckedChild() {
  struct stat dev_null {};
  if (stat("/dev/null", &dev_null) != 0) return kNoDevNull;
  // From defaults, whatever the test runner was started with (a background
  // job of a shell starts with SIGINT and SIGQUIT ignored, and the tool
  // rightly keeps an ignored signal ignored).
  ForEachFatalSignal([](int signal_number) { signal(signal_number, SIG_DFL); });
  // An ignored SIGCHLD survives exec and makes the kernel reap children by itself, so a later wait
  // for one fails with ECHILD.
  signal(SIGCHLD, SIG_IGN);
  // Set to default first, so that an ignore inherited from the test runner cannot satisfy the
  // kSignalNotIgnored check by itself.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  signal(SIGHUP, SIG_IGN);  // as nohup leaves it
  sigset_t blocked;
  sigemptyset(&blocked);
  // Fatal ones, which must act at once, and stop signals and the wake
  // signal, which a shell may leave blocked.
  for (const int signal_number : {SIGTERM, SIGUSR1, SIGTSTP, SIGTTOU, kWriteWakeSignal}) {
    sigaddset(&blocked, signal_number);
  }
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  close(STDERR_FILENO);

  // A reported failure does not end the checks; its bit is joined by whatever else is found wrong.
  unsigned faults = PrepareProcessState() ? 0u : static_cast<unsigned>(kReportedFailure);
  if (DispositionOf(SIGCHLD) != SIG_DFL) faults |= kSigchldNotDefault;
  if (DispositionOf(SIGPIPE) != SIG_IGN || DispositionOf(SIGXFSZ) != SIG_IGN) faults |= kSignalNotIgnored;
  // Written out rather than taken from ForEachFatalSignal, so a signal absent from that helper is
  // still checked. SIGHUP is left out because this child ignores it, and it has its own check
  // below.
  std::vector<int> fatal = {SIGTERM, SIGINT,  SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
                            SIGXCPU, SIGSYS,  SIGTRAP, SIGABRT, SIGBUS,    SIGSEGV, SIGFPE,  SIGILL};
#if defined(SIGRTMIN)
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) fatal.push_back(signal_number);
#endif
  for (const int signal_number : fatal) {
    if (DispositionOf(signal_number) == SIG_DFL || DispositionOf(signal_number) == SIG_IGN) {
      faults |= kTerminationNotHandled;
    }
  }
  if (DispositionOf(SIGHUP) != SIG_IGN) faults |= kCallersIgnoreOverridden;
  sigset_t mask;
  // With a null new set the first argument has no effect and the call only reads the mask. If it
  // fails, the mask holds nothing usable, so the mask checks are skipped.
  if (sigprocmask(SIG_SETMASK, nullptr, &mask) != 0) return faults | kFatalSignalStillBlocked;
  if (sigismember(&mask, SIGTERM) || sigismember(&mask, SIGUSR1)) faults |= kFatalSignalStillBlocked;
  if (!sigismember(&mask, SIGTSTP) || !sigismember(&mask, SIGTTOU)) faults |= kStopSignalUnblocked;
  // A blocked or ignored signal does not interrupt a write that is waiting, so the wake signal
  // needs both a handler and a clear place in the mask.
  if (sigismember(&mask, kWriteWakeSignal) || DispositionOf(kWriteWakeSignal) == SIG_DFL ||
      DispositionOf(kWriteWakeSignal) == SIG_IGN) {
    faults |= kWakeSignalNotReady;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    // st_rdev names a device only for device files, hence the type test before it. One bit serves
    // all three descriptors, so a failure does not tell which one it was.
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != dev_null.st_rdev) faults |= kStdFdNotDevNull;
  }
  return faults;
}

// What `check` returns, run in a forked child.
template <typename Check>
unsigned InChild(Check check) {
  return testing::ForkAndReport(check).value;
}

TEST(PrepareProcessState, RepairsSignalsAndClosedStandardDescriptors) {
  const unsigned faults = InChild(CheckedChild);
  // Must come before the skip: ~0u has every bit set, kNoDevNull too, so a dead child would
  // otherwise pass for a skipped test.
  ASSERT_NE(faults, ~0u) << "the checking child died";
  if (faults & kNoDevNull) GTEST_SKIP() << "no /dev/null to compare descriptors 0 to 2 with";
  EXPECT_FALSE(faults & kSigchldNotDefault) << "SIGCHLD still ignored";
  EXPECT_FALSE(faults & kSignalNotIgnored) << "SIGPIPE or SIGXFSZ not ignored";
  EXPECT_FALSE(faults & kTerminationNotHandled) << "a signal that ends the process by default has no handler";
  EXPECT_FALSE(faults & kFatalSignalStillBlocked) << "fatal signals the caller blocked stay blocked";
  EXPECT_FALSE(faults & kStopSignalUnblocked) << "stop signals the caller blocked were unblocked";
  EXPECT_FALSE(faults & kWakeSignalNotReady) << "the signal that bounds a write has no handler, or is blocked";
  EXPECT_FALSE(faults & kCallersIgnoreOverridden) << "a SIGHUP the caller ignored is handled";
  EXPECT_FALSE(faults & kStdFdNotDevNull) << "descriptor 0, 1 or 2 not on /dev/null";
  EXPECT_FALSE(faults & kReportedFailure) << "reported a failure";
}

// What a standard descriptor is after the set-up, against what it was.
enum Held : unsigned {
  kReplaced = 1u << 0,       // it was open, and is something else now
  kNotNullDevice = 1u << 1,  // closed before, and not /dev/null now
  kNotEmptyPipe = 1u << 2,   // closed before, and not a pipe at end of file now
};

// Device and inode together tell whether a descriptor still refers to the same file; mode and rdev
// tell what kind it is. All zeros stands for a descriptor that is not open.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  dev_t rdev = 0;
};

// A closed descriptor gives mode 0, which is neither a character device nor a FIFO, so the checks
// below count it as not held.
Identity IdentityOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_mode, st.st_rdev};
}

// The poll with no timeout guards the read: an empty pipe with a writer left is not ready, and
// reading it would block. Ready means data or a hang-up, and only the hang-up with nothing left
// reads 0 bytes.
bool AtEndOfFile(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return poll(&p, 1, 0) == 1 && read(fd, &byte, 1) == 0;
}

TEST(PrepareProcessState, HoldsEachClosedStandardDescriptorAndNoOther) {
  struct stat dev_null {};
  if (stat("/dev/null", &dev_null) != 0) GTEST_SKIP() << "no /dev/null to compare with";
  struct Case {
    const char* why;
    std::vector<int> closed;
    bool nothing_opens;  // every open fails, /dev/null and / as well
  };
  const std::vector<Case> cases = {
      // The failed check of descriptor 0 leaves EBADF in errno: the next
      // checks must not read it as their own.
      {"standard input closed", {0}, false},
      {"standard output closed", {1}, false},
      {"standard input closed, nothing can be opened", {0}, true},
      {"all three closed, nothing can be opened", {0, 1, 2}, true},
  };
  std::string not_run;
  for (const Case& c : cases) {
#if !__has_include(<linux/seccomp.h>)
    // Cases that need every open to fail are noted and passed over, so the others still run before
    // the test reports itself skipped.
    if (c.nothing_opens) {
      not_run += std::string(not_run.empty() ? "" : "; ") + c.why;
      continue;
    }
#endif
    // Per descriptor, its Held bits at 4 * fd; bit 12: the set-up reported
    // a failure; bit 13: the case could not be set up.
    const unsigned outcome = InChild([&] {
      // Three things of their own on 0 to 2, none of them /dev/null.
      int in[2];
      int out[2];
      // dup2 leaves the original pipe ends open. Since in[1] stays open, another copy of in[0]
      // would not be at end of file, so only a different pipe can pass the check for closed
      // descriptors.
      if (pipe(in) != 0 || pipe(out) != 0 || dup2(in[0], 0) != 0 || dup2(out[1], 1) != 1) return 1u << 13;
      // Taken before anything is closed, as the comparison for those that stay open. Descriptor 2
      // is whatever the test runner gave.
      Identity before[3] = {IdentityOf(0), IdentityOf(1), IdentityOf(2)};
      for (const int fd : c.closed) close(fd);
#if __has_include(<linux/seccomp.h>)
      // Which open calls exist depends on the architecture and the kernel headers, hence the
      // conditions around the other two.
      std::vector<testing::RefusedCall> refused = {{SYS_openat, EACCES}};
#if defined(SYS_open)
      refused.push_back({SYS_open, EACCES});
#endif
#if defined(SYS_openat2)
      refused.push_back({SYS_openat2, EACCES});
#endif
      // Comes after the pipes are in place and just before the set-up. A seccomp filter cannot be
      // removed, so it has to end with the child.
      if (c.nothing_opens && !testing::RefuseCalls(refused)) return 1u << 13;
#endif
      unsigned faults = PrepareProcessState() ? 0u : 1u << 12;
      for (int fd = 0; fd <= 2; ++fd) {
        const bool was_closed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        const Identity now = IdentityOf(fd);
        unsigned held = 0;
        if (!was_closed) {
          if (now.dev != before[fd].dev || now.ino != before[fd].ino) held |= kReplaced;
        } else if (c.nothing_opens) {
          if (!S_ISFIFO(now.mode) || !AtEndOfFile(fd)) held |= kNotEmptyPipe;
        } else if (!S_ISCHR(now.mode) || now.rdev != dev_null.st_rdev) {
          held |= kNotNullDevice;
        }
        // Held needs three bits, so four per descriptor never overlap. If descriptor 1 was closed
        // and is not on /dev/null now, held is 2 and 2 << 4 gives 0x20; descriptor 2 reaches at
        // most bit 10, below bits 12 and 13.
        faults |= held << (4 * fd);
      }
      return faults;
    });
    ASSERT_NE(outcome, ~0u) << c.why << ": the checking child died";
    ASSERT_EQ(outcome & (1u << 13), 0u) << c.why << ": could not be set up";
    for (int fd = 0; fd <= 2; ++fd) {
      // Undoes the packing: 0x20 gives 0 for descriptor 0, 2 (kNotNullDevice) for descriptor 1 and
      // 0 for descriptor 2.
      const unsigned held = (outcome >> (4 * fd)) & 0xFu;
      EXPECT_FALSE(held & kReplaced) << c.why << ": descriptor " << fd << " was open and was replaced";
      EXPECT_FALSE(held & kNotNullDevice) << c.why << ": descriptor " << fd << " not held with /dev/null";
      EXPECT_FALSE(held & kNotEmptyPipe) << c.why << ": descriptor " << fd << " not held with a pipe at end of file";
    }
    EXPECT_EQ(outcome & (1u << 12), 0u) << c.why << ": reported a failure";
  }
  if (!not_run.empty()) GTEST_SKIP() << "no seccomp here to make every open fail; not run: " << not_run;
}

TEST(PrepareProcessState, KeepsOnlyATimeZoneThatNamesAFile) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.Made());
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string zone = dir / "zone";
  { std::ofstream(zone) << "TZif"; }
  struct Case {
    const char* why;
    std::string tz;
    std::string tzdir;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a FIFO", fifo, "", false},
      {"a FIFO, with the colon", ":" + fifo, "", false},
      {"a device", "/dev/zero", "", false},
      {"a folder", dir.Path(), "", false},
      {"a FIFO by its name in TZDIR", "fifo", dir.Path(), false},
      {"a regular file", zone, "", true},
      {"a regular file by its name in TZDIR", "zone", dir.Path(), true},
      {"no file: a rule", "EST5EDT", "", true},
      {"no file at that path", dir / "missing", "", true},
      {"empty: UTC", "", "", true},
      {"the colon alone", ":", "", true},
  };
  for (const Case& c : cases) {
    // Bit 0: TZ kept; bit 1: the set-up reported a failure.
    const unsigned outcome = InChild([&] {
      setenv("TZ", c.tz.c_str(), 1);
      if (!c.tzdir.empty()) setenv("TZDIR", c.tzdir.c_str(), 1);
      const bool prepared = PrepareProcessState();
      const char* tz = getenv("TZ");
      return (tz != nullptr && c.tz == tz ? 1u : 0u) | (prepared ? 0u : 2u);
    });
    EXPECT_EQ(outcome & 1u, c.kept ? 1u : 0u) << c.why;
    EXPECT_EQ(outcome & 2u, 0u) << c.why << ": reported as a failure";
  }
}

#if defined(__linux__)
// A zone name that is not a path is looked for in the system's zone folder
// too, not only in TZDIR: a FIFO there is dropped at once, before the
// bounded read of the zone would have to cut it short. Each folder of the
// system's gets a FIFO of its own on a tmpfs in a private mount namespace
// (root), over the deepest of its folders that there is.
TEST(PrepareProcessState, DropsAFifoByItsNameInTheSystemsZoneFolder) {
  for (const std::string_view folder : kZoneInfoDirectories) {
    // 0: dropped at once; 1: kept; 2: dropped, but only by the bound; 3: no namespace to do it in.
    const unsigned outcome = InChild([&] {
      const std::string dir(folder);
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3u;
      // A tmpfs over the deepest folder there is, and the rest made in it.
      std::string base = dir;
      while (access(base.c_str(), F_OK) != 0) base = base.substr(0, base.rfind('/'));
      if (mount("tmpfs", base.c_str(), "tmpfs", 0, nullptr) != 0) return 3u;
      for (std::size_t slash = base.size(); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        if (mkdir(dir.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return 3u;
      }
      if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return 3u;
      if (mkfifo((dir + "/cuc-fifo").c_str(), 0644) != 0) return 3u;
      setenv("TZ", "cuc-fifo", 1);
      unsetenv("TZDIR");
      const bool prepared = PrepareProcessState();
      if (getenv("TZ") != nullptr) return 1u;
      return prepared ? 0u : 2u;
    });
    if (outcome == 3) GTEST_SKIP() << "no private mount namespace with a tmpfs over " << folder << " (not root?)";
    EXPECT_EQ(outcome, 0u) << folder << (outcome == 1 ? ": kept" : ": dropped only when its read was cut short");
  }
}
#endif

// A time zone that cannot be looked at for want of memory leaves the state
// not known to be prepared, so the tool says so; with memory it is.
TEST(PrepareProcessState, ATimeZoneThatCannotBeLookedAtIsAnIncompleteSetUp) {
  for (const bool memory : {true, false}) {
    const unsigned prepared = InChild([&] {
      // Long enough that no path to look at fits a string's own buffer.
      setenv("TZ", "America/Argentina/Buenos_Aires", 1);
      unsetenv("TZDIR");
      testing::FailAllocations(!memory);
      const bool ok = PrepareProcessState();
      testing::FailAllocations(false);
      return ok ? 1u : 0u;
    });
    EXPECT_EQ(prepared, memory ? 1u : 0u) << (memory ? "with memory" : "without memory");
  }
}

TEST(SignalsHeld, HoldsWhatItNamesAndPutsBackTheMaskBefore) {
  struct Case {
    const char* why;
    SignalsHeld::Which which;
    std::vector<int> held;
    std::vector<int> not_held;
  };
  std::vector<int> fatal = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, kWriteWakeSignal};
#if defined(SIGRTMIN)
  fatal.push_back(SIGRTMIN);
  fatal.push_back(SIGRTMAX);
#endif
  std::vector<int> all = fatal;
  all.insert(all.end(), {SIGCHLD, SIGWINCH, SIGCONT, SIGPIPE});
  // SIGPIPE is in neither list of the first case, so nothing is claimed about it for kFatal.
  const std::vector<Case> cases = {
      {"the fatal ones: what a handler acts on", SignalsHeld::Which::kFatal, fatal, {SIGCHLD, SIGWINCH, SIGCONT}},
      {"all of them: across a fork", SignalsHeld::Which::kAll, all, {}},
  };
  sigset_t callers;
  sigemptyset(&callers);
  sigaddset(&callers, SIGTSTP);  // one the caller holds itself
  sigset_t saved;
  // Replaces the mask instead of adding to it, so that SIGTSTP is the only signal held at the
  // start, whatever the runner had blocked.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &callers, &saved), 0);
  for (const Case& c : cases) {
    sigset_t inside;
    {
      // The inner scope matters: the destructor must have run before the mask is read into
      // `after`.
      const SignalsHeld held(c.which);
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &inside), 0);
    }
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (const int signal_number : c.held) {
      EXPECT_TRUE(sigismember(&inside, signal_number)) << c.why << ": " << strsignal(signal_number) << " not held";
      EXPECT_FALSE(sigismember(&after, signal_number)) << c.why << ": " << strsignal(signal_number) << " still held";
    }
    for (const int signal_number : c.not_held) {
      EXPECT_FALSE(sigismember(&inside, signal_number)) << c.why << ": " << strsignal(signal_number) << " held";
    }
    // Shows that the hold adds to the caller's mask, and that its end restores that mask rather
    // than clearing it.
    EXPECT_TRUE(sigismember(&inside, SIGTSTP)) << c.why << ": the caller's own held signal let go";
    EXPECT_TRUE(sigismember(&after, SIGTSTP)) << c.why << ": the caller's own held signal let go after";
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
}

// Runs `body` in a forked child after PrepareProcessState; returns the wait
// status and what it wrote to standard error.
template <typename Body>
std::pair<int, std::string> InPreparedChild(Body body) {
  // The bodies passed here end the process themselves, so the wait status carries the result and
  // the returned 0 is not looked at.
  const testing::ChildReport report = testing::ForkAndReport([&] {
    // One body dies by a real fault, which could otherwise leave a core file behind.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    (void)PrepareProcessState();
    body();
    return 0u;
  });
  return {report.status, report.written};
}

TEST(PrepareProcessState, TerminateEndsTheToolWithItsNoAnswer) {
  // As when not even an exception can be allocated.
  const auto [status, written] = InPreparedChild([] { std::terminate(); });
  // The default terminate handler aborts, which would show as death by SIGABRT. An exit status
  // means something only after a normal exit, so this is asserted first.
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), kExitNoUserLoggedIn);
  // The search begins at the bracket closing the entry's prefix, so the varying part before it
  // need not be known.
  EXPECT_NE(written.find("] Caught exception in ExecutePrcess:nameinternal: reason:console-user-check cannot go on\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("] User Not Logged in console user is nil\n"), std::string::npos) << written;
}

TEST(PrepareProcessState, RealFaultStillEndsTheToolWithItsSignal) {
  const auto [status, written] = InPreparedChild([] {
    // Touching a page with no access rights makes the kernel raise the fault, unlike a signal sent
    // with raise or kill. The volatile read keeps the compiler from dropping the access.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANON, -1, 0);
    // A normal exit fails the WIFSIGNALED assertion, so a failed mapping cannot pass for the
    // expected death.
    if (page == MAP_FAILED) _exit(2);
    (void)*static_cast<volatile int*>(page);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << ": " << written;
  // Platforms differ in which of the two they send for a protected page.
  EXPECT_TRUE(WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS) << strsignal(WTERMSIG(status));
}

}  // namespace
}  // namespace cuc
