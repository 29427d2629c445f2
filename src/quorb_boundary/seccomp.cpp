#include "quorb_boundary/seccomp.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorb_boundary::seccomp {

namespace {

// The set-user-ID and set-group-ID bits of a mode, and the flags with which an
// open makes a file (O_CREAT, and O_TMPFILE's own bit), the same on both
// architectures below.
constexpr std::uint32_t seccomp_set_id_bits = 06000;
constexpr std::uint32_t seccomp_making_flags = 0100 | 020000000;

constexpr std::uint32_t seccomp_allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t seccomp_refuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t seccomp_absent = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t seccomp_end = SECCOMP_RET_KILL_PROCESS;

// What the filter asks of one system call.
enum class SeccompCheck {
  mode,         // refused when the mode argument has a set-id bit
  making_mode,  // the same, only when the flags argument makes a file
  absent,       // fails as a call this kernel does not have
};

struct SeccompCall {
  std::uint32_t number;
  SeccompCheck check;
  unsigned mode = 0;   // the argument that holds the mode
  unsigned flags = 0;  // the argument that holds the open flags
};

#if defined(__x86_64__)
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_X86_64;
// x32's calls are x86_64's numbers with this bit set.
constexpr std::uint32_t seccomp_x32_bit = 0x40000000;
constexpr SeccompCall seccomp_calls[] = {
    {90, SeccompCheck::mode, 1},             // chmod
    {91, SeccompCheck::mode, 1},             // fchmod
    {268, SeccompCheck::mode, 2},            // fchmodat
    {452, SeccompCheck::mode, 2},            // fchmodat2
    {85, SeccompCheck::mode, 1},             // creat
    {83, SeccompCheck::mode, 1},             // mkdir
    {258, SeccompCheck::mode, 2},            // mkdirat
    {133, SeccompCheck::mode, 1},            // mknod
    {259, SeccompCheck::mode, 2},            // mknodat
    {2, SeccompCheck::making_mode, 2, 1},    // open
    {257, SeccompCheck::making_mode, 3, 2},  // openat
    {437, SeccompCheck::absent},             // openat2
    {425, SeccompCheck::absent},             // io_uring_setup
};
#elif defined(__aarch64__)
constexpr std::uint32_t seccomp_arch = AUDIT_ARCH_AARCH64;
constexpr SeccompCall seccomp_calls[] = {
    {52, SeccompCheck::mode, 1},            // fchmod
    {53, SeccompCheck::mode, 2},            // fchmodat
    {452, SeccompCheck::mode, 2},           // fchmodat2
    {34, SeccompCheck::mode, 2},            // mkdirat
    {33, SeccompCheck::mode, 2},            // mknodat
    {56, SeccompCheck::making_mode, 3, 2},  // openat
    {437, SeccompCheck::absent},            // openat2
    {425, SeccompCheck::absent},            // io_uring_setup
};
#else
#error "the run's sandbox entry has no system-call filter for this architecture"
#endif

sock_filter seccomp_statement(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter seccomp_jump(std::uint16_t code, std::uint32_t k, std::uint8_t taken, std::uint8_t not_taken) {
  return sock_filter{code, taken, not_taken, k};
}

// The low half of argument `index` (a mode or flags word: the kernel reads no more).
std::uint32_t seccomp_argument(unsigned index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}

// The instructions that judge one call once its number matched: each ends in a
// return.
std::vector<sock_filter> seccomp_judgement(const SeccompCall& call) {
  std::vector<sock_filter> out;
  const auto mode_check = [&] {
    out.push_back(seccomp_statement(BPF_LD | BPF_W | BPF_ABS, seccomp_argument(call.mode)));
    out.push_back(seccomp_jump(BPF_JMP | BPF_JSET | BPF_K, seccomp_set_id_bits, 0, 1));
    out.push_back(seccomp_statement(BPF_RET | BPF_K, seccomp_refuse));
    out.push_back(seccomp_statement(BPF_RET | BPF_K, seccomp_allow));
  };
  switch (call.check) {
    case SeccompCheck::mode: mode_check(); break;
    case SeccompCheck::making_mode:
      out.push_back(seccomp_statement(BPF_LD | BPF_W | BPF_ABS, seccomp_argument(call.flags)));
      // Not making a file: on to the last instruction of the mode check, an allow.
      out.push_back(seccomp_jump(BPF_JMP | BPF_JSET | BPF_K, seccomp_making_flags, 0, 3));
      mode_check();
      break;
    case SeccompCheck::absent: out.push_back(seccomp_statement(BPF_RET | BPF_K, seccomp_absent)); break;
  }
  return out;
}

std::vector<sock_filter> seccomp_program() {
  std::vector<sock_filter> out;
  out.push_back(seccomp_statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  out.push_back(seccomp_jump(BPF_JMP | BPF_JEQ | BPF_K, seccomp_arch, 1, 0));
  out.push_back(seccomp_statement(BPF_RET | BPF_K, seccomp_end));
  out.push_back(seccomp_statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  out.push_back(seccomp_jump(BPF_JMP | BPF_JGE | BPF_K, seccomp_x32_bit, 0, 1));
  out.push_back(seccomp_statement(BPF_RET | BPF_K, seccomp_end));
#endif
  for (const SeccompCall& call : seccomp_calls) {
    const std::vector<sock_filter> judged = seccomp_judgement(call);
    out.push_back(seccomp_jump(BPF_JMP | BPF_JEQ | BPF_K, call.number, 0, static_cast<std::uint8_t>(judged.size())));
    out.insert(out.end(), judged.begin(), judged.end());
  }
  out.push_back(seccomp_statement(BPF_RET | BPF_K, seccomp_allow));
  return out;
}

}  // namespace

bool load(int& error) {
  std::vector<sock_filter> filter = seccomp_program();
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
    error = errno;
    return false;
  }
  return true;
}

}  // namespace quorb_boundary::seccomp
