#include "user_name.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "bounds.h"

namespace cuc {

OptionalText PasswdUserNameSource::CurrentUserName() {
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
    if (rc != 0 || found == nullptr || entry.pw_name == nullptr) return std::nullopt;
    return std::string(entry.pw_name);
  }
}

}  // namespace cuc
