// Conversions between NTP seconds and calendar records, and the year
// guessing of day-of-year time codes.
#include "calendar.h"
#include "cmn_assert.h"

namespace {

constexpr int64 SECSPERDAY = 86400;
constexpr int32 DAY_NTP_STARTS = 693596;    // RD of 1900-01-01
constexpr u_int32 CLOSETIME = 4u * 3600u;    // a result this near is good
constexpr u_int32 SOLAR_YEAR_HALF = 182u * 86400u;  // a cached year is kept within this

// |a - b| of two NTP second counts, the difference read as signed 32-bit.
u_int32 ntp_distance(u_int32 a, u_int32 b) {
    u_int32 d = a - b;
    return (d & 0x80000000u) ? 0u - d : d;
}

}  // namespace

void caljulian(u_int32 ntp, struct calendar *jt) {
    REQUIRE(0L != jt);
    ntpcal_split ds = ntpcal_daysplit(ntpcal_ntp_to_ntp(ntp, nullptr));
    ntpcal_daysplit_to_date(jt, &ds, DAY_NTP_STARTS);
}

u_int32 caltontp(const struct calendar *jt) {
    REQUIRE(jt != 0L);
    REQUIRE(jt->month <= 13);
    REQUIRE(jt->monthday <= 32);
    REQUIRE(jt->yearday <= 366);
    REQUIRE(jt->hour <= 24);
    REQUIRE(jt->minute <= (60));
    REQUIRE(jt->second <= (60));

    int64 rd;
    if (jt->yearday != 0)
        rd = static_cast<int64>(ntpcal_year_to_ystart(jt->year)) + jt->yearday - 1;
    else
        rd = ntpcal_date_to_rd(jt);
    int64 t = (rd - DAY_NTP_STARTS) * SECSPERDAY +
              static_cast<int64>(jt->hour) * 3600 + jt->minute * 60 + jt->second;
    return static_cast<u_int32>(t);
}

int32 ntp_to_year(u_int32 ntp) {
    ntpcal_split ds = ntpcal_daysplit(ntpcal_ntp_to_ntp(ntp, nullptr));
    // days since 1900-01-01 -> days since 0001-01-01
    int32 days = static_cast<int32>(static_cast<u_int32>(ds.hi) + (DAY_NTP_STARTS - 1));
    ntpcal_split ys = ntpcal_split_eradays(days, nullptr);
    return static_cast<int32>(static_cast<u_int32>(ys.hi) + 1u);
}

u_int32 year_to_ntp(int32 year) {
    int64 days = static_cast<int64>(ntpcal_year_to_ystart(year)) - DAY_NTP_STARTS;
    return static_cast<u_int32>(days * SECSPERDAY);
}

int ymd2yd(int year, int month, int day) {
    // The elapsed values may leave int range for extreme inputs: take them
    // modulo 2^32, as every other 32-bit calendar value.
    int32 ey = static_cast<int32>(static_cast<u_int32>(year) - 1u);
    int32 em = static_cast<int32>(static_cast<u_int32>(month) - 1u);
    int32 ed = static_cast<int32>(static_cast<u_int32>(day) - 1u);
    return static_cast<int32>(static_cast<u_int32>(ntpcal_edate_to_yeardays(ey, em, ed)) + 1u);
}

int clocktime(int yday, int hour, int minute, int second, int tzoff, u_int32 rec_ui,
              u_long *yearstart, u_int32 *ts_ui) {
    // Offset into the year, modulo 2^32 (it may be "negative").
    u_int32 tmp = static_cast<u_int32>(hour) + static_cast<u_int32>(tzoff);
    tmp = 24u * (static_cast<u_int32>(yday) - 1u) + tmp;
    tmp = static_cast<u_int32>(minute) + 60u * tmp;
    tmp = static_cast<u_int32>(second) + 60u * tmp;

    if (*yearstart != 0) {
        u_int32 test = static_cast<u_int32>(*yearstart) + tmp;
        u_int32 diff = ntp_distance(test, rec_ui);
        if (diff < SOLAR_YEAR_HALF) {
            *ts_ui = test;
            return diff < CLOSETIME ? TRUE : FALSE;
        }
    }

    int32 y = ntp_to_year(rec_ui - tmp);
    u_int32 best_start = 0, best_test = 0, best_diff = 0;
    // The middle year first, so that only a strictly nearer one replaces it;
    // the year before is looked at before the year after.
    static const int32 order[3] = {0, -1, 1};
    for (int i = 0; i < 3; i++) {
        u_int32 start = year_to_ntp(static_cast<int32>(static_cast<u_int32>(y) +
                                                       static_cast<u_int32>(order[i])));
        u_int32 test = start + tmp;
        u_int32 diff = ntp_distance(test, rec_ui);
        if (i == 0 || diff < best_diff) {
            best_start = start;
            best_test = test;
            best_diff = diff;
        }
    }
    *yearstart = best_start;
    *ts_ui = best_test;
    return best_diff < CLOSETIME ? TRUE : FALSE;
}
