#include "platform.h"

#include "log_format.h"

namespace cuc {

void Logger::Log(std::string_view format, LogArguments arguments) { Write(FormatLogMessage(format, arguments)); }

}  // namespace cuc
