// The environment every lookup runs with.
#pragma once

#include <string>
#include <vector>

namespace cuc {

// Only "PATH=" and the system's standard utility path (confstr(_CS_PATH)):
// nothing of the caller's environment reaches a lookup, so no PATH entry,
// exported shell function or locale of the caller's can change its answer.
std::vector<std::string> LookupEnvironment();

}  // namespace cuc
