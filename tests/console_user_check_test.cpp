// The decision, driven through a fake platform.
#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "console_user_check.h"
#include "expected_log.h"
#include "lookup_commands.h"
#include "recording_logger.h"

namespace cuc {

// Readable failure messages for command lists.
void PrintTo(const Command& command, std::ostream* os) {
  *os << '"' << command.launch_path << '"';
  for (const std::string& argument : command.arguments) *os << " \"" << argument << '"';
}

namespace {

using namespace std::string_literals;
using testing::RecordingLogger;

class FixedUserName : public UserNameSource {
 public:
  explicit FixedUserName(OptionalText name, OptionalText failure = std::nullopt)
      : name_(std::move(name)), failure_(std::move(failure)) {}
  OwnUser CurrentUser() override { return {name_, failure_}; }

 private:
  OptionalText name_;
  OptionalText failure_;
};

// Answers each command from a table. An unknown command fails and, as a
// real failed lookup does, logs a line of its own, so the log shows when
// each lookup ran.
class ScriptedRunner : public CommandRunner {
 public:
  ScriptedRunner(std::vector<std::pair<Command, OptionalText>> answers, Logger& log)
      : answers_(std::move(answers)), log_(log) {}
  OptionalText GetOutputForExecution(const Command& command) override {
    calls.push_back(command);
    for (const auto& [known, answer] : answers_) {
      if (known == command) return answer;
    }
    log_.Write(expected::Failure("launch", command.launch_path));
    return std::nullopt;
  }
  std::vector<Command> calls;

 private:
  std::vector<std::pair<Command, OptionalText>> answers_;
  Logger& log_;
};

const Command kConsoleLookup{"/bin/sh", {"-c", std::string(kConsoleOwnerScript)}};
Command Id(const std::string& name) { return {"/usr/bin/id", {"-u", "--", name}}; }
const Command kIdAlone{"/usr/bin/id", {"-u"}};

using expected::kBegin;
using expected::kFinding;
using expected::kNo;
using expected::kYes;
using expected::Info;
const std::string kShFailed = expected::Failure("launch", "/bin/sh");
const std::string kIdFailed = expected::Failure("launch", "/usr/bin/id");

struct DecisionCase {
  const char* why;
  OptionalText platform_name;
  OptionalText own_user_failure;
  std::vector<std::pair<Command, OptionalText>> answers;
  std::vector<Command> expected_calls;
  std::vector<std::string> expected_log;
  int expected_exit;
};

const OptionalText kOwnUserFailure = "cannot look up the name of user id 4242: Input/output error"s;

TEST(RunConsoleUserCheck, EveryPath) {
  const std::vector<DecisionCase> cases = {
      {"ordinary user: no console lookup, whoever is at the console",
       "alice"s, std::nullopt, {{Id("alice"), "501\n"s}}, {Id("alice")},
       {kBegin, Info("501", "alice"), kYes}, 0},
      {"root with another user at the console",
       "root"s, std::nullopt, {{kConsoleLookup, "bob\n"s}, {Id("bob"), "502\n"s}}, {kConsoleLookup, Id("bob")},
       {kBegin, kFinding, Info("502", "bob"), kYes}, 0},
      {"root with the console owned by root",
       "root"s, std::nullopt, {{kConsoleLookup, "root\n"s}, {Id("root"), "0\n"s}}, {kConsoleLookup, Id("root")},
       {kBegin, kFinding, Info("0", "root"), kNo}, 49},
      {"console lookup fails: id runs with -u alone",
       "root"s, std::nullopt, {{kIdAlone, "0\n"s}}, {kConsoleLookup, kIdAlone},
       {kBegin, kFinding, kShFailed, Info("0", "(null)"), kNo}, 49},
      {"console lookup prints nothing: id gets an empty name",
       "root"s, std::nullopt, {{kConsoleLookup, ""s}}, {kConsoleLookup, Id("")},
       {kBegin, kFinding, kIdFailed, Info("(null)", ""), kNo}, 49},
      {"no platform name at all",
       std::nullopt, std::nullopt, {{kConsoleLookup, " carol \n"s}, {Id("carol"), "503"s}}, {kConsoleLookup, Id("carol")},
       {kBegin, kFinding, Info("503", "carol"), kYes}, 0},
      {"empty platform name",
       ""s, std::nullopt, {{kConsoleLookup, "dave\n"s}, {Id("dave"), "504\n"s}}, {kConsoleLookup, Id("dave")},
       {kBegin, kFinding, Info("504", "dave"), kYes}, 0},
      {"console lookup gives a placeholder other than root",
       "root"s, std::nullopt, {{kConsoleLookup, "<none>\n"s}}, {kConsoleLookup, Id("<none>")},
       {kBegin, kFinding, kIdFailed, Info("(null)", "<none>"), kNo}, 49},
      {"a blank after the line end shields it: the name keeps its line end",
       "root"s, std::nullopt, {{kConsoleLookup, "erin\n "s}}, {kConsoleLookup, Id("erin\n")},
       {kBegin, kFinding, kIdFailed, Info("(null)", "erin\\u000A"), kYes}, 0},
      {"the platform's name is used untrimmed",
       "frank "s, std::nullopt, {{Id("frank "), "505\n"s}}, {Id("frank ")},
       {kBegin, Info("505", "frank "), kYes}, 0},
      {"a UID answer for another name is not the console owner's",
       "root"s, std::nullopt, {{kConsoleLookup, "bob\n"s}, {Id("mallory"), "666\n"s}}, {kConsoleLookup, Id("bob")},
       {kBegin, kFinding, kIdFailed, Info("(null)", "bob"), kYes}, 0},
      {"failed UID lookup is only logged",
       "grace"s, std::nullopt, {}, {Id("grace")},
       {kBegin, kIdFailed, Info("(null)", "grace"), kYes}, 0},
      {"a name that differs from root in case is usable",
       "Root"s, std::nullopt, {{Id("Root"), "506\n"s}}, {Id("Root")},
       {kBegin, Info("506", "Root"), kYes}, 0},
      {"a console owner named like an option is still only a name",
       "root"s, std::nullopt, {{kConsoleLookup, "-r\n"s}, {Id("-r"), "507\n"s}}, {kConsoleLookup, Id("-r")},
       {kBegin, kFinding, Info("507", "-r"), kYes}, 0},
      {"the tool's own user could not be looked up: said, then the console is asked",
       std::nullopt, kOwnUserFailure, {{kConsoleLookup, "root\n"s}, {Id("root"), "0\n"s}}, {kConsoleLookup, Id("root")},
       {kBegin, expected::Failure("user", *kOwnUserFailure), kFinding, Info("0", "root"), kNo}, 49},
      {"the tool's own user could not be looked up, someone at the console",
       std::nullopt, kOwnUserFailure, {{kConsoleLookup, "ivy\n"s}, {Id("ivy"), "509\n"s}}, {kConsoleLookup, Id("ivy")},
       {kBegin, expected::Failure("user", *kOwnUserFailure), kFinding, Info("509", "ivy"), kYes}, 0},
      {"placeholder (null) as the platform's name",
       "(null)"s, std::nullopt, {{kConsoleLookup, "hank\n"s}, {Id("hank"), "508\n"s}}, {kConsoleLookup, Id("hank")},
       {kBegin, kFinding, Info("508", "hank"), kYes}, 0},
  };
  for (const DecisionCase& c : cases) {
    FixedUserName user_names(c.platform_name, c.own_user_failure);
    RecordingLogger log;
    ScriptedRunner runner(c.answers, log);
    EXPECT_EQ(RunConsoleUserCheck({user_names, runner, log}), c.expected_exit) << c.why;
    EXPECT_EQ(runner.calls, c.expected_calls) << c.why;
    EXPECT_EQ(log.messages, c.expected_log) << c.why;
  }
}

// Memory running out at one step of the decision: where it has no name yet,
// it says it could not find out and answers 49; once it has one, the answer
// stands, and every entry it could not make leaves a failure entry.
class ThrowingUserName : public UserNameSource {
 public:
  OwnUser CurrentUser() override { throw std::bad_alloc(); }
};

class ThrowingRunner : public CommandRunner {
 public:
  OptionalText GetOutputForExecution(const Command&) override { throw std::bad_alloc(); }
};

// Fails to make the entries whose text starts with `prefix`.
class FailingEntryLogger : public RecordingLogger {
 public:
  explicit FailingEntryLogger(std::string prefix) : prefix_(std::move(prefix)) {}
  void Write(const std::string& message) override {
    if (!prefix_.empty() && message.rfind(prefix_, 0) == 0) throw std::bad_alloc();
    RecordingLogger::Write(message);
  }

