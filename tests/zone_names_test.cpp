// How the server finds a zone's file and tells the C library's fall-back on
// UTC, against the C library itself: the library reads each TZ of the
// table in this process.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "zone.h"

namespace {

struct Named {
    const char* tz;
    const char* directory; // TZDIR, NULL for none
    const char* file;      // NULL where none fits
};

TEST(ZoneFile, IsTheNameOrTheNameUnderTheZoneDirectory) {
    const std::string longest(PATH_MAX - sizeof "/usr/share/zoneinfo/", 'x');
    const std::string too_long = longest + "x";
    const std::string longest_file = "/usr/share/zoneinfo/" + longest;
    const Named rows[] = {
        {"Europe/Rome", nullptr, "/usr/share/zoneinfo/Europe/Rome"},
        {":Europe/Rome", nullptr, "/usr/share/zoneinfo/Europe/Rome"},
        {"Europe/Rome", "/tmp/zones", "/tmp/zones/Europe/Rome"},
        {"/etc/zone", "/tmp/zones", "/etc/zone"},
        {":/etc/zone", nullptr, "/etc/zone"},
        {longest.c_str(), nullptr, longest_file.c_str()},
        {too_long.c_str(), nullptr, nullptr},
    };
    for (const Named& row : rows) {
        char path[PATH_MAX];
        bool fits = named_file(zone_name(row.tz), row.directory, path, sizeof path);
        EXPECT_EQ(fits, row.file != nullptr) << row.tz;
        if (fits && row.file != nullptr) {
            EXPECT_STREQ(path, row.file) << row.tz;
        }
    }
    EXPECT_STREQ(zone_name(":"), "");
}

struct Read {
    const char* tz;
    bool fell_back;
};

// What the library makes of each TZ, with TZDIR a folder that holds no zone
// but where the row needs the system's.
TEST(ZoneRead, TheFallBackOnUtcIsToldFromAZoneOrARule) {
    const char* kept_tz = getenv("TZ");
    std::string tz_before = kept_tz != nullptr ? kept_tz : "";
    const Read rows[] = {
        {"Asia/Kolkata", false}, {"CET-1CEST,M3.5.0,M10.5.0/3", false},
        {"UTC0", false},         {"<+03>-3", false},
        {"UTC", false}, // no file: UTC asked for, UTC had
        {"GMT", false},          {"Europe/Nowhere", true},
        {"Nowhere", true},       {"/nowhere", true},
    };
    for (const Read& row : rows) {
        if (std::string(row.tz) == "Asia/Kolkata")
            unsetenv("TZDIR");
        else
            setenv("TZDIR", "/nonexistent", 1);
        setenv("TZ", row.tz, 1);
        tzset();
        EXPECT_EQ(fell_back(tzname, true), row.fell_back)
            << row.tz << ": [" << tzname[0] << ", " << tzname[1] << "]";
    }
    unsetenv("TZDIR");
    if (kept_tz != nullptr)
        setenv("TZ", tz_before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // /etc/localtime's fall-back names UTC twice; a zone read names its own.
    const char* utc[] = {"UTC", "UTC"};
    const char* rome[] = {"CET", "CEST"};
    const char* kolkata[] = {"IST", "IST"};
    // A zone read whose one time of the two is named UTC (the C library
    // leaves an error number where a call on the way failed).
    const char* utc_first[] = {"UTC", "+01"};
    const char* utc_second[] = {"+01", "UTC"};
    EXPECT_TRUE(fell_back(utc, false));
    EXPECT_FALSE(fell_back(rome, false));
    EXPECT_FALSE(fell_back(kolkata, false));
    EXPECT_FALSE(fell_back(utc_first, false));
    EXPECT_FALSE(fell_back(utc_second, false));
}

} // namespace
