// The built binary as it is, with no namespaces: runs on every platform,
// as whatever user runs the suite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "expected_log.h"
#include "lookup_commands.h"
#include "log_readers.h"

extern char** environ;

namespace cuc {
namespace {

struct BinaryRun {
  int exit_code = -1;
  std::vector<std::string> log;  // messages, without their prefix
};

BinaryRun RunBinary() {
  BinaryRun run;
  int err[2];
  if (pipe(err) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  // Under valgrind when the suite names it (the valgrind label): a memory
  // error or a definite leak makes it exit 1, and its report is kept apart
  // from the log.
  std::vector<std::string> line;
  const char* valgrind = getenv("CUC_E2E_VALGRIND");
  const std::string report = "/tmp/cuc-binary-as-it-is-" + std::to_string(getpid()) + ".valgrind";
  if (valgrind != nullptr && *valgrind != '\0') {
    line = {valgrind, "-q", "--error-exitcode=1", "--leak-check=full", "--errors-for-leak-kinds=definite",
            "--log-file=" + report};
  }
  line.push_back(CONSOLE_USER_CHECK_BINARY);
  std::vector<char*> argv;
  for (std::string& word : line) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  const std::string text = testing::ReadAll(err[0]);
  close(err[0]);
  if (rc != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (FILE* said = std::fopen(report.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, said) != nullptr) {
      if (std::string(buffer).find("ERROR SUMMARY") != std::string::npos || run.exit_code == 1) {
        run.log.push_back(std::string("valgrind: ") + buffer);
      }
    }
    std::fclose(said);
    std::remove(report.c_str());
  }
  const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} console-user-check\[\d+:\d+\] (.*))");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    run.log.push_back(std::regex_match(line, match, entry) ? match[1].str() : "unexpected: " + line);
  }
  return run;
}

// What the system's own stat says of the console's owner, as the tool asks it.
std::string ConsoleOwnerByStat() {
  const std::string command = std::string(kConsoleOwnerScript) + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return {};
  char line[256] = "";
  if (std::fgets(line, sizeof line, out) == nullptr) line[0] = '\0';
  pclose(out);
  std::string owner(line);
  while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
  return owner;
}

std::string UidOf(const std::string& name) {
  const passwd* entry = getpwnam(name.c_str());
  return entry != nullptr ? std::to_string(entry->pw_uid) : std::string();
}

TEST(BinaryAsItIs, AnswersForTheUserThatRunsIt) {
  const passwd* self = getpwuid(geteuid());
  // A user id without an entry has no name: it is asked about as root is.
  const std::string name = self != nullptr ? self->pw_name : "";
  const BinaryRun run = RunBinary();
  ASSERT_FALSE(run.log.empty()) << "the binary could not be run";
  EXPECT_EQ(run.log.front(), expected::kBegin);

  if (!name.empty() && name != "root") {
    // An ordinary user is logged in by definition, without a console lookup.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.log, (std::vector<std::string>{expected::kBegin,
                                                 "Console User Info UID " + std::to_string(geteuid()) +
                                                     " Console User " + name,
                                                 expected::kYes}));
    return;
  }
  // As root, or nameless: whoever stat says owns the console.
  const std::string owner = ConsoleOwnerByStat();
  if (owner.empty()) GTEST_SKIP() << "stat names no owner of /dev/console here";
  const bool someone = owner != "root";
  EXPECT_EQ(run.exit_code, someone ? 0 : 49) << "console owner " << owner;
  EXPECT_EQ(run.log, (std::vector<std::string>{expected::kBegin, expected::kFinding,
                                               "Console User Info UID " + UidOf(owner) + " Console User " + owner,
                                               someone ? expected::kYes : expected::kNo}));
}

}  // namespace
}  // namespace cuc
