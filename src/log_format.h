// Message formatting in the platform logger's manner.
#pragma once

#include <string>
#include <string_view>

#include "platform.h"

namespace cuc {

// Replaces each "%@" of `format`, in order, by an argument; an absent or
// missing argument shows as "(null)". Arguments are data: any "%" inside
// one is copied as it stands.
std::string FormatLogMessage(std::string_view format, LogArguments arguments);

}  // namespace cuc
