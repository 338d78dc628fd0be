// The text a lookup or the system gives: it may be absent.
#pragma once

#include <optional>
#include <string>

namespace cuc {

// A text that may be absent. Absent means a failure; empty is a valid answer.
using OptionalText = std::optional<std::string>;

}  // namespace cuc
