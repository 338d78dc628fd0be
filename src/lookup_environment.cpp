#include "lookup_environment.h"

#include <unistd.h>

#include "lookup_commands.h"

namespace cuc {

std::vector<std::string> LookupEnvironment() {
  std::string path(kPathVariable);
  const std::size_t size = confstr(_CS_PATH, nullptr, 0);
  if (size > 1) {
    std::string value(size, '\0');
    if (confstr(_CS_PATH, value.data(), value.size()) == size) {
      value.resize(size - 1);  // confstr counts the terminating NUL
      return {path + value};
    }
  }
  return {path.append(kFallbackUtilityPath)};
}

}  // namespace cuc
