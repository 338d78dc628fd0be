#include "user_name.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "bounds.h"
#include "log_format.h"
#include "log_texts.h"

namespace cuc {

OwnUser PasswdUserNameSource::CurrentUser() {
  const uid_t uid = geteuid();
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : kFirstPasswdBuffer);

  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buffer.size() < kMaxPasswdBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A directory service that is down is no "no such user": the trail says so.
    if (rc != 0) {
      return {std::nullopt, FormatLogMessage(kReasonCannotLookUpUser,
                                             {std::to_string(uid), std::generic_category().message(rc)})};
    }
    if (found == nullptr || entry.pw_name == nullptr) return {};
    return {std::string(entry.pw_name), std::nullopt};
  }
}

}  // namespace cuc
