// What orologd gives up before it serves: new privileges (no_new_privs), root
// (for nobody and nogroup), and every system call its serving loop does not
// make (a seccomp filter). Each is a bound on what an intruder would have,
// should one ever take the process over.
#pragma once

#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "messages.h"
#include "syscall_names.h"

// The unprivileged account a server started as root takes: Debian has both.
constexpr char UNPRIVILEGED_USER[] = "nobody";
constexpr char UNPRIVILEGED_GROUP[] = "nogroup";

// No program it could execute, setuid or with file capabilities, gains
// privileges; and a filter may be installed without them. 0, or an error
// number.
inline int forbid_new_privileges() {
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : errno;
}

namespace confine_detail {

// The id of the entry called `name` in the account file `path`, read with
// `next` (fgetpwent, fgetgrent): the files themselves, as the name service
// would load libraries of its own into the server (libnss_systemd, say),
// and Debian's base-passwd keeps both accounts there. 0, or an error
// number.
template <class Entry, class Id>
int account_id(const char* path, Entry* (*next)(std::FILE*), char* Entry::*name_of,
               Id Entry::*id_of, const char* name, Id& id) {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return errno;
    const Entry* entry = nullptr;
    while ((entry = next(file)) != nullptr && strcmp(entry->*name_of, name) != 0) {
    }
    if (entry != nullptr)
        id = entry->*id_of;
    std::fclose(file);
    return entry != nullptr ? 0 : ENOENT;
}

} // namespace confine_detail

// Started as root, takes the unprivileged account for good: supplementary
// groups dropped, then group and user set, real, effective and saved alike;
// and checks that root cannot be had back, which also refuses an account
// that is root itself. Started as anyone else, changes nothing. 0, or an
// error number: the server must not serve then.
inline int give_up_root() {
    if (geteuid() != 0)
        return 0;
    uid_t uid = 0;
    gid_t gid = 0;
    using confine_detail::account_id;
    int reason = account_id("/etc/passwd", fgetpwent, &passwd::pw_name, &passwd::pw_uid,
                            UNPRIVILEGED_USER, uid);
    if (reason == 0)
        reason = account_id("/etc/group", fgetgrent, &group::gr_name, &group::gr_gid,
                            UNPRIVILEGED_GROUP, gid);
    if (reason != 0)
        return reason;
    if (setgroups(0, nullptr) < 0 || setresgid(gid, gid, gid) < 0 || setresuid(uid, uid, uid) < 0)
        return errno;
    if (setuid(0) == 0 || getuid() == 0 || geteuid() == 0 || getgid() == 0 || getegid() == 0 ||
        getgroups(0, nullptr) != 0)
        return EPERM;
    return 0;
}

#if defined(__x86_64__)
#define OROLOG_FILTERED_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define OROLOG_FILTERED_ARCH AUDIT_ARCH_AARCH64
#endif

// The sanitizers' run time makes calls of its own, at any moment: their
// builds serve unfiltered.
#if defined(OROLOG_FILTERED_ARCH) && !defined(__SANITIZE_ADDRESS__)
#define OROLOG_CALL_FILTER 1

// Every call the serving loop makes, and the C library for it, as measured:
// select, accept, the request's reads, the reply's send and the
// notifications, close; a report's write, and standard error opened anew
// (fstat, open, dup2) or, where it cannot be, asked whether it takes a
// write now (poll); the zone file read again when it changed (stat, open,
// read, lseek, and the memory for it); a pause at a shortage, the reserve
// opened again, the clock where the vDSO cannot read it (time and
// gettimeofday too, where the architecture has them: the C library makes
// them itself with the kernel booted vdso=0, or a clock the vDSO cannot
// read); the return from the handler of a call refused (rt_sigreturn); and
// the end by SIGTERM or exit. Where a call has an older form, the C library
// uses it.
constexpr int SERVING_CALLS[] = {
    SYS_pselect6,
    SYS_accept,
    SYS_recvfrom,
    SYS_sendto,
    SYS_close,
    SYS_write,
    SYS_newfstatat,
    SYS_openat,
#ifdef SYS_dup2
    SYS_dup2,
#else
    SYS_dup3,
#endif
    SYS_read,
#ifdef SYS_poll
    SYS_poll,
#else
    SYS_ppoll,
#endif
    SYS_lseek,
    SYS_brk,
    SYS_mmap,
    SYS_munmap,
    SYS_clock_gettime,
#ifdef SYS_time
    SYS_time, // time(), where no vDSO answers it
#endif
    SYS_gettimeofday, // where no vDSO answers it
    SYS_clock_nanosleep,
    SYS_restart_syscall,
    SYS_rt_sigprocmask,
    SYS_rt_sigreturn, // the return from refuse_call
    SYS_getpid,
    SYS_gettid,
    SYS_tgkill,
    SYS_exit_group,
};

