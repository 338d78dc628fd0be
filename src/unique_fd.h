// Owning file descriptors, so every path closes what it opened.
#pragma once

#include <utility>

namespace cuc {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A pipe whose two ends are close-on-exec, so no child but the one that is
// handed an end explicitly ever inherits it. Returns 0 or an errno value.
int OpenCloexecPipe(Pipe& pipe);

// Sets O_NONBLOCK on `fd`. Returns 0 or an errno value.
int SetNonBlocking(int fd);

}  // namespace cuc
