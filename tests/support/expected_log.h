// The log lines the tests expect, spelled out here once, as a log reader
// sees them: on purpose not the tool's own constants, so that a change to
// one of those fails the tests instead of changing them with it.
#pragma once

#include <string>

namespace cuc::expected {

inline const std::string kBegin = "Is Any User Logged in Check Begin ";
inline const std::string kFinding = "Finding username via terminal";
inline const std::string kYes = "User Logged in";
inline const std::string kNo = "User Not Logged in console user is nil";
inline const std::string kUndecodable = "strsample is nil \n";

// "Console User Info UID <uid> Console User <name>"
inline std::string Info(const std::string& uid, const std::string& name) {
  return "Console User Info UID " + uid + " Console User " + name;
}

// A failed lookup: "Caught exception in ExecutePrcess:name<kind>: reason:<why>\n"
inline std::string Failure(const std::string& kind, const std::string& reason) {
  return "Caught exception in ExecutePrcess:name" + kind + ": reason:" + reason + "\n";
}

// The same as a parsed log entry shows it: without its line end.
inline std::string FailureEntry(const std::string& kind, const std::string& reason) {
  return "Caught exception in ExecutePrcess:name" + kind + ": reason:" + reason;
}

// The fixed failure entries, written without allocating.
inline const std::string kCannotGoOn = Failure("internal", "console-user-check cannot go on");
inline const std::string kEntryLost = Failure("internal", "console-user-check could not make a log entry");

// The note of a gap: `count` entries or pieces that did not reach the reader whole.
inline std::string GapEntry(int count) {
  return FailureEntry("internal", "console-user-check could not write " + std::to_string(count) + " log entries");
}

// The reason of a lookup that exited with `status` and wrote nothing.
inline std::string NoAnswerByStatus(const std::string& path, int status) {
  return path + " exited with status " + std::to_string(status) + " and wrote nothing";
}

}  // namespace cuc::expected
