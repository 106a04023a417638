// What the rooms' sources share and the tests do not see: deadlines, the
// words a wait that ran out adds, and the state in /proc/PID/stat.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace harness::detail {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds);

// " after N s", for the failure of a wait that ran out.
std::string after(double seconds);

// The fields of /proc/PID/stat after the command's name, from the state on
// (field 3); empty when the process is gone.
std::string stat_after_name(pid_t pid);

// Closes a socket that could not be made as asked: -1, with errno kept.
int failed(int s);

} // namespace harness::detail