namespace confine_detail {

constexpr std::size_t CALLS = sizeof SERVING_CALLS / sizeof SERVING_CALLS[0];
// The architecture's load and check, the number's load, the number -1, one
// test a call, and the two ends.
constexpr std::size_t LENGTH = 2 + 1 + 1 + CALLS + 2;
static_assert(LENGTH <= 256, "each jump's offset takes a byte");

struct Program {
    sock_filter code[LENGTH];
    unsigned short length;
};

constexpr sock_filter statement(unsigned short code, unsigned k) {
    return {code, 0, 0, k};
}

constexpr sock_filter jump_if_equal(unsigned k, unsigned char if_true, unsigned char if_false) {
    return {BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}

// A call of another architecture, or not on the list, traps (SIGSYS). An
// x32 call on x86-64, numbered from bit 30 up, is none of the list's, and
// traps too. strace's fault injection, which the tests use, sets the
// number to -1 to skip a call, and the filter sees it then: -1 passes, and
// fails with ENOSYS.
constexpr Program serving_program() {
    Program p = {};
    std::size_t n = 0;
    std::size_t allow = LENGTH - 1;
    std::size_t trap = LENGTH - 2;
    p.code[n++] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    p.code[n] = jump_if_equal(OROLOG_FILTERED_ARCH, 0, static_cast<unsigned char>(trap - n - 1));
    ++n;
    p.code[n++] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    p.code[n] = jump_if_equal(~0U, static_cast<unsigned char>(allow - n - 1), 0);
    ++n;
    for (int call : SERVING_CALLS) {
        p.code[n] = jump_if_equal(static_cast<unsigned>(call),
                                  static_cast<unsigned char>(allow - n - 1), 0);
        ++n;
    }
    p.code[n++] = statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    p.code[n++] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    p.length = static_cast<unsigned short>(n);
    return p;
}

} // namespace confine_detail
#endif

namespace confine_detail {

// The name of a call of this architecture, or nullptr.
inline const char* call_name(int number) {
    for (const SyscallName& call : SYSCALL_NAMES)
        if (call.number == number)
            return call.name;
    return nullptr;
}

// `text` after `line`'s first `length` bytes, within `capacity`: the new
// length. The line is written by its length, with no NUL.
inline std::size_t append(char* line, std::size_t length, std::size_t capacity, const char* text) {
    for (; *text != '\0' && length < capacity; ++text)
        line[length++] = *text;
    return length;
}

} // namespace confine_detail

// A refused call's name, or its number in `digits` where it has none here
// (another architecture's, or x32's). Only what a signal handler may do.
inline const char* refused_call_name(int number, bool native, char (&digits)[16]) {
    const char* name = native ? confine_detail::call_name(number) : nullptr;
    if (name != nullptr)
        return name;
    std::size_t d = sizeof digits - 1;
    digits[d] = '\0';
    unsigned value = static_cast<unsigned>(number);
    do
        digits[--d] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0 && d > 0);
    return digits + d;
}

// The report of a call the filter refused: `message`, ": ", the call's
// name (refused_call_name), and a newline. Only what a signal handler may
// do.
inline std::size_t refused_call_report(const char* message, int number, bool native, char* line,
                                       std::size_t capacity) {
    using namespace confine_detail;
    std::size_t length = append(line, 0, capacity, message);
    length = append(line, length, capacity, ": ");
    char digits[16];
    length = append(line, length, capacity, refused_call_name(number, native, digits));
    return append(line, length, capacity, "\n");
}

