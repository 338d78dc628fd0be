#include "console_user_check.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "exit_statuses.h"
#include "log_texts.h"
#include "lookup_commands.h"
#include "trim.h"

namespace cuc {

bool IsUsableUserName(const OptionalText& name) {
  if (!name) return false;
  const bool placeholder = std::any_of(std::begin(kPlaceholderUserNames), std::end(kPlaceholderUserNames),
                                       [&](std::string_view p) { return *name == p; });
  return !placeholder && !name->empty();
}

namespace {

Command ConsoleOwnerLookup() {
  return {std::string(kShellPath),
          {std::string(kShellCommandOption), std::string(kConsoleOwnerScript)}};
}

Command UidLookup(const OptionalText& user_name) {
  Command lookup{std::string(kIdPath), {std::string(kIdUserOption)}};
  // Handed over as one argument, never through a shell, and after "--" so
  // that a name starting with "-" is never taken for an option.
  if (user_name) lookup.arguments.insert(lookup.arguments.end(), {std::string(kEndOfOptions), *user_name});
  return lookup;
}

}  // namespace

int RunConsoleUserCheck(const Platform& platform) noexcept {
  Logger& log = platform.log;
  OptionalText user_name;
  try {
    log.Log(kMsgCheckBegin);
    // The platform's own name is used as it comes; only lookup output is trimmed.
    OwnUser own = platform.user_names.CurrentUser();
    if (own.failure) log.Log(kMsgCaptureFailed, {kFailureOwnUser, *own.failure});
    user_name = std::move(own.name);
    if (!IsUsableUserName(user_name)) {
      log.Log(kMsgFindingViaTerminal);
      user_name = TrimLookupResult(platform.commands.GetOutputForExecution(ConsoleOwnerLookup()));
    }
  } catch (...) {
    // No name, so no answer: said as a failure, never as "nobody is here".
    return AnswerCannotGoOn(log);
  }

  // The answer rests on the name alone: from here on nothing changes it.
  const bool logged_in = IsUsableUserName(user_name);
  try {
    const OptionalText uid = TrimLookupResult(platform.commands.GetOutputForExecution(UidLookup(user_name)));
    log.Log(kMsgConsoleUserInfo, {uid, user_name});
  } catch (...) {
    log.WriteFixed(kMsgEntryLost);
  }
  log.Log(logged_in ? kMsgUserLoggedIn : kMsgUserNotLoggedIn);
  return logged_in ? kExitUserLoggedIn : kExitNoUserLoggedIn;
}

int AnswerCannotGoOn(Logger& log) noexcept {
  log.WriteFixed(kMsgCannotGoOn);
  log.WriteFixed(kMsgUserNotLoggedIn);
  return kExitNoUserLoggedIn;
}

}  // namespace cuc
