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

// A system call the filter refuses, and the errno it fails with.
struct RefusedCall {
  long number;
  int error;
};

// Installs the filter on the calling process; every process it starts from
// then on inherits it. Each of `refused` fails with its errno, everything
// else is allowed.
inline bool RefuseCalls(const std::vector<RefusedCall>& refused) {
  std::vector<sock_filter> program = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (const RefusedCall& call : refused) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call.number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(call.error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace cuc::testing
