// What the tool runs and opens: the lookup commands, the names that stand
// for "no user", the lookups' environment, and the system paths it uses.
#pragma once

#include <string_view>

namespace cuc {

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

// A forked child whose set-up or exec failed, as a shell reports a command it cannot run.
inline constexpr int kExitChildSetupFailed = 127;

}  // namespace cuc
