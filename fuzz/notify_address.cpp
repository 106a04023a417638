// notify_address over any NOTIFY_SOCKET: what it takes is an absolute path
// or an abstract name, copied whole into the address with its length.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "service.h"
#include "text.h"

// Turns the input into a NUL-terminated name, passes it to notify_address, and checks the verdict
// and the filled address against rules worked out from the name alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto name = fuzz::exact_text(std::string(reinterpret_cast<const char*>(data), size));
    sockaddr_un address;
    // Non-zero filler, so that a NUL found below was written by the call.
    std::memset(&address, 0x55, sizeof address);
    socklen_t length = 0;
    bool taken = service_detail::notify_address(name.get(), address, length);

    // An embedded NUL ends the name early, so `size` may be larger.
    std::size_t text = std::strlen(name.get());
    bool path = name[0] == '/';
    bool abstract = name[0] == '@';
    bool fits = text >= 2 && text < sizeof address.sun_path;
    fuzz::expect(taken == ((path || abstract) && fits), "a path or an abstract name that fits");
    if (!taken)
        return 0;
    fuzz::expect(address.sun_family == AF_UNIX, "a local address");
    fuzz::expect(length <= sizeof address, "the length within the address");
    // "/ab" counts 4 bytes past the offset, "@ab" 3: in an abstract name a trailing NUL would be
    // part of the name.
    fuzz::expect(length == offsetof(sockaddr_un, sun_path) + text + (path ? 1 : 0),
                 "the name's length, and a path's NUL");
    // Byte 0 is checked apart, since '@' becomes NUL.
    fuzz::expect(std::memcmp(address.sun_path + 1, name.get() + 1, text - 1) == 0,
                 "the name copied whole");
    fuzz::expect(address.sun_path[0] == (path ? '/' : '\0'), "an abstract name begins with NUL");
    if (path)
        fuzz::expect(address.sun_path[text] == '\0', "a path ends in NUL");
    return 0;
}
