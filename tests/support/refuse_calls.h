// A seccomp filter under which some system calls fail with an errno of the
// test's choosing: how a test makes the system lack something (a call an
// old kernel does not have, one a sandbox refuses) without a machine that
// lacks it. Linux only.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <vector>

namespace cuc::testing {

// A system call the filter refuses, and the errno it fails with; with
// `first_argument` 0 or more, only the calls whose first argument (its
// low 32 bits: a descriptor) is that.
struct RefusedCall {
  long number;
  int error;
  long first_argument = -1;
};

// Installs the filter on the calling process; every process it starts from
// then on inherits it. Each of `refused` fails with its errno, everything
// else is allowed.
inline bool RefuseCalls(const std::vector<RefusedCall>& refused) {
  std::vector<sock_filter> program;
  for (const RefusedCall& call : refused) {
    const bool by_argument = call.first_argument >= 0;
    // Each block loads what it compares, so each stands alone; a mismatch
    // jumps past the rest of its block.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call.number), 0, static_cast<__u8>(by_argument ? 3 : 1)));
    if (by_argument) {
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call.first_argument), 0, 1));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(call.error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace cuc::testing
