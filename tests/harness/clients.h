// Loopback clients of the service port, and sockets of the test's own on
// it: connecting, a request and its reply, many connections opened and
// then sorted into kept and closed, a reset, and whether a reply is valid.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "harness/base.h"

namespace harness {

// A socket of the test's own on the service port: its family is the one
// `host` is written in.
struct Bound {
    const char* host = "127.0.0.1";
    int type = SOCK_STREAM;
    int protocol = 0;
    bool listening = true;
    bool v6_only = false; // IPv6 alone: no IPv4 client arrives v4-mapped
};
// The socket, bound and listening as asked; -1 with errno.
int service_socket(const Bound& bound);

// A connected TCP socket to the service on `host`, IPv4 or IPv6, or -1 with
// errno.
int connect_to(const char* host);
// The same on 127.0.0.1.
int connect_loopback();
// The same from `source`, an IPv4 loopback address of the client's own
// (127.0.0.2, say), so that the server sees another host.
int connect_from(const char* source);

// The same on 127.0.0.1, made again at once where the server's full queue
// dropped the attempt, rather than a second later as the kernel would;
// for `seconds` at most, after which it fails with ETIMEDOUT.
int connect_at_once(double seconds);

// What a connection gave until it ended, or until a deadline.
struct Received {
    std::string data;
    bool ended = false; // end of file or an error, before the deadline
    bool reset = false; // ... a reset rather than an orderly end
};
Received receive_to_end(int fd, double seconds);

// The data alone.
std::string read_to_end(int fd, double seconds);

// Opens `count` connections without a request, from `source` where given,
// paced so that the accept queue never overflows, and waits for `server` to
// take them in and settle. Throws Stuck when it cannot.
std::vector<int> open_connections(pid_t server, int count, const char* source = nullptr);

struct Sorted {
    int kept = 0;              // still open ...
    int answered = 0;          // ... and then answered a request with a valid reply
    int closed = 0;            // closed by the server ...
    int silent = 0;            // ... without sending anything
    bool oldest_closed = true; // each closed one was opened before each kept one
};

// Sorts connections into those the server kept, which are then asked for the
// time, and those it closed at once; closes them all. It waits 10 s at most
// for all the replies together.
Sorted sort_and_close(const std::vector<int>& clients);

// Sends `request`, half-closes if asked, and reads the reply to its end.
// Empty when the connection failed.
std::string exchange(const std::string& request, bool half_close = false, double seconds = 10);

// A new client sends the request and gets a valid reply within `seconds`.
Outcome answered_within(double seconds);

// True when the bytes are one whole valid reply.
bool is_valid_reply(const std::string& reply);

// Closes with a reset instead of an orderly release.
void close_with_reset(int fd);

} // namespace harness
