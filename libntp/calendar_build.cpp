// The build date of the program, from the compiler's __TIME__ and __DATE__.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "calendar.h"

namespace {

// hours:minutes:seconds/Mon dd yyyy
const char build_stamp[] = __TIME__ "/" __DATE__;

// TEMPOD_IGNORE_BUILD_DATE set and empty or "yes" (any case). Read once.
bool ignore_build_date() {
    static const bool ignore = [] {
        const char *ev = std::getenv("TEMPOD_IGNORE_BUILD_DATE");
        return ev != nullptr && (*ev == '\0' || strcasecmp(ev, "yes") == 0);
    }();
    return ignore;
}

}  // namespace

int ntpcal_get_build_date(struct calendar *jd) {
    static const char mlist[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Set before anything can fail, so that each FALSE return leaves 1970-01-01 00:00:00. yearday
    // stays 0, meaning not given, and weekday is not computed on success either.
    std::memset(jd, 0, sizeof(*jd));
    jd->year = 1970;
    jd->month = 1;
    jd->monthday = 1;
    if (ignore_build_date()) return FALSE;

    unsigned short hour, minute, second, day, year;
    char monstr[4];
    // %3s fills monstr exactly, with its terminating zero, and %hu skips the blank with which
    // __DATE__ pads a one-digit day.
    if (std::sscanf(build_stamp, "%hu:%hu:%hu/%3s %hu %hu", &hour, &minute, &second, monstr, &day,
                    &year) < 6)
        return FALSE;
    const char *cp = std::strstr(mlist, monstr);
    if (cp == nullptr || std::strlen(monstr) != 3) return FALSE;
    jd->year = year;
    // Each name takes three letters, so the offset gives the month: Mar is at 6, and 6 / 3 + 1 is
    // 3.
    jd->month = static_cast<u_char>((cp - mlist) / 3 + 1);
    jd->monthday = static_cast<u_char>(day);
    jd->hour = static_cast<u_char>(hour);
    jd->minute = static_cast<u_char>(minute);
    jd->second = static_cast<u_char>(second);
    return TRUE;
}
