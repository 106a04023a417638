// Standard error as orologd writes its reports to it: in perror's two-line
// form, each one whole or dropped, and never waiting. A standard error whose
// reader has stopped reading, a stalled terminal, journal or pipe, must not
// hold the server up, and a report cut short would leave a line that reads
// as another.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// The longest report, its newline included: within PIPE_BUF, so that a pipe
// takes it whole or not at all.
constexpr std::size_t REPORT_CAPACITY = 256;
static_assert(REPORT_CAPACITY <= PIPE_BUF);

// Standard error as the server writes its reports to it (open_log).
struct Log {
    bool usable; // false where standard error cannot be looked at: every report is dropped
    bool socket; // sent with MSG_DONTWAIT, its open file left as it is
    // A pipe, FIFO or terminal that could not be opened anew: written only
    // when poll says it takes a report at once.
    bool polled;
    // The end of a report a terminal took only part of, written before the
    // next one, so that what the reader sees is whole lines.
    char rest[REPORT_CAPACITY];
    std::size_t rest_length;
};

// Standard error, made one whose writes never wait. Its open file is
// shared, with the shell or a terminal's other users, so its flags stay as
// they are: a pipe, FIFO or terminal is opened anew through /proc, an open
// file of the server's own, non-blocking, which takes descriptor 2's place,
// so that no descriptor is added. A socket cannot be opened so, but send
// takes MSG_DONTWAIT. A regular file or a disk is kept: a write there never
// waits on a reader, and an open file of its own would write at an offset of
// its own, over what others write. Where the new open fails (no /proc, no
// descriptor to spare, a FIFO with no reader yet, or one that root opened
// and nobody may not), a report is written when poll says standard error
// takes it at once: a pipe or FIFO with a page free takes a report whole,
// a terminal with room for it too; and the open is tried again at the
// next. Only what a signal handler may do.
inline Log open_log() {
    Log log = {};
    struct stat status;
    if (fstat(STDERR_FILENO, &status) < 0)
        return log;
    log.usable = true;
    log.socket = S_ISSOCK(status.st_mode);
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode))
        return log;
    int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    log.polled = own < 0 || dup2(own, STDERR_FILENO) != STDERR_FILENO;
    if (own >= 0)
        close(own);
    return log;
}

namespace log_detail {

// Whether standard error takes a write now, as poll says; not where its
// reader has gone, which the write would only be told.
inline bool takes_a_write_now() {
    pollfd out = {STDERR_FILENO, POLLOUT, 0};
    return poll(&out, 1, 0) == 1 && (out.revents & (POLLOUT | POLLERR | POLLHUP)) == POLLOUT;
}

// Writes what standard error takes of `text` at once: the bytes written, or
// -1. A pipe takes a report whole or not at all, as it is within PIPE_BUF;
// a terminal whose room runs out takes part of one (a pseudo-terminal, all
// but its newline, which needs room for "\r\n"), and it cannot say how much
// room it has.
inline ssize_t put_now(const Log& log, const char* text, std::size_t length) {
    if (!log.usable || (log.polled && !takes_a_write_now()))
        return -1;
    if (log.socket)
        return send(STDERR_FILENO, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(STDERR_FILENO, text, length);
}

// Keeps what is left of `text` after `put` bytes of it were written.
inline void keep_rest(Log& log, const char* text, std::size_t length, ssize_t put) {
    std::size_t left = length - static_cast<std::size_t>(put);
    memmove(log.rest, text + put, left);
    log.rest_length = left;
}

// Writes the rest of the last report; true when none is left.
inline bool finish_last(Log& log) {
    if (log.rest_length == 0)
        return true;
    ssize_t put = put_now(log, log.rest, log.rest_length);
    if (put > 0)
        keep_rest(log, log.rest, log.rest_length, put);
    return log.rest_length == 0;
}

} // namespace log_detail

// Writes `line`, a whole report of `length` bytes, its newline included
// and within REPORT_CAPACITY, never waiting: whole, the end of one that a
// terminal took in part before the next, or dropped: false then. Only what
// a signal handler may do.
inline bool put_report(Log& log, const char* line, std::size_t length) {
    using namespace log_detail;
    if (length == 0 || length > REPORT_CAPACITY || !finish_last(log))
        return false;
    ssize_t put = put_now(log, line, length);
    if (put <= 0)
        return false;
    keep_rest(log, line, length, put);
    return true;
}

// Writes a report as perror would, the message, ": ", the reason and a
// newline, as put_report does; standard error is opened anew first where
// it could not be made one that never waits.
inline bool report_text(Log& log, const char* message, const char* reason) {
    if (!log.usable || log.polled)
        log = open_log();
    char line[REPORT_CAPACITY];
    int length = snprintf(line, sizeof line, "%s: %s\n", message, reason);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line)
        return false;
    return put_report(log, line, static_cast<std::size_t>(length));
}

inline bool report(Log& log, const char* message, int reason) {
    return report_text(log, message, strerror(reason));
}

[[noreturn]] inline void fail(Log& log, const char* message, int reason) {
    report(log, message, reason);
    exit(EXIT_FAILURE);
}
