// Writes the given number of bytes of ASCII text lines to standard output,
// as fast as a pipe takes them: the child whose output the benchmarks read.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  unsigned long long left = std::strtoull(argv[1], nullptr, 10);
  std::string block;
  while (block.size() < 65536) block += "console-user-check benchmark output line\n";
  block.resize(65536);
  while (left > 0) {
    const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    const ssize_t written = write(STDOUT_FILENO, block.data(), n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return 1;
    left -= static_cast<unsigned long long>(written);
  }
  return 0;
}
