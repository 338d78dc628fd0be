// Every exit status the tool, or a child it forked, ends with.
#pragma once

namespace cuc {

// The answer. Callers rely on these two and on no other.
inline constexpr int kExitUserLoggedIn = 0;
inline constexpr int kExitNoUserLoggedIn = 49;

// A forked child whose set-up or exec failed, as a shell reports a command it cannot run.
inline constexpr int kExitChildSetupFailed = 127;

// Where even a signal's default action cannot end the tool (pid 1 of a
// namespace), it ends as a shell reports a death by that signal: this plus
// the signal's number.
inline constexpr int kExitBySignalBase = 128;

}  // namespace cuc
