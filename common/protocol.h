// The one exchange between orologq and orologd: the client sends REQUEST_COMMAND
// with its NUL, the server answers REPLY_FORMAT(hour, minute, second) with its
// NUL and closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint16_t SERVICE_PORT = 4243;
constexpr char REQUEST_COMMAND[] = "REQ";
// The request as the client sends it: the three letters and the NUL. The
// server looks at none of it, and takes whatever a client sends with it, a
// few reads at most.
constexpr std::size_t REQUEST_READ_LENGTH = 4;
// No zero-fill: 14:05:09 is sent as "14:5:9".
constexpr char REPLY_FORMAT[] = "%d:%d:%d";
// The longest reply, "23:59:59" (or the leap second "23:59:60") and its NUL.
constexpr std::size_t REPLY_CAPACITY = 9;

static_assert(sizeof REQUEST_COMMAND == REQUEST_READ_LENGTH);
