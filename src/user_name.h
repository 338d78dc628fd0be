// The name of the user the tool runs as, from the password database.
#pragma once

#include "platform.h"

namespace cuc {

// Looks up the effective user id; the environment (USER, LOGNAME) is never
// read, so a caller cannot pass the tool a name of its choosing.
class PasswdUserNameSource : public UserNameSource {
 public:
  OwnUser CurrentUser() override;
};

}  // namespace cuc