 private:
  std::string prefix_;
};

TEST(RunConsoleUserCheck, WhatFailsOnTheWayNeverReadsAsNobodyThere) {
  using expected::kCannotGoOn;
  using expected::kEntryLost;
  FixedUserName root("root"s);
  FixedUserName alice("alice"s);
  ThrowingUserName no_memory;
  struct Case {
    const char* why;
    UserNameSource& names;
    bool runner_throws;
    std::string failing_entry;
    std::vector<std::string> expected_log;
    std::vector<std::string> expected_fixed;
    int expected_exit;
  };
  const std::vector<Case> cases = {
      {"the user-name source throws", no_memory, false, "",
       {kBegin, kCannotGoOn, kNo}, {kCannotGoOn, kNo}, 49},
      {"the console lookup throws", root, true, "",
       {kBegin, kFinding, kCannotGoOn, kNo}, {kCannotGoOn, kNo}, 49},
      {"the UID lookup throws once the name is known", alice, true, "",
       {kBegin, kEntryLost, kYes}, {kEntryLost}, 0},
      {"the info entry cannot be made: the answer stands", alice, false, "Console User Info",
       {kBegin, kEntryLost, kYes}, {kEntryLost}, 0},
      {"the info entry cannot be made for nobody: a failure entry, never a whole trail", root, false,
       "Console User Info", {kBegin, kFinding, kEntryLost, kNo}, {kEntryLost}, 49},
      {"an entry without arguments is written as it is", alice, false, "User Logged in",
       {kBegin, Info("501", "alice"), kYes}, {kYes}, 0},
      {"the first entry cannot be made", alice, false, "Is Any",
       {kBegin, Info("501", "alice"), kYes}, {kBegin}, 0},
  };
  for (const Case& c : cases) {
    FailingEntryLogger log(c.failing_entry);
    ScriptedRunner scripted({{kConsoleLookup, "root\n"s}, {Id("alice"), "501\n"s}, {Id("root"), "0\n"s}}, log);
    ThrowingRunner throwing;
    CommandRunner& runner = c.runner_throws ? static_cast<CommandRunner&>(throwing) : scripted;
    EXPECT_EQ(RunConsoleUserCheck({c.names, runner, log}), c.expected_exit) << c.why;
    EXPECT_EQ(log.messages, c.expected_log) << c.why;
    EXPECT_EQ(log.fixed, c.expected_fixed) << c.why;
  }
}

}  // namespace
}  // namespace cuc
