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
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
// opened again, the clock where the vDSO cannot read it; and the end by
// SIGTERM or exit. Where a call has an older form, the C library uses it.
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
    SYS_clock_nanosleep,
    SYS_restart_syscall,
    SYS_rt_sigprocmask,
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

// The report of a call the filter refused: `message`, ": ", the call's
// name, or its number where it has none here (another architecture's, or
// x32's), and a newline. Only what a signal handler may do.
inline std::size_t refused_call_report(const char* message, int number, bool native, char* line,
                                       std::size_t capacity) {
    using namespace confine_detail;
    std::size_t length = append(line, 0, capacity, message);
    length = append(line, length, capacity, ": ");
    const char* name = native ? call_name(number) : nullptr;
    char digits[16] = {};
    if (name == nullptr) {
        std::size_t d = sizeof digits - 1;
        unsigned value = static_cast<unsigned>(number);
        do
            digits[--d] = static_cast<char>('0' + value % 10);
        while ((value /= 10) != 0 && d > 0);
        name = digits + d;
    }
    length = append(line, length, capacity, name);
    return append(line, length, capacity, "\n");
}

#if defined(OROLOG_CALL_FILTER)
// SIGSYS, for a call the filter refused: the process reports which, and
// ends with status 1, as a server that cannot serve does. A C library that
// has come to need one more call shows so at once, in the log and in every
// test, rather than as a call failing where the server may not look.
inline void refuse_call(int, siginfo_t* info, void*) {
    char line[256];
    std::size_t length = refused_call_report(
        CALL_REFUSED, info->si_syscall, info->si_arch == OROLOG_FILTERED_ARCH, line, sizeof line);
    // A socket, as the journal's, must not make it wait; send says when it is none.
    if (send(STDERR_FILENO, line, length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == ENOTSOCK) {
        ssize_t written = write(STDERR_FILENO, line, length);
        (void)written;
    }
    _exit(EXIT_FAILURE);
}
#endif

// valgrind runs the program on a core of its own, in the same process, whose
// calls the filter would meet; its preload library names it.
inline bool under_valgrind() {
    const char* preload = getenv("LD_PRELOAD");
    return preload != nullptr && strstr(preload, "/vgpreload_") != nullptr;
}

// From here on the process may make only the serving loop's calls. 0 once
// it is so, or where this build leaves the filter out (a sanitizer's, or an
// architecture it has no list for); else why the kernel, or an emulator,
// refused it: the process then goes on as it was.
inline int confine_calls() {
#if defined(OROLOG_CALL_FILTER)
    if (under_valgrind())
        return 0;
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
