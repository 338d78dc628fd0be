// What the decision needs from the system, as interfaces, so that tests can
// drive every path without a real console.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "command.h"
#include "optional_text.h"

namespace cuc {

// The user the process runs as, as the system names it.
struct OwnUser {
  OptionalText name;     // nothing for a user id without a name, or when the look-up failed
  OptionalText failure;  // why the look-up failed (not "no such user"), or nothing
};

class UserNameSource {
 public:
  virtual ~UserNameSource() = default;
  // The login name of the user the process runs as, or nothing.
  virtual OwnUser CurrentUser() = 0;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The command's standard output as text, or nothing when it failed.
  virtual OptionalText GetOutputForExecution(const Command& command) = 0;
};

using LogArguments = std::initializer_list<std::optional<std::string_view>>;

class Logger {
 public:
  virtual ~Logger() = default;
  // Records one finished message as one log entry.
  virtual void Write(const std::string& message) = 0;
  // Hands on what a lookup wrote to its standard error, as it wrote it:
  // its messages belong in the trail, but are not the tool's entries.
  virtual void PassThrough(std::string_view bytes) = 0;
  // Writes `message` as one entry without allocating (cut to a fixed
  // size): what is left to say when memory has run out.
  virtual void WriteFixed(std::string_view message) noexcept = 0;
  // Formats a fixed message with its arguments and writes it (logger.cpp).
  // Never throws: an entry that cannot be made is written as its bare text
  // when it takes no arguments, else as kMsgEntryLost, a failure entry, so
  // that a trail with a gap never reads as a complete one.
  void Log(std::string_view format, LogArguments arguments = {}) noexcept;
  // From now on no write waits past `latest` (time_point::max(): no cap of
  // its own), so what a lookup causes in the log draws on its budget.
  virtual void CapWaits(std::chrono::steady_clock::time_point latest) { (void)latest; }
};

// Caps the log's waits while it lives (Logger::CapWaits).
class LogWaitsCapped {
 public:
  LogWaitsCapped(Logger& log, std::chrono::steady_clock::time_point latest) : log_(log) { log_.CapWaits(latest); }
  ~LogWaitsCapped() { log_.CapWaits(std::chrono::steady_clock::time_point::max()); }
  LogWaitsCapped(const LogWaitsCapped&) = delete;
  LogWaitsCapped& operator=(const LogWaitsCapped&) = delete;

 private:
  Logger& log_;
};

struct Platform {
  UserNameSource& user_names;
  CommandRunner& commands;
  Logger& log;
};

}  // namespace cuc
