// What the kernel says of a process or a port, read from /proc instead of
// sleeping: whether it lives, what it holds and has used, what it sleeps in,
// its accept queue, and the waits built on those; and its system calls,
// counted by strace.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness/base.h"

namespace harness {

// True while the process exists and is not a zombie.
bool alive(pid_t pid);

// The one child of `tracer` (a program strace started), or -1.
pid_t traced_child(pid_t tracer, double seconds = 10);

// The processes below `ancestor`, its children's children too, as /proc
// shows them now.
std::vector<pid_t> descendants(pid_t ancestor);

// How many descriptors the process holds.
int open_descriptors(pid_t pid);

// The processor time the process has used, user and system, in seconds; -1
// when it is gone.
double cpu_seconds(pid_t pid);

// The accept queue of the socket listening on `port` in this namespace, from
// /proc/net/tcp or tcp6 (rx_queue of a listening socket), or -1 when none
// listens.
long accept_queue(unsigned port);

// Connection attempts this namespace's listeners dropped, a full accept
// queue's among them (ListenDrops in /proc/net/netstat), or -1.
long listen_drops();

// Waits until something in this namespace listens on `port`.
Outcome wait_listening(unsigned port, double seconds);

// Waits until the server has accepted every connection queued on `port`;
// fails at once when nothing listens there.
Outcome wait_accepted(unsigned port, double seconds);

// Waits until the server has taken in every queued connection and sleeps in
// select: what it does with them (closing some, say) is done by then.
Outcome wait_settled(pid_t server, double seconds);
// The same, and its select has no time-out: it owes a manager no word, so
// the last status line it sent counts all it has done.
Outcome wait_idle(pid_t server, double seconds);
// Until the server, started, first sleeps in select: it listens before it
// has opened all it needs, so what it holds is known only then.
Outcome wait_serving(pid_t server, double seconds);

// Waits until orologd, just spawned as `how` says, listens on the service
// port and, where it runs unwrapped (orologd alone in `how.argv`) with no
// call of its made to fail, first sleeps in select, its start-up done: the
// one way the fixture and the stress scenarios start it. The failure says
// why, with what it wrote to `how.stderr_path`.
struct Spawn;
Outcome wait_started(pid_t server, const Spawn& how, double seconds);

// Waits until the server sleeps in a select with a time-out, as in a pause;
// fails at once when it has ended.
Outcome wait_pausing(pid_t server, double seconds);

// Whether the process is held by its tracer at a select's entry or return,
// from /proc; not under an emulator, whose calls are the host's.
bool held_in_select(pid_t pid);

// How many of the named system calls (strace's -e trace= list, such as
// SELECT_NAMES) the process makes over the next `seconds`, counted by strace
// with its files in `dir`, into `calls`. What a busy loop does shows in this
// count whatever the machine's load, unlike a share of the processor.
Outcome count_system_calls(pid_t pid, const std::string& names, double seconds,
                           const std::string& dir, long& calls);

} // namespace harness
