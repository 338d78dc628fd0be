// A seccomp filter under which some system calls fail with an errno of the
// test's choosing: how a test makes the system lack something (a call an
// old kernel does not have, one a sandbox refuses) without a machine that
// lacks it. Linux only.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace cuc::testing {

// A system call the filter refuses, and the errno it fails with; with
// `first_argument` 0 or more, only the calls whose first argument (its
// low 32 bits: a descriptor) is that, and with `second_argument` and
// `third_argument` too, only those whose second and third are those as well
// (fcntl's command and its value, say).
struct RefusedCall {
  long number;
  int error;
  long first_argument = -1;
  long second_argument = -1;
  long third_argument = -1;
};

// Installs the filter on the calling process; every process it starts from
// then on inherits it. Each of `refused` fails with its errno, everything
// else is allowed.
inline bool RefuseCalls(const std::vector<RefusedCall>& refused) {
  std::vector<sock_filter> program;
  for (const RefusedCall& call : refused) {
    // Each block loads what it compares, so each stands alone; a mismatch
    // jumps past the rest of its block (the comparisons after it, and the
    // return).
    std::vector<std::pair<std::size_t, long>> compared = {{offsetof(seccomp_data, nr), call.number}};
    if (call.first_argument >= 0) compared.push_back({offsetof(seccomp_data, args[0]), call.first_argument});
    if (call.second_argument >= 0) compared.push_back({offsetof(seccomp_data, args[1]), call.second_argument});
    if (call.third_argument >= 0) compared.push_back({offsetof(seccomp_data, args[2]), call.third_argument});
    for (std::size_t i = 0; i < compared.size(); ++i) {
      const auto rest = static_cast<__u8>(2 * (compared.size() - i - 1) + 1);
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(compared[i].first)));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(compared[i].second), 0, rest));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(call.error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace cuc::testing
