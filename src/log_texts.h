// What the tool says: its name, its log messages, and the names and reasons
// of its failure kinds.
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

// Written in place of an entry with arguments that could not be made
// (memory ran out): a failure like a lookup's, so the gap is never read as
// a trail that is whole.
inline constexpr std::string_view kMsgEntryLost =
    "Caught exception in ExecutePrcess:nameinternal: reason:console-user-check could not make a log entry\n";

// Written before the next entry that reaches a reader, in the same write,
// once entries (or pieces of a lookup's error output) could not be written
// whole: "%@" is how many. A failure like a lookup's, so that a trail with a
// gap never reads as the whole answer.
inline constexpr std::string_view kMsgEntriesNotWritten =
    "Caught exception in ExecutePrcess:nameinternal: reason:console-user-check could not write %@ log entries\n";

// Written first when the process could not be put in a known state at its
// start (a signal that could not be handled, descriptors 0 to 2 that could
// not be held); the check still runs, and its entries say how it went.
inline constexpr std::string_view kMsgSetUpIncomplete =
    "console-user-check could not put its process in a known state; the check goes on";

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
inline constexpr std::string_view kFailureStatus = "status";  // it failed by its exit status, with no answer
inline constexpr std::string_view kFailureOwnUser = "user";   // the tool's own user could not be looked up

// The failure's reason, formatted as the messages are: the launch path
// first, then what each says.
inline constexpr std::string_view kReasonNoPipe = "cannot create a pipe for %@: %@";
inline constexpr std::string_view kReasonCannotStart = "cannot start %@: %@";
inline constexpr std::string_view kReasonCannotRead = "cannot read the output of %@: %@";
inline constexpr std::string_view kReasonCannotWait = "cannot wait for %@: %@";
inline constexpr std::string_view kReasonNotDone =
    "%@ did not close its output and exit within %@ ms; its process group was killed";
inline constexpr std::string_view kReasonNotStarted = "%@ did not start within %@ ms; its process group was killed";
inline constexpr std::string_view kReasonTooMuchOutput =
    "%@ wrote more than %@ bytes of output; its process group was killed";
inline constexpr std::string_view kReasonKilledBySignal = "%@ was killed by signal %@ (%@)";
inline constexpr std::string_view kReasonFailedByStatus = "%@ exited with status %@ and wrote nothing";
inline constexpr std::string_view kReasonThrown = "%@: %@";
inline constexpr std::string_view kReasonCannotLookUpUser = "cannot look up the name of user id %@: %@";
inline constexpr std::string_view kUnknownSignalName = "unknown";
inline constexpr std::string_view kUnknownException = "unknown exception";

}  // namespace cuc
