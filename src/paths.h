// The system paths the tool opens or lists, besides the commands it runs.
#pragma once

#include <string_view>

namespace cuc {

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

}  // namespace cuc
