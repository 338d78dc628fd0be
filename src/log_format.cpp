#include "log_format.h"

#include "log_texts.h"

namespace cuc {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendEscape(std::string& out, unsigned code_point) {
  out.append("\\u00");
  out.push_back(kHexDigits[(code_point >> 4) & 0xF]);
  out.push_back(kHexDigits[code_point & 0xF]);
}

}  // namespace

void AppendWithControlsEscaped(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7F) {
      AppendEscape(out, byte);
    } else if (byte == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      AppendEscape(out, static_cast<unsigned char>(value[++i]));  // U+0080..U+009F, encoded C2 80..C2 9F
    } else {
      out.push_back(value[i]);
    }
  }
}

std::string FormatLogMessage(std::string_view format, LogArguments arguments) {
  std::string message;
  message.reserve(format.size());
  auto next = arguments.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
      const bool present = next != arguments.end() && next->has_value();
      if (present) {
        AppendWithControlsEscaped(message, **next);
      } else {
        message.append(kAbsentText);
      }
      if (next != arguments.end()) ++next;
      ++i;
    } else {
      message.push_back(format[i]);
    }
  }
  return message;
}

}  // namespace cuc
