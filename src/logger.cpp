#include "platform.h"

#include "log_format.h"
#include "log_texts.h"

namespace cuc {

void Logger::Log(std::string_view format, LogArguments arguments) noexcept {
  try {
    Write(FormatLogMessage(format, arguments));
  } catch (...) {
    WriteFixed(arguments.size() == 0 ? format : kMsgEntryLost);
  }
}

}  // namespace cuc
