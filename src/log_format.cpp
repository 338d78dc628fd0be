#include "log_format.h"

#include "fixed_data.h"

namespace cuc {

std::string FormatLogMessage(std::string_view format, LogArguments arguments) {
  std::string message;
  message.reserve(format.size());
  auto next = arguments.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
      const bool present = next != arguments.end() && next->has_value();
      message.append(present ? **next : kAbsentText);
      if (next != arguments.end()) ++next;
      ++i;
    } else {
      message.push_back(format[i]);
    }
  }
  return message;
}

void Logger::Log(std::string_view format, LogArguments arguments) {
  Write(FormatLogMessage(format, arguments));
}

}  // namespace cuc
