// The service manager's side of readiness and status, stood in for: a
// datagram socket for what a server sends to NOTIFY_SOCKET, and the next
// notification on it with when it was sent.
#pragma once

#include <string>

namespace harness {

// A datagram socket of the test's own for a server's notifications, bound
// to what NOTIFY_SOCKET will say: a path, or an abstract name after '@'; -1
// with errno.
int notification_socket(const std::string& name);

// The next notification on it within `seconds`; empty when none came. With
// `age`, also how long ago it came, from the kernel's time stamp: a reader
// held up (by an emulator, a busy machine) still sees when it was sent.
std::string next_notification(int fd, double seconds, double* age = nullptr);

} // namespace harness
