// Message formatting in the platform logger's manner.
#pragma once

#include <string>
#include <string_view>

#include "platform.h"

namespace cuc {

// Appends `value` with each control character (U+0000 to U+001F, U+007F,
// U+0080 to U+009F) written as "\u00XX", XX its code in upper-case hex, so
// that a value can neither end an entry, forge another, nor reach a terminal
// as a control sequence. Everything else, backslashes and bytes that are not
// UTF-8 included, is copied as it is.
void AppendWithControlsEscaped(std::string& out, std::string_view value);

// Replaces each "%@" of `format`, in order, by an argument, its control
// characters escaped; an absent or missing argument shows as "(null)".
// Arguments are data: any "%" inside one is copied as it stands. The fixed
// text of `format`, its own line ends included, is copied unchanged.
std::string FormatLogMessage(std::string_view format, LogArguments arguments);

}  // namespace cuc
