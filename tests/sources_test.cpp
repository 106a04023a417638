// The table of where the watched connections come from, against a plain
// count of the same connections.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "sources.h"

namespace {

Source from(const char* text) {
    sockaddr_storage peer = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    return source_of(peer);
}

bool same(const Source& a, const Source& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Two peers' addresses, and whether they are one source.
struct SourcePair {
    const char* a;
    const char* b;
    bool one;
};

// An IPv6 source is its /64, an IPv4 one its whole address, mapped or not.
TEST(SourceOf, IsAnIPv6AddressesSlash64AndAWholeIPv4Address) {
    const SourcePair rows[] = {
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
        {"192.0.2.7", "192.0.3.7", false},
        {"0.0.0.1", "::1", false},
        {"0.0.0.0", "::", false},
        {"2001:db8::7", "2001:db8::8", true},
        {"2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1::", true},
        {"2001:db8:0:1::7", "2001:db8:0:2::7", false},
        {"2001:db8::7", "3001:db8::7", false},
        {"::ffff:192.0.2.7", "::fffe:192.0.2.7", false},
    };
    for (const SourcePair& row : rows)
        EXPECT_EQ(same(from(row.a), from(row.b)), row.one) << row.a << " and " << row.b;
}

// A table on the heap: it is larger than a test's stack frame should be.
std::unique_ptr<Sources> empty_table() {
    auto sources = std::make_unique<Sources>();
    clear_sources(*sources);
    return sources;
}

// Addresses whose home slots collide, in runs that wrap around the table's
// end, so that adding and removing them moves entries back over the wrap.
std::vector<Source> colliding_addresses() {
    std::vector<Source> found;
    std::map<unsigned, int> per_slot;
    for (unsigned i = 0; found.size() < 48 && i < 4000000; ++i) {
        Source s = {};
        memcpy(s.bytes, &i, sizeof i);
        unsigned home = sources_detail::home_slot(s);
        bool wanted = home >= SOURCE_SLOTS - 3 || home <= 1 || home == 700;
        if (wanted && per_slot[home]++ < 8)
            found.push_back(s);
    }
    return found;
}

// Connections added and removed at random, from addresses that collide and
// others, with up to every descriptor in use: each connection's count is
// always the model's, and once all are gone the table is empty again.
TEST(Sources, CountEachAddressesPlacesAsConnectionsComeAndGo) {
    std::vector<Source> addresses = colliding_addresses();
    ASSERT_EQ(addresses.size(), 48U);
    for (int i = 0; i < 16; ++i)
        addresses.push_back(from(("198.51.100." + std::to_string(i)).c_str()));
    for (int i = 0; i < FD_SETSIZE; ++i) // one /64 for each descriptor, at most
        addresses.push_back(from(("2001:db8:" + std::to_string(i) + "::1").c_str()));

    auto sources = empty_table();
    std::vector<int> address_of(FD_SETSIZE, -1); // the model: -1 where not watched
    std::mt19937 random(4243);
    for (int step = 0; step < 200000; ++step) {
        int fd = static_cast<int>(random() % FD_SETSIZE);
        if (address_of[fd] < 0) {
            // Mostly the first 64, so that counts grow and runs collide.
            std::size_t pick = random() % 4 != 0 ? random() % 64 : random() % addresses.size();
            address_of[fd] = static_cast<int>(pick);
            add_source(*sources, fd, addresses[pick]);
        } else {
            remove_source(*sources, fd);
            address_of[fd] = -1;
        }
        if (step % 997 != 0)
            continue;
        for (int c = 0; c < FD_SETSIZE; ++c) {
            if (address_of[c] < 0)
                continue;
            int places = 0;
            for (int other : address_of)
                places += other == address_of[c];
            ASSERT_EQ(places_of_source(*sources, c), places) << "step " << step << ", fd " << c;
        }
    }
    for (int fd = 0; fd < FD_SETSIZE; ++fd)
        if (address_of[fd] >= 0)
            remove_source(*sources, fd);
    for (std::uint16_t slot : sources->slots)
        ASSERT_EQ(slot, 0);
    EXPECT_EQ(sources->unused_count, sources->fresh);
}

// Every descriptor from a source of its own: the table holds them all, and
// gives each entry back for the next.
TEST(Sources, HoldAnAddressForEveryDescriptor) {
    auto sources = empty_table();
    for (int round = 0; round < 2; ++round) {
        for (int fd = 0; fd < FD_SETSIZE; ++fd)
            add_source(*sources, fd, from(("2001:db8:" + std::to_string(fd) + "::1").c_str()));
        for (int fd = 0; fd < FD_SETSIZE; ++fd)
            ASSERT_EQ(places_of_source(*sources, fd), 1) << fd;
        for (int fd = 0; fd < FD_SETSIZE; ++fd)
            remove_source(*sources, fd);
    }
    EXPECT_EQ(sources->fresh, FD_SETSIZE);
    EXPECT_EQ(sources->unused_count, FD_SETSIZE);
}

} // namespace
