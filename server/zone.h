// The zone the replies are in, as the C library reads it: the one TZ names,
// read once, at start, or else /etc/localtime, looked at on every request
// and read again when it is another file. The server looks at the file
// before the library reads it, for two things the library would do
// unasked: open a FIFO and wait for a writer, for ever; and take a zone it
// cannot read for UTC, with nothing to tell, which would be a wrong local
// time answered as a right one.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

constexpr char LOCAL_ZONE[] = "/etc/localtime";
// Where a zone TZ names by a relative name is, unless TZDIR says otherwise.
constexpr char ZONE_DIRECTORY[] = "/usr/share/zoneinfo";

struct Zone {
    bool followed; // /etc/localtime, looked at on every request
    bool known;    // what the last look found is below
    int found;     // its stat's error number, 0 when there was a file
    dev_t device;
    ino_t inode;
    // A change of status counts too, so that a file made readable by chmod
    // is read.
    timespec modified;
    timespec changed;
    int problem; // why no local time is had from the zone, 0 when it is
};

inline bool same_moment(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a look at the zone file (`found`, and the file's status where
// there is one) finds what the last one did.
inline bool same_as_before(const Zone& z, int found, const struct stat& st) {
    if (!z.known || found != z.found)
        return false;
    return found != 0 ||
           (st.st_dev == z.device && st.st_ino == z.inode && same_moment(st.st_mtim, z.modified) &&
            same_moment(st.st_ctim, z.changed));
}

// Keeps what a look found and the zone's problem then. A shortage of
// descriptors is not kept: the next request tries again.
inline void remember(Zone& z, int found, const struct stat& st, int problem) {
    z.known = problem != EMFILE && problem != ENFILE;
    z.found = found;
    if (found == 0) {
        z.device = st.st_dev;
        z.inode = st.st_ino;
        z.modified = st.st_mtim;
        z.changed = st.st_ctim;
    }
    z.problem = problem;
}

// Why the zone file found cannot be given to the library to read, or 0
// when it can: a regular file, or none, which the library takes for UTC as
// the system means it. Any other file is refused unopened (EINVAL).
inline int before_reading(int found, const struct stat& st) {
    if (found == ENOENT)
        return 0;
    if (found != 0)
        return found;
    return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

// The zone a TZ value names: the value after a leading colon. Empty, it
// means UTC.
inline const char* zone_name(const char* tz) {
    return *tz == ':' ? tz + 1 : tz;
}

// The file a zone's name names, as the library looks for it, in `path`:
// the name itself where it begins with a slash, otherwise the name under
// `directory` (TZDIR's, or ZONE_DIRECTORY where that is NULL). False when
// the path would not fit.
inline bool named_file(const char* name, const char* directory, char* path, std::size_t capacity) {
    int n = *name == '/' ? std::snprintf(path, capacity, "%s", name)
                         : std::snprintf(path, capacity, "%s/%s",
                                         directory != nullptr ? directory : ZONE_DIRECTORY, name);
    return n > 0 && static_cast<std::size_t>(n) < capacity;
}

// Whether the library, having read a zone, fell back on UTC. For
// /etc/localtime it then names UTC twice, as a file of UTC's own does. For
// a zone TZ `named`, it keeps the name TZ gave and names no second zone:
// there was no file of that name and no rule it could parse, where a file
// or a rule always names a second zone, the same as the first where there
// is no summer time. A TZ that names UTC itself gets what it asks for, zone
// file or not.
inline bool fell_back(const char* const names[], bool named) {
    if (!named)
        return std::strcmp(names[0], "UTC") == 0 && std::strcmp(names[1], "UTC") == 0;
    return names[1][0] == '\0' && std::strcmp(names[0], "UTC") != 0 &&
           std::strcmp(names[0], "GMT") != 0;
}
