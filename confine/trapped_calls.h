// The system calls that only an attack makes. A confined program that makes
// one is stopped (seccomp answers SECCOMP_RET_TRAP), where any other call
// outside the allowlist fails with EPERM and lets the program report a clear
// error. Both the filter (confine/seccomp_filter.cc) and the SIGSYS report
// (confine/trap_report.cc) read this one table, kept in this header so
// that the launcher needs none of the runtime's objects, so a trapped call always
// has a name to print.
#pragma once

#include <sys/syscall.h>

#include <cstddef>

namespace tarvik::confine {

struct TrappedCall {
  long number;
  const char* name;
};

// Debugging, loading code into the kernel, namespaces and mounts, other
// processes' memory, the kernel's key store, raw hardware and the clock:
// no contract needs any of them, and each is a known way out of a process
// or into the kernel. io_uring is here too: it performs file and socket
// operations the filter would never see.
inline constexpr TrappedCall kTrappedCalls[] = {
    {SYS_ptrace, "ptrace"},
    {SYS_process_vm_readv, "process_vm_readv"},
    {SYS_process_vm_writev, "process_vm_writev"},
    {SYS_kcmp, "kcmp"},
    {SYS_pidfd_getfd, "pidfd_getfd"},
    {SYS_mount, "mount"},
    {SYS_umount2, "umount2"},
    {SYS_pivot_root, "pivot_root"},
    {SYS_chroot, "chroot"},
    {SYS_fsopen, "fsopen"},
    {SYS_fsconfig, "fsconfig"},
    {SYS_fsmount, "fsmount"},
    {SYS_fspick, "fspick"},
    {SYS_move_mount, "move_mount"},
    {SYS_open_tree, "open_tree"},
    {SYS_mount_setattr, "mount_setattr"},
    {SYS_unshare, "unshare"},
    {SYS_setns, "setns"},
    {SYS_kexec_load, "kexec_load"},
    {SYS_kexec_file_load, "kexec_file_load"},
    {SYS_init_module, "init_module"},
    {SYS_finit_module, "finit_module"},
    {SYS_delete_module, "delete_module"},
    {SYS_bpf, "bpf"},
    {SYS_perf_event_open, "perf_event_open"},
    {SYS_userfaultfd, "userfaultfd"},
    {SYS_keyctl, "keyctl"},
    {SYS_add_key, "add_key"},
    {SYS_request_key, "request_key"},
    {SYS_open_by_handle_at, "open_by_handle_at"},
    {SYS_name_to_handle_at, "name_to_handle_at"},
    {SYS_io_uring_setup, "io_uring_setup"},
    {SYS_io_uring_enter, "io_uring_enter"},
    {SYS_io_uring_register, "io_uring_register"},
    {SYS_iopl, "iopl"},
    {SYS_ioperm, "ioperm"},
    {SYS_modify_ldt, "modify_ldt"},
    {SYS_swapon, "swapon"},
    {SYS_swapoff, "swapoff"},
    {SYS_reboot, "reboot"},
    {SYS_acct, "acct"},
    {SYS_quotactl, "quotactl"},
    {SYS_syslog, "syslog"},
    {SYS_settimeofday, "settimeofday"},
    {SYS_clock_settime, "clock_settime"},
    {SYS_clock_adjtime, "clock_adjtime"},
    {SYS_adjtimex, "adjtimex"},
    {SYS_sethostname, "sethostname"},
    {SYS_setdomainname, "setdomainname"},
    {SYS_vhangup, "vhangup"},
    {SYS_uselib, "uselib"},
};

// TrappedCallName: the name of `number` if it is in the table, else nullptr.
// Async-signal-safe.
inline const char* TrappedCallName(long number) {
  for (const TrappedCall& call : kTrappedCalls) {
    if (call.number == number) return call.name;
  }
  return nullptr;
}

}  // namespace tarvik::confine
