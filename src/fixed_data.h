// Everything the tool says and runs is fixed here: log messages, lookup
// commands, the names that stand for "no user", exit statuses and bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace cuc {

inline constexpr std::string_view kProgramName = "console-user-check";

// Log messages; "%@" is replaced by a text argument, in order. Log readers
// match them byte for byte: odd spellings, trailing blanks and line ends stay.
inline constexpr std::string_view kMsgCheckBegin = "Is Any User Logged in Check Begin ";
inline constexpr std::string_view kMsgFindingViaTerminal = "Finding username via terminal";
inline constexpr std::string_view kMsgConsoleUserInfo = "Console User Info UID %@ Console User %@";
inline constexpr std::string_view kMsgUserLoggedIn = "User Logged in";
inline constexpr std::string_view kMsgUserNotLoggedIn = "User Not Logged in console user is nil";
inline constexpr std::string_view kMsgCaptureFailed =
    "Caught exception in ExecutePrcess:name%@: reason:%@\n";
inline constexpr std::string_view kMsgUndecodableChunk = "strsample is nil \n";
// Written, with the answer 49, when the tool cannot go on at all (not even
// an exception could be made): a failure like a lookup's, in the same words.
inline constexpr std::string_view kMsgCannotGoOn =
    "Caught exception in ExecutePrcess:nameinternal: reason:console-user-check cannot go on\n";

// How the logger shows an absent text argument.
inline constexpr std::string_view kAbsentText = "(null)";

// Kinds of capture failure, reported as the failure's name.
inline constexpr std::string_view kFailureLaunch = "launch";
inline constexpr std::string_view kFailureRead = "read";
inline constexpr std::string_view kFailureWait = "wait";
inline constexpr std::string_view kFailureTimeout = "timeout";
inline constexpr std::string_view kFailureOutputLimit = "output";
inline constexpr std::string_view kFailureInternal = "internal";
inline constexpr std::string_view kFailureSignal = "signal";  // the lookup was killed by a signal

// Names that stand for no logged-in user, compared exactly, in this order.
inline constexpr std::string_view kPlaceholderUserNames[] = {"NULL", "nil", "(null)", "<none>", "<null>", "root"};

// Console owner lookup: an outer shell runs an inner one that asks stat for
// the owner of the console device. BSD stat takes -f and %Su, GNU stat -c and %U.
inline constexpr std::string_view kShellPath = "/bin/sh";
inline constexpr std::string_view kShellCommandOption = "-c";
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
inline constexpr std::string_view kConsoleOwnerScript = "/bin/sh -c 'stat -f %Su /dev/console'";
#else
inline constexpr std::string_view kConsoleOwnerScript = "/bin/sh -c 'stat -c %U /dev/console'";
#endif

// UID lookup: "/usr/bin/id -u -- NAME", or "-u" alone without a name. The
// "--" keeps a name that starts with "-" from being read as options.
inline constexpr std::string_view kIdPath = "/usr/bin/id";
inline constexpr std::string_view kIdUserOption = "-u";
inline constexpr std::string_view kEndOfOptions = "--";

// Lookups see no environment of the caller's, only PATH set to the system's
// standard utility path; this one stands in where the system names none.
inline constexpr std::string_view kPathVariable = "PATH=";
inline constexpr std::string_view kFallbackUtilityPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// Every lookup starts here, whatever folder the caller was in (it may be gone).
inline constexpr std::string_view kRootPath = "/";
// What closed standard descriptors are put on.
inline constexpr std::string_view kDevNullPath = "/dev/null";
// Lists the process's open descriptors, where the system has it.
inline constexpr std::string_view kOpenDescriptorsPath = "/dev/fd";
// Where the C library looks for a TZ zone name that is not a path (besides
// TZDIR): glibc's and most systems', then macOS's.
inline constexpr std::string_view kZoneInfoDirectories[] = {"/usr/share/zoneinfo", "/var/db/timezone/zoneinfo"};

// The system log's socket, where the tool talks to it itself.
inline constexpr std::string_view kSyslogSocketPath = "/dev/log";

inline constexpr int kExitUserLoggedIn = 0;
inline constexpr int kExitNoUserLoggedIn = 49;
// A forked child whose set-up or exec failed, as a shell reports a command it cannot run.
inline constexpr int kExitChildSetupFailed = 127;

// Each read of a child's output takes at most this many bytes.
inline constexpr std::size_t kReadChunkSize = 1024;

// A lookup that has not closed its output and exited by then is stopped, so
// a hung stat or id cannot hang the deployment that runs this check. (The
// tool's own getpwuid_r runs in the process and has no such bound.)
inline constexpr std::chrono::milliseconds kLookupTimeout{30000};
// A lookup that writes more than this is stopped: its answer is one line, and
// endless output must not cost the tool its memory or flood the log.
inline constexpr std::size_t kMaxLookupOutput = 64 * 1024;
// The longest one log entry waits for standard error to take it. A caller
// that stops reading costs one such wait, not one per entry.
inline constexpr std::chrono::milliseconds kLogWriteTimeout{1000};
// After a lookup's process group is killed, how long to wait to reap it.
inline constexpr std::chrono::milliseconds kReapGrace{1000};
// Of what a lookup writes to its standard error, this much is passed on to
// the tool's; the rest is drained and dropped, so the log stays bounded.
inline constexpr std::size_t kMaxPassedThroughErrorOutput = 64 * 1024;
// Without an exit notifier, the pauses between looks for a lookup's exit:
// short at first (id exits within a millisecond of its output), growing to
// a cap that keeps a slow lookup from costing processor time.
inline constexpr std::chrono::microseconds kFirstExitPause{50};
inline constexpr std::chrono::microseconds kLongestExitPause{50000};
// The longest single poll(2); longer waits loop, so the count fits its int.
inline constexpr std::chrono::milliseconds kLongestPoll{60000};
// A write to standard error still waiting at its deadline is interrupted
// again this often until it returns (one signal may land before the write
// begins); the helper thread that does it needs no more stack than this.
inline constexpr std::chrono::milliseconds kWriteAlarmRepeat{10};
inline constexpr std::size_t kWriteAlarmStackSize = 64 * 1024;
// Where descriptors must be swept one by one and the limit on them is
// infinite, the sweep stops here.
inline constexpr unsigned long kDescriptorSweepLimit = 1ul << 20;

}  // namespace cuc
