// console-user-check: exits 0 when a user is logged in at the console, 49
// when not. Arguments are ignored.
#include <chrono>

#include "bounds.h"
#include "console_user_check.h"
#include "log_texts.h"
#include "output_capture.h"
#include "process_setup.h"
#include "syslog_client.h"
#include "system_logger.h"
#include "user_name.h"

// The version, for strings(1) and what(1) to find in the binary.
static const char kWhatVersion[] = "@(#)console-user-check " CUC_VERSION;

// The log's bounds: the shipped ones, but in the fault sweep's own build,
// whose stalled runs wait CUC_LOG_WRITE_TIMEOUT_MS each (the shipped second
// is shown by the other end-to-end tests, on the shipped binary).
#if defined(CUC_LOG_WRITE_TIMEOUT_MS)
static constexpr cuc::LogBounds kLogBounds{std::chrono::milliseconds(CUC_LOG_WRITE_TIMEOUT_MS), cuc::kStalledLogTry};
#else
static constexpr cuc::LogBounds kLogBounds{};
#endif

int main() {
  // Read once, so neither the compiler nor the linker leaves it out.
  (void)*static_cast<const volatile char*>(kWhatVersion);
  // Best effort: should it fail, the lookups still run and still answer.
  const bool prepared = cuc::PrepareProcessState();
  // Neither allocates, so the log is there for the last words too.
  cuc::SyslogClient syslog;
  cuc::SystemLogger log(STDERR_FILENO, &syslog, kLogBounds);
  if (!prepared) log.Log(cuc::kMsgSetUpIncomplete);
  // The decision catches what its own work throws; the platform's parts
  // allocate nothing as they are made.
  cuc::PasswdUserNameSource user_names;
  cuc::SpawningCommandRunner commands(log);
  return cuc::RunConsoleUserCheck({user_names, commands, log});
}
