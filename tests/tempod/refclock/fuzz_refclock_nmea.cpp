// Fuzz target: arbitrary octets as an NMEA receiver's output. The first
// three octets choose how (bit 0 of the first: a TCP stream, read in
// chunks of 1 + the second octet % 64 octets, else one serial line; the
// third: the clock's mode bits 0x01-0x80 and, in its top bit, flag 4); the
// rest goes through the driver's receive path and one poll, and, as one
// line, through every field parser. Nothing may trip an assertion, read or
// write out of bounds, or leak.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line
// (tests/tools/fuzz_replay_main.cpp).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_clock.h"
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"
#include "refclock/nmea.h"
#include "systime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzclock::quiet();
    g_gpsMinBase = 29224;  // 1980-01-06
    g_gpsMinYear = 1980;
    if (size < 3) return 0;
    const bool stream = data[0] & 1;
    const size_t chunk = 1 + data[1] % 64;
    const uint8_t bits = data[2];
    data += 3;
    size -= 3;

    static peer p;
    static refclock_state pp;
    static nmea_unit unit;
    fuzzclock::clock_of(&p, &pp, 20, 0);
    std::memset(&unit, 0, sizeof(unit));
    p.ttl = bits & 0x7f;
    pp.unit_record = &unit;
    pp.fudge_flags = (bits & 0x80) ? CLK_FLAG4 : 0;
    unit.last_reftime.l_ui = unit.last_reftime.l_uf = 0xffffffffu;
    unit.checksum_level[NMEA_GPRMC] = 2;
    unit.pps_fd = -1;
    unit.tcp = stream;

    static recvbuf rb;
    l_fp now;
    get_systime(&now);
    const size_t step = stream ? chunk : (size > 0 ? size : 1);
    for (size_t off = 0; off < size; off += step) {
        size_t n = size - off < step ? size - off : step;
        fuzzclock::one_read(&rb, data + off, n, now, &p);
        nmea_receive(&rb);
        if (unit.tcp_len < 0 || unit.tcp_len > NMEA_LINE_MAX) __builtin_trap();
    }
    nmea_poll(0, &p);

    // the input as one line through the parsers, field by field
    char line[256];
    size_t len = size < sizeof(line) - 1 ? size : sizeof(line) - 1;
    std::memcpy(line, data, len);
    line[len] = '\0';
    nmea_fields f;
    if (field_init(&f, line, static_cast<int>(len)) > 0) {
        for (int k = 0; k < 20; k++) {
            calendar jd{};
            long ns = 0;
            gps_weektm wd{};
            u_short century = static_cast<u_short>(k + 17);
            parse_time(&jd, &ns, &f, k);
            if (ns < 0 || ns > 999000000) __builtin_trap();
            parse_qual(&f, k, 'A', k & 1);
            if (parse_date(&jd, &f, k, k & 1)) unfold_century(&jd, now.l_ui);
            unfold_day(&jd, now.l_ui);
            if (parse_weekdata(&wd, &f, k, k + 1, k + 2)) gpsfix_century(&jd, &wd, &century);
        }
        field_wipe(&f, 1, 2, 3, 40, 5, 6, 7, 8, 9, 10, -1);
        if (std::strlen(line) != len) __builtin_trap();  // blanking never cuts the line
    }
    return 0;
}
