// The command line of orolog-bench: what it takes and what it refuses.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <string>
#include <vector>

#include "options.h"

namespace {

// With as many CPUs as -t takes threads, unless told.
bench::Parsed parse(std::vector<const char*> args, int cpus = 256) {
    args.insert(args.begin(), "orolog-bench");
    return bench::parse_options(static_cast<int>(args.size()), args.data(), cpus);
}

// Each text that is no finite number in range is refused with its option
// named, whatever the option: a number too large or too small for a double
// (1e999, 1e-999) too, rather than taken as infinity or 0.
TEST(Options, RefusesWhatIsNoNumberInRange) {
    struct Row {
        const char* option;
        const char* text;
    };
    // The bounds are probed one step outside: 100001 for -c, 65536 for -p and 257 for -t, each one
    // more than TakesNumbersInRange has accepted. -i has no row for 0, because no idle connections
    // is a valid request. The time-out of 0.0000001 s is a tenth of a microsecond, below the
    // smallest one taken.
    const Row rows[] = {
        {"-c", "nan"},
        {"-c", "NaN"},
        {"-c", "inf"},
        {"-c", "-inf"},
        {"-c", "1e999"},
        {"-c", "1e-999"},
        {"-c", ""},
        {"-c", "4x"},
        {"-c", "4e"},
        {"-c", "1-1"},
        {"-c", " 4"},
        {"-c", "4 "},
        {"-c", "0"},
        {"-c", "1.5"},
        {"-c", "100001"},
        {"-c", "0x10"},
        {"-c", "-1"},
        {"-p", "nan"},
        {"-p", "0"},
        {"-p", "65536"},
        {"-p", "80.5"},
        {"-p", "1e999"},
        {"-p", "1e-999"},
        {"-d", "nan"},
        {"-d", "inf"},
        {"-d", "0"},
        {"-d", "1e999"},
        {"-d", "5s"},
        {"-d", "1e-999"},
        {"-n", "nan"},
        {"-n", "0"},
        {"-n", "1e13"},
        {"-n", "2.5"},
        {"-n", "1e999"},
        {"-n", "1e-999"},
        {"-i", "nan"},
        {"-i", "-1"},
        {"-i", "1e999"},
        {"-i", "1.5"},
        {"-i", "1e-999"},
        {"-t", "nan"},
        {"-t", "0"},
        {"-t", "257"},
        {"-t", "2.5"},
        {"-t", "1e999"},
        {"-t", "1e-999"},
        {"--timeout", "nan"},
        {"--timeout", "inf"},
        {"--timeout", "0"},
        {"--timeout", "-1"},
        {"--timeout", "1e999"},
        {"--timeout", "1e-999"},
        {"--timeout", "0.0000001"},
        {"--timeout", "0.5s"},
    };
    for (const Row& r : rows) {
        bench::Parsed p = parse({r.option, r.text});
        // Only the beginning of the message is compared, so the parser may add an explanation
        // after the value without breaking a row.
        EXPECT_TRUE(p.error.starts_with(std::string("bad value for ") + r.option + ": " + r.text))
            << r.option << " '" << r.text << "': " << p.error;
    }
}

TEST(Options, TakesNumbersInRange) {
    // One command line sets all these fields, with different values, so a number stored in the
    // wrong field shows. The request count is checked apart, further down, since -n cannot stand
    // beside -d.
    struct Row {
        const char* name;
        std::vector<const char*> args;
        int connections;
        unsigned port;
        int idle, threads;
        std::int64_t timeout_us;
        double seconds;
    };
    const Row rows[] = {
        {"within",
         {"-c", "64", "-p", "8080", "-i", "1e3", "-t", "2", "--timeout", "0.5", "-d", "0.25"},
         64,
         8080,
         1000,
         2,
         500000,
         0.25},
        {"each bound",
         {"-c", "100000", "-p", "65535", "-i", "1000000", "-t", "256", "--timeout", "3600", "-d",
          "86400"},
         100000,
         65535,
         1000000,
         256,
         3600000000,
         86400},
    };
    for (const Row& r : rows) {
        bench::Parsed p = parse(r.args);
        // A refused row ends the test here, as its options would say nothing about the values
        // below.
        ASSERT_EQ(p.error, "") << r.name;
        EXPECT_EQ(p.options.connections, r.connections) << r.name;
        EXPECT_EQ(p.options.port, r.port) << r.name;
        EXPECT_EQ(p.options.idle, r.idle) << r.name;
        EXPECT_EQ(p.options.threads, r.threads) << r.name;
        // The time-out is kept in whole microseconds: 0.5 s gives 500000, and the upper bound of
        // 3600 s gives 3600000000, which no longer fits in 32 bits.
        EXPECT_EQ(p.options.timeout_us, r.timeout_us) << r.name;
        // Exact comparison of doubles holds because 0.25 and 86400 both have exact binary forms.
        EXPECT_EQ(p.options.seconds, r.seconds) << r.name;
    }
    // The whole time-out, to the microsecond.
    EXPECT_EQ(parse({"--timeout", "2.000001"}).options.timeout_us, 2000001);
    // The smallest time-out accepted. 0.000001 has no exact double, so a conversion that cut off
    // the fraction could end at 0 instead of 1.
    bench::Parsed shortest = parse({"--timeout", "0.000001"});
    EXPECT_EQ(shortest.error, "");
    EXPECT_EQ(shortest.options.timeout_us, 1);
    EXPECT_EQ(parse({"-n", "100000"}).options.requests, 100000);
    // The largest count shown to be taken, ten times below the refused 1e13; it needs a 64-bit
    // field.
    EXPECT_EQ(parse({"-n", "1e12"}).options.requests, 1000000000000);
    // No more threads than clients, even when -t asks for more.
    EXPECT_EQ(parse({"-c", "2", "-t", "4"}).options.threads, 2);
}

// Threads up to the CPUs the bench may run on: -t asking for more is
// refused with the reason, and the default, min(-c, 4), is no more either.
TEST(Options, ThreadsUpToTheCpusGiven) {
    struct Row {
        std::vector<const char*> args;
        int cpus;
        int threads;       // when taken
        const char* error; // else
    };
    const Row rows[] = {
        {{"-c", "16"}, 15, 4, ""},
        {{"-c", "16"}, 4, 4, ""},
        {{"-c", "16"}, 3, 3, ""},
        {{"-c", "16"}, 1, 1, ""},
        {{"-c", "2"}, 3, 2, ""},
        {{"-c", "16", "-t", "15"}, 15, 15, ""},
        {{"-c", "16", "-t", "16"},
         15,
         0,
         "bad value for -t: 16 is more than the 15 CPUs this process may run on"},
        {{"-c", "16", "-t", "2"},
         1,
         0,
         "bad value for -t: 2 is more than the 1 CPU this process may run on"},
        // More than the clients is no more than they, but still no more
        // than the CPUs.
        {{"-c", "2", "-t", "4"}, 4, 2, ""},
        {{"-c", "2", "-t", "5"},
         4,
         0,
         "bad value for -t: 5 is more than the 4 CPUs this process may run on"},
    };
    for (const Row& r : rows) {
        std::string name;
        for (const char* a : r.args)
            name += std::string(a) + " ";
        name += "on " + std::to_string(r.cpus) + " CPUs";
        bench::Parsed p = parse(r.args, r.cpus);
        EXPECT_EQ(p.error, r.error) << name;
        if (*r.error == '\0') {
            EXPECT_EQ(p.options.threads, r.threads) << name;
        }
    }
}

// The bench was the bound when its threads were busy, on the mean as the
// reports round it, 95% of the run or more.
TEST(Options, BusyTellsTheBound) {
    struct Row {
        std::vector<double> fractions;
        int percent;
        bool bench_bound;
    };
    const Row rows[] = {
        {{0.97}, 97, true},
        {{0.95, 0.95}, 95, true},
        {{0.949}, 95, true},
        {{0.9449}, 94, false},
        {{0.94, 0.94, 0.94}, 94, false},
        // One thread with slack, the others saturated: bound, on the mean.
        {{1.0, 1.0, 1.0, 0.85}, 96, true},
        // One saturated thread among idle ones is not.
        {{1.0, 0.1, 0.1, 0.1}, 33, false},
        {{0.02}, 2, false},
        {{1.0}, 100, true},
        // Outside [0, 1], as no clock should give, taken to its bounds,
        // and no number taken for none of the run.
        {{1.5, 0.9}, 95, true},
        {{-0.5, 1.0}, 50, false},
        {{std::nan(""), 1.0}, 50, false},
        {{}, 0, false},
    };
    for (const Row& r : rows) {
        std::string name;
        for (double f : r.fractions)
            name += std::to_string(f) + " ";
        bench::Busy b = bench::busy_of(r.fractions);
        EXPECT_EQ(b.percent, r.percent) << name;
        EXPECT_EQ(b.bench_bound, r.bench_bound) << name;
    }
}

// -h takes an IPv4 or an IPv6 address, which -p's port goes with; a name,
// a scope or a port in it is refused.
TEST(Options, TakesAnAddressOfEitherFamily) {
    struct Row {
        const char* host; // nullptr: no -h
        int family;       // AF_UNSPEC: refused
        const char* address;
    };
    // The accepted addresses are written in the short form inet_ntop produces, since the test
    // compares text: ::1 written out in full would come back as ::1 and fail. In fe80::1:2 the
    // last group belongs to the address, though it looks like a port.
    const Row rows[] = {
        {nullptr, AF_INET, "127.0.0.1"},
        {"10.1.2.3", AF_INET, "10.1.2.3"},
        {"::1", AF_INET6, "::1"},
        {"fe80::1:2", AF_INET6, "fe80::1:2"},
        {"::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
        {"2001:db8::4243", AF_INET6, "2001:db8::4243"},
        {"localhost", AF_UNSPEC, ""},
        {"", AF_UNSPEC, ""},
        {"127.0.0", AF_UNSPEC, ""},
        {"127.0.0.256", AF_UNSPEC, ""},
        {"127.0.0.1:4243", AF_UNSPEC, ""},
        {"[::1]", AF_UNSPEC, ""},
        {"::1%lo", AF_UNSPEC, ""},
        {"1::2::3", AF_UNSPEC, ""},
    };
    for (const Row& r : rows) {
        // A std::string may not be built from a null pointer, so the row without -h gets a label
        // of its own.
        std::string shown = r.host ? r.host : "(none)";
        std::vector<const char*> args = {"-p", "8080"};
        if (r.host)
            args.insert(args.end(), {"-h", r.host});
        bench::Parsed p = parse(args);
        if (r.family == AF_UNSPEC) {
            EXPECT_EQ(p.error, "not an IPv4 or IPv6 address: " + shown);
            continue;
        }
        ASSERT_EQ(p.error, "") << shown;
        const SocketAddress& t = p.options.target;
        // Checked before the casts below, which read the storage as the structure of that family.
        ASSERT_EQ(t.address.ss_family, r.family) << shown;
        char text[INET6_ADDRSTRLEN] = "";
        unsigned port = 0;
        if (r.family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(t.address);
            inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
            // The port is stored in network byte order; without ntohs, 8080 (0x1f90) would read as
            // 36895 (0x901f) on a little-endian machine.
            port = ntohs(v4.sin_port);
            // The length must be that of the family's own structure, not of the larger
            // sockaddr_storage that holds it.
            EXPECT_EQ(t.length, sizeof v4) << shown;
        } else {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(t.address);
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
            port = ntohs(v6.sin6_port);
            EXPECT_EQ(t.length, sizeof v6) << shown;
        }
        EXPECT_EQ(std::string(text), r.address) << shown;
        EXPECT_EQ(port, 8080u) << shown;
    }
}

TEST(Options, RefusesWhatCannotBeRun) {
    EXPECT_EQ(parse({"-c"}).error, "-c needs a value");
    EXPECT_EQ(parse({"-h"}).error, "-h needs a value");
    // The first refusal is the one told.
    EXPECT_EQ(parse({"-c", "nan", "-x"}).error, "bad value for -c: nan");
    EXPECT_EQ(parse({"-x"}).error, "unknown option -x");
    EXPECT_EQ(parse({"-d", "1", "-n", "5"}).error, "-d and -n exclude each other");
    EXPECT_EQ(parse({"-d", "1", "-n", "1"}).error, "-d and -n exclude each other");
    EXPECT_TRUE(parse({"--help"}).options.help);
    EXPECT_TRUE(parse({"--version"}).options.version);
    EXPECT_FALSE(parse({"--help"}).options.version);
}

// Every connection, the idle ones too, takes a descriptor and a local port.
TEST(Options, RoomForTheConnections) {
    struct Row {
        int connections, idle;
        std::uint64_t descriptors, ports;
        const char* why;
    };
    // Descriptors needed are the clients, the idle connections and 15 more: 100 + 0 + 15 = 115,
    // which just fits a limit of 115. Ports have no such extra: 900 + 100 fits 1000 exactly, and
    // one more idle connection does not. The port rows have a very high descriptor limit, so that
    // ports alone decide.
    const Row rows[] = {
        {100, 0, 64, 28232, "-c 100 and -i 0 need 115 descriptors, and the limit is 64"},
        {100, 0, 115, 28232, ""},
        {16, 1000, 1024, 28232, "-c 16 and -i 1000 need 1031 descriptors, and the limit is 1024"},
        {1500, 0, 1048576, 1000, "-c 1500 and -i 0 need 1500 local ports, and the range has 1000"},
        {900, 100, 1048576, 1000, ""},
        {900, 101, 1048576, 1000,
         "-c 900 and -i 101 need 1001 local ports, and the range has 1000"},
    };
    for (const Row& r : rows) {
        std::string c = std::to_string(r.connections), i = std::to_string(r.idle);
        bench::Parsed p = parse({"-c", c.c_str(), "-i", i.c_str()});
        ASSERT_EQ(p.error, "");
        // The limits are passed in as numbers, so no row changes those of the test's own process;
        // an empty reason means that there is room.
        EXPECT_EQ(bench::room_for(p.options, r.descriptors, r.ports), r.why);
    }
}

// The kernel's range of local ports, as ip_local_port_range reads; what is
// not two ports, the lower first, spans none, where fscanf took a sign, a
// port past 65535 or a third number.
TEST(Options, PortsInRange) {
    struct Row {
        const char* text;
        std::uint64_t ports;
    };
    // Both ends count: 60999 - 32768 + 1 = 28232, and 5 to 5 is one port. The full range from 0
    // gives 65536, one more than 16 bits hold. The twenty-digit number exceeds 64 bits, so an
    // overflow while reading must also end in 0.
    const Row rows[] = {
        {"32768\t60999\n", 28232},
        {"1024 65535", 64512},
        {"5 5\n", 1},
        {"0 65535", 65536},
        {"", 0},
        {"1", 0},
        {"60999 32768", 0},
        {"-1 5", 0},
        {"1 -5", 0},
        {"+1 5", 0},
        {"1 65536", 0},
        {"1 99999999999999999999", 0},
        {"1 2 3", 0},
        {"1x 2", 0},
        {"1 2x", 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(bench::ports_in_range(r.text), r.ports) << r.text;
}

} // namespace
