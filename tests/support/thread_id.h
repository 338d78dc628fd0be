// The calling thread's id as the kernel or the system names it, found
// independently of the tool's own code: on Linux from /proc/thread-self
// (a link to "PID/task/TID"), not through the system call the tool makes.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace cuc::testing {

inline unsigned long long ThisThreadId() {
#if CUC_HAVE_PTHREAD_THREADID_NP
  std::uint64_t id = 0;
  pthread_threadid_np(nullptr, &id);
  return id;
#elif CUC_HAVE_GETTID
  char link[64] = {};
  const ssize_t n = readlink("/proc/thread-self", link, sizeof link - 1);
  if (n <= 0) return 0;
  const std::string path(link, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : std::strtoull(path.c_str() + slash + 1, nullptr, 10);
#else
  // Without a thread-id call the tool shows its process id.
  return static_cast<unsigned long long>(getpid());
#endif
}

}  // namespace cuc::testing
