// Where the watched connections come from: the source of each, and how many
// places each source holds, so that the server, when it must make room,
// takes it from the source that holds the most. A source is what one host
// can take addresses from: an IPv6 host is usually given a whole /64 and may
// connect from any address of it, so an IPv6 source is its /64; an IPv4 host
// has one address, so an IPv4 source is that address. A bounded table, kept
// as connections come and go, with no system call: the address is the one
// accept gives.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

// A peer's source in IPv6's form: an IPv6 address's first 8 bytes, its /64,
// the rest zero; an IPv4 address whole and mapped (::ffff:a.b.c.d), so that
// an IPv4 peer counts as the same whether a handed-over IPv6 socket gave it
// mapped or an IPv4 socket gave it plain; a /64's last 8 bytes are zero, so
// it is never taken for an IPv4 address.
struct Source {
    unsigned char bytes[16];
};

inline Source source_of(const sockaddr_storage& peer) {
    Source source = {};
    if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        bool mapped = IN6_IS_ADDR_V4MAPPED(&address);
        memcpy(source.bytes, &address, mapped ? 16 : 8);
    } else if (peer.ss_family == AF_INET) {
        source.bytes[10] = 0xff;
        source.bytes[11] = 0xff;
        memcpy(source.bytes + 12, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
    }
    return source;
}

// At most FD_SETSIZE sources are held at once, one for each connection at
// most. Each has an entry, which stays where it is while it lives, and the
// connections name their entries; a hash table of twice as many slots, at
// most half full, finds a source's entry. A source chosen to collide costs
// a longer probe, never more than the table.
constexpr int SOURCE_SLOTS = 2 * FD_SETSIZE;
static_assert((SOURCE_SLOTS & (SOURCE_SLOTS - 1)) == 0, "a power of two, for the mask");

struct Sources {
    struct Entry {
        Source address;
        int places; // the connections from it that are watched
    };
    Entry entries[FD_SETSIZE];
    std::uint16_t slots[SOURCE_SLOTS]; // an entry's index + 1; 0 where empty
    std::uint16_t of[FD_SETSIZE];      // each watched connection's entry
    std::uint16_t unused[FD_SETSIZE];  // entries given back, to be taken again
    int unused_count;
    int fresh; // entries below this have been taken once
};

namespace sources_detail {

inline unsigned home_slot(const Source& source) {
    std::uint64_t high;
    std::uint64_t low;
    memcpy(&high, source.bytes, 8);
    memcpy(&low, source.bytes + 8, 8);
    constexpr std::uint64_t golden = 0x9e3779b97f4a7c15U; // 2^64 over the golden ratio
    std::uint64_t mixed = (high ^ (low * golden)) * golden;
    return static_cast<unsigned>(mixed >> 32) & (SOURCE_SLOTS - 1);
}

inline unsigned next_slot(unsigned slot) {
    return (slot + 1) & (SOURCE_SLOTS - 1);
}

// The slot that holds `source`'s entry, or the empty one where it would go.
inline unsigned find_slot(const Sources& sources, const Source& source) {
    unsigned slot = home_slot(source);
    while (sources.slots[slot] != 0 &&
           memcmp(&sources.entries[sources.slots[slot] - 1].address, &source, sizeof source) != 0)
        slot = next_slot(slot);
    return slot;
}

inline std::uint16_t take_entry(Sources& sources) {
    if (sources.unused_count > 0)
        return sources.unused[--sources.unused_count];
    return static_cast<std::uint16_t>(sources.fresh++);
}

// Empties `slot`, moving back each later entry of its run that may stand
// there, so that every entry stays reachable from its home slot without
// marks of deleted ones.
inline void empty_slot(Sources& sources, unsigned slot) {
    for (unsigned next = next_slot(slot); sources.slots[next] != 0; next = next_slot(next)) {
        unsigned home = home_slot(sources.entries[sources.slots[next] - 1].address);
        // Whether `next`'s entry, probed from `home`, passes `slot` on its way.
        if (((next - home) & (SOURCE_SLOTS - 1)) >= ((next - slot) & (SOURCE_SLOTS - 1))) {
            sources.slots[slot] = sources.slots[next];
            slot = next;
        }
    }
    sources.slots[slot] = 0;
}

} // namespace sources_detail

inline void clear_sources(Sources& sources) {
    memset(sources.slots, 0, sizeof sources.slots);
    sources.unused_count = 0;
    sources.fresh = 0;
}

// `connection`, now watched, comes from `source`.
inline void add_source(Sources& sources, int connection, const Source& source) {
    using namespace sources_detail;
    unsigned slot = find_slot(sources, source);
    if (sources.slots[slot] == 0) {
        std::uint16_t entry = take_entry(sources);
        sources.entries[entry] = {source, 0};
        sources.slots[slot] = static_cast<std::uint16_t>(entry + 1);
    }
    std::uint16_t entry = sources.slots[slot] - 1;
    ++sources.entries[entry].places;
    sources.of[connection] = entry;
}

// `connection` is watched no more.
inline void remove_source(Sources& sources, int connection) {
    using namespace sources_detail;
    std::uint16_t entry = sources.of[connection];
    if (--sources.entries[entry].places > 0)
        return;
    empty_slot(sources, find_slot(sources, sources.entries[entry].address));
    sources.unused[sources.unused_count++] = entry;
}

// The places that `connection`'s source holds, itself included.
inline int places_of_source(const Sources& sources, int connection) {
    return sources.entries[sources.of[connection]].places;
}