// The error a call the filter refuses fails with, the one the unit's own
// filter gives (SystemCallErrorNumber=EPERM): a refusal, which the C
// library passes on; ENOSYS would have it try an older form of the call,
// itself off the list, and read as a kernel without it.
constexpr int REFUSED_CALL_ERROR = EPERM;

// The native calls the filter refused since the serving loop last took
// them, as the SIGSYS handler leaves them: the first few by number, in
// order, and how many more. The signal comes only from within a call, so
// never while the loop reads or clears it.
constexpr std::size_t REFUSED_CALLS_KEPT = 4;
struct RefusedCalls {
    volatile int numbers[REFUSED_CALLS_KEPT];
    volatile std::size_t kept;
    volatile unsigned long long more;
};
inline RefusedCalls refused_calls = {};

// Takes the record: calls `each` with every number kept, in order, and
// returns how many more there were.
template <class Each> unsigned long long take_refused_calls(Each each) {
    for (std::size_t i = 0; i < refused_calls.kept; ++i)
        each(static_cast<int>(refused_calls.numbers[i]));
    refused_calls.kept = 0;
    unsigned long long more = refused_calls.more;
    refused_calls.more = 0;
    return more;
}

#if defined(OROLOG_CALL_FILTER)
// Whether a call the filter refused is another architecture's, or x32's
// (by its bit): no C library of the server's makes one, only code brought
// into it.
inline bool foreign_call(const siginfo_t* info) {
#if defined(__x86_64__)
    if ((static_cast<unsigned>(info->si_syscall) & __X32_SYSCALL_BIT) != 0)
        return true;
#endif
    return info->si_arch != OROLOG_FILTERED_ARCH;
}

// The call's result, as the kernel would have set it.
inline void set_call_result(void* context, long result) {
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    uc->uc_mcontext.gregs[REG_RAX] = result;
#else
    uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(result);
#endif
}

// SIGSYS, for a call the filter refused. A native one fails with
// REFUSED_CALL_ERROR, and is recorded for the serving loop to report: a
// host, an admin or the C library's tunables can lead the C library to a
// call the list lacks (isatty of a zone file that is a device, madvise for
// huge pages), and none of them must end the server and every connection
// it holds. Another architecture's call can come only from code brought
// in: the process reports it, by number, and ends with status 1.
inline void refuse_call(int, siginfo_t* info, void* context) {
    if (!foreign_call(info)) {
        set_call_result(context, -REFUSED_CALL_ERROR);
        std::size_t kept = refused_calls.kept;
        if (kept < REFUSED_CALLS_KEPT) {
            refused_calls.numbers[kept] = info->si_syscall;
            refused_calls.kept = kept + 1;
        } else {
            refused_calls.more = refused_calls.more + 1;
        }
        return;
    }
    char line[REPORT_CAPACITY];
    std::size_t length =
        refused_call_report(CALL_REFUSED, info->si_syscall, false, line, sizeof line);
    // Through a log of its own, as the server's may be amid a write: the
    // report never waits, and is whole or dropped.
    Log log = open_log();
    put_report(log, line, length);
    _exit(EXIT_FAILURE);
}
#endif

// From here on the process may make only the serving loop's calls. 0 once
// it is so, or where this build leaves the filter out (a sanitizer's, or an
// architecture it has no list for); else why the kernel, or an emulator,
// refused it: the process then goes on as it was.
inline int confine_calls() {
#if defined(OROLOG_CALL_FILTER)
    struct sigaction on_refused = {};
    on_refused.sa_sigaction = refuse_call;
    on_refused.sa_flags = SA_SIGINFO;
    sigemptyset(&on_refused.sa_mask);
    if (sigaction(SIGSYS, &on_refused, nullptr) < 0)
        return errno;
    confine_detail::Program program = confine_detail::serving_program();
    sock_fprog filter = {program.length, program.code};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0 ? 0 : errno;
#else
    return 0;
#endif
}
