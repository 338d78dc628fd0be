// console-user-check: exits 0 when a user is logged in at the console, 49
// when not. Arguments are ignored.
#include "console_user_check.h"
#include "fixed_data.h"
#include "output_capture.h"
#include "process_setup.h"
#include "system_logger.h"
#include "user_name.h"

int main() {
  // Best effort: should it fail, the lookups still run and still answer.
  (void)cuc::PrepareProcessState();

  cuc::SystemLogger log;
  cuc::PasswdUserNameSource user_names;
  cuc::SpawningCommandRunner commands(log, cuc::kLookupTimeout);
  return cuc::RunConsoleUserCheck({user_names, commands, log});
}
