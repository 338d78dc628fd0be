// A command line to run: a program and its arguments.
#pragma once

#include <string>
#include <vector>

namespace cuc {

struct Command {
  std::string launch_path;             // full path, never searched along PATH
  std::vector<std::string> arguments;  // without the program's own name

  bool operator==(const Command& other) const {
    return launch_path == other.launch_path && arguments == other.arguments;
  }
};

}  // namespace cuc
