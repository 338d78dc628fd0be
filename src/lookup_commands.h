// What the tool runs: the lookup commands, the names that stand for "no
// user", and the lookups' environment.
#pragma once

#include <string_view>

namespace cuc {

// Names that stand for no logged-in user, each compared exactly.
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

}  // namespace cuc
