// What /proc tells about a process, read once here for every test: its
// state, parent, group and session. A process that is gone, or ends while
// it is read, reads as absent; nothing here throws.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cuc::testing {

struct ProcStat {
  char state = '?';  // 'R', 'S', 'T' when stopped, 'Z' a zombie, ...
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

inline std::optional<ProcStat> ReadProcStat(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  // The name in parentheses may hold anything, a ')' included: the fields start after the last one.
  const std::string stat(buffer, static_cast<std::size_t>(n));
  const std::size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return std::nullopt;
  ProcStat found;
  int parent = 0, group = 0, session = 0;
  if (std::sscanf(stat.c_str() + after_name + 1, " %c %d %d %d", &found.state, &parent, &group, &session) != 4) {
    return std::nullopt;
  }
  found.parent = parent;
  found.group = group;
  found.session = session;
  return found;
}

// Alive: there, and neither a zombie nor dead.
inline bool IsLive(const std::optional<ProcStat>& stat) {
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// Every process /proc lists whose stat `keep(pid, stat)` takes, with that
// stat: the one scan of /proc the tests make.
template <typename Keep>
std::vector<std::pair<pid_t, ProcStat>> ProcessesWhere(Keep keep) {
  std::vector<std::pair<pid_t, ProcStat>> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::optional<ProcStat> stat = ReadProcStat(pid);
    if (stat && keep(pid, *stat)) found.emplace_back(pid, *stat);
  }
  closedir(proc);
  return found;
}

// Processes of process group `group` that are still alive.
inline std::vector<pid_t> LiveMembers(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& [pid, stat] : ProcessesWhere([&](pid_t, const ProcStat& s) { return IsLive(s) && s.group == group; })) {
    members.push_back(pid);
  }
  return members;
}

// True once `pid` is gone or a zombie, checked every 10 ms for up to `patience`.
inline bool EndsWithin(pid_t pid, std::chrono::milliseconds patience) {
  for (auto waited = std::chrono::milliseconds(0);; waited += std::chrono::milliseconds(10)) {
    if (!IsLive(ReadProcStat(pid))) return true;
    if (waited >= patience) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace cuc::testing
