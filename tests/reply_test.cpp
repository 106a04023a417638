#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "protocol.h"
#include "reply.h"
#include "reply_check.h"

namespace {

struct Clock {
    int hour, minute, second;
    const char* text;
};

// A broken-down time of that hour, minute and second, all else zero.
std::tm at(int hour, int minute, int second) {
    std::tm t{};
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(FormatReply, HasNoZeroFillAndEndsInNul) {
    const Clock rows[] = {
        {14, 5, 9, "14:5:9"},     {7, 3, 0, "7:3:0"},       {0, 0, 0, "0:0:0"},
        {23, 59, 59, "23:59:59"}, {23, 59, 60, "23:59:60"},
    };
    for (const Clock& c : rows) {
        std::tm t = at(c.hour, c.minute, c.second);
        char buf[REPLY_CAPACITY];
        memset(buf, 'x', sizeof buf);
        int length = format_reply(t, buf, sizeof buf);
        ASSERT_EQ(length, static_cast<int>(strlen(c.text))) << c.text;
        EXPECT_STREQ(buf, c.text);
        EXPECT_TRUE(is_valid_reply(buf, static_cast<std::size_t>(length) + 1)) << c.text;
    }
}

TEST(FormatReply, RefusesWhatDoesNotFit) {
    std::tm t = at(23, 59, 59);
    char buf[REPLY_CAPACITY];
    // Kept from the compiler, which would otherwise warn of the truncation.
    volatile std::size_t one_short = sizeof buf - 1;
    EXPECT_EQ(format_reply(t, buf, one_short), -1);
    volatile int beyond = INT_MIN; // never from localtime; must not overrun all the same
    t.tm_hour = beyond;
    EXPECT_EQ(format_reply(t, buf, sizeof buf), -1);
}

// A field out of range would make a reply that no client takes (a second
// of 128 is what the fuzzer found): none is written, as with no local time.
TEST(FormatReply, RefusesAFieldOutOfRange) {
    const Clock rows[] = {
        {24, 0, 0, "hour 24"},           {-1, 0, 0, "hour -1"},
        {0, 60, 0, "minute 60"},         {0, -1, 0, "minute -1"},
        {0, 0, 61, "second 61"},         {0, 0, -1, "second -1"},
        {0, 0, 128, "second 128"},       {99, 99, 99, "all of them"},
        {INT_MAX, 0, 0, "hour INT_MAX"}, {0, INT_MIN, 0, "minute INT_MIN"},
    };
    for (const Clock& r : rows) {
        char buf[REPLY_CAPACITY];
        EXPECT_EQ(format_reply(at(r.hour, r.minute, r.second), buf, sizeof buf), -1) << r.text;
    }
}

TEST(BuildReply, HasNoReplyWithoutALocalTime) {
    char buf[REPLY_CAPACITY];
    // Past the years a tm can hold, localtime gives NULL.
    std::time_t far = LLONG_MAX;
    EXPECT_EQ(build_reply(std::localtime(&far), buf, sizeof buf), -1);
    std::time_t now = std::time(nullptr);
    EXPECT_GT(build_reply(std::localtime(&now), buf, sizeof buf), 0);
}

// The bytes, a NUL shown as \0.
std::string shown(const std::string& bytes) {
    std::string text;
    for (char c : bytes)
        text += c == '\0' ? std::string("\\0") : std::string(1, c);
    return text;
}

TEST(ValidReply, IsRecognised) {
    struct Row {
        std::string bytes;
        bool valid;
    };
    const Row rows[] = {
        {std::string("0:0:0\0", 6), true},
        {std::string("23:59:60\0", 9), true},
        {std::string("14:5:9\0", 7), true},
        {"14:5:9", false},
        {std::string("14:05:9\0", 8), false},
        {std::string("24:0:0\0", 7), false},
        {std::string("1:60:0\0", 7), false},
        {std::string("1:0:61\0", 7), false},
        {std::string("1:2:3\0\0", 7), false},
        {std::string("1:2\0", 4), false},
        {std::string("1:2:-3\0", 7), false},
        {std::string("123:4:5\0", 8), false},
        {"1:2:3X", false},
        {"23:59:59X", false},
        // Another separator, and one left out.
        {std::string("1;2;3\0", 6), false},
        {std::string("123:4\0", 6), false},
        // A field left out, in the middle or first.
        {std::string("12::34\0", 7), false},
        {std::string(":12:34\0", 7), false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(is_valid_reply(r.bytes.data(), r.bytes.size()), r.valid) << shown(r.bytes);
}

} // namespace
