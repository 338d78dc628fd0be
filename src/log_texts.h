// What the tool says: its name, its log messages and the names of its
// failure kinds, and the exit statuses that answer its question.
#pragma once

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

// The answer. Callers rely on these two and on no other.
inline constexpr int kExitUserLoggedIn = 0;
inline constexpr int kExitNoUserLoggedIn = 49;


}  // namespace cuc
