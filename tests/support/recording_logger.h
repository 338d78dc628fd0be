#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace cuc::testing {

// Keeps each formatted message, in order (the fixed ones too, marked in
// `fixed`), and what lookups wrote to their standard error.
class RecordingLogger : public Logger {
 public:
  void Write(const std::string& message) override { messages.push_back(message); }
  void WriteFixed(std::string_view message) noexcept override {
    messages.emplace_back(message);
    fixed.emplace_back(message);
  }
  void PassThrough(std::string_view bytes) override { passed_through.append(bytes); }

  long Count(std::string_view message) const {
    return std::count(messages.begin(), messages.end(), message);
  }

  std::vector<std::string> messages;
  std::vector<std::string> fixed;
  std::string passed_through;
};

}  // namespace cuc::testing
