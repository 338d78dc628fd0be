/*
 * Stores logged messages in memory, so a test can count or read them afterwards.
 */
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace cuc::testing {

// Keeps each formatted message, in order.
class RecordingLogger : public Logger {
 public:
  void Write(const std::string& message) override { messages.push_back(message); }

  // Compares whole messages: "ab" does not count an entry "abc".
  long Count(std::string_view message) const {
    return std::count(messages.begin(), messages.end(), message);
  }

  std::vector<std::string> messages;
};

}  // namespace cuc::testing
