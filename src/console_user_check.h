// The decision: who is at the console, and so which exit status.
#pragma once

#include "platform.h"

namespace cuc {

// Present, none of the placeholder names ("root" among them), and not empty.
bool IsUsableUserName(const OptionalText& name);

// Takes the platform's user name or, when that is not usable, the console
// owner's; looks up its UID; logs the findings. Returns 0 when a usable user
// name was found, 49 when not. Never throws: when no name could be had (an
// exception on the way), it logs the fixed failure entry and the "nobody"
// answer, and returns 49; once a name is found, nothing that fails after
// (the UID lookup, an entry) changes the answer.
int RunConsoleUserCheck(const Platform& platform) noexcept;

// The answer when the check cannot go on at all (no name, and nothing left
// to find one with): the fixed failure entry, then the "nobody" answer, so
// the trail never reads as whole; returns 49. Allocates nothing.
int AnswerCannotGoOn(Logger& log) noexcept;

}  // namespace cuc
