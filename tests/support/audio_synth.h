// Synthesised time signals for the audio decoders, as the decoders' codec
// delivers them: 8000 samples a second, mu-law octets of the decoders' own
// table (not G.711). Each signal is a function of true time: sample n of a
// stream that starts at Unix time start + frac seconds stands for start +
// frac + n / 8000; a delay shifts the whole signal later. The field
// positions are those the decoders read:
//   IRIG (B: 1000 Hz carrier, E: 100 Hz): 100 bit cells of 10 carrier
//     cycles a frame, high (3:1) for the first 2 (0), 5 (1) or 8 (position
//     identifier) cycles; identifiers at bits 0, 9, 19 .. 99; BCD, low
//     weight first, at seconds 1-4/6-8, minutes 10-13/15-17, hours
//     20-23/25-26, day 30-33/35-38/40-41, sync digit 55-58, year
//     60-63/65-68. An IRIG-B frame lasts a second, an IRIG-E frame 10 s.
//   WWV/WWVH: a 5 ms tick of 1000 Hz (WWV) or 1200 Hz (WWVH) each second,
//     an 800 ms tone at second 0, and the 100 Hz subcarrier from 30 ms to
//     200 ms (0), 500 ms (1) or 800 ms (markers at 9, 19 .. 59), with the
//     BCD digits and miscellaneous bits at the seconds of the decoder's
//     minute program; the time code of a minute is that of its second 0.
//   CHU: 300-baud FSK (2225 Hz mark, 2025 Hz space), a start bit, 8 data
//     bits low first, 2 stop bits; at seconds 31 (format B) and 32-39
//     (format A) a mark tone from 10 ms and the characters from 40 bit
//     times (133.3 ms) on.
// Header only: the unit tests, tests/tools/audio_synth and the decoder
// benchmark use it.
#pragma once

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "audio.h"

namespace audiosynth {

constexpr int RATE = 8000;

// --- the codec

// The octet whose table entry is nearest v (the decoders read entry
// (~b & 0xff)).
inline unsigned char encode(double v) {
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t;
        audio_ulaw_table(t.data());
        return t;
    }();
    double mag = std::fabs(v);
    // entries 0..127 rise
    const double *lo = table.data(), *hi = table.data() + 128;
    const double *it = std::lower_bound(lo, hi, mag);
    int i = static_cast<int>(it - lo);
    if (i == 128 || (i > 0 && mag - table[i - 1] <= table[i] - mag)) i--;
    if (v < 0 && i != 0) i += 128;
    return static_cast<unsigned char>(~i & 0xff);
}

// The value an octet decodes to.
inline double decode(unsigned char b) {
    static double table[256];
    static bool made = (audio_ulaw_table(table), true);
    (void)made;
    return table[~b & 0xff];
}

// A signal: the value of sample n.
using Signal = std::function<double(std::int64_t n)>;

// Where a stream lies in true time.
struct Span {
    std::int64_t start;  // Unix seconds of sample 0 ...
    double frac = 0;     // ... plus this
    double delay = 0;    // the signal arrives this much later, s
    // Seconds of sample n after start, delay removed.
    double at(std::int64_t n) const { return frac + static_cast<double>(n) / RATE - delay; }
};

// UTC fields of a Unix second.
struct Utc {
    int year, yday, hour, minute, second;  // yday 1-366
};
inline Utc utc(std::int64_t unix_seconds) {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_yday + 1, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Seconds of x (relative to base) split into the whole period it falls in
// (absolute, a multiple of period) and the time into it.
inline void split(std::int64_t base, double x, int period, std::int64_t *whole, double *into) {
    std::int64_t b = base % period;
    double y = x + static_cast<double>(b);
    std::int64_t k = static_cast<std::int64_t>(std::floor(y / period));
    *whole = base - b + k * period;
    *into = y - static_cast<double>(k * period);
}

// --- IRIG

enum { IRIG_ZERO = 0, IRIG_ONE = 1, IRIG_MARK = 2 };

// The 100 symbols of the frame that begins at the Unix second given.
inline std::array<int, 100> irig_frame(std::int64_t second, int sync_digit = 1) {
    Utc u = utc(second);
    std::array<int, 100> f{};
    f[0] = IRIG_MARK;
    for (int k = 9; k < 100; k += 10) f[k] = IRIG_MARK;
    auto bcd = [&](int first, int bits, int value) {
        for (int i = 0; i < bits; i++) f[first + i] = (value >> i) & 1;
    };
    bcd(1, 4, u.second % 10);
    bcd(6, 3, u.second / 10);
    bcd(10, 4, u.minute % 10);
    bcd(15, 3, u.minute / 10);
    bcd(20, 4, u.hour % 10);
    bcd(25, 2, u.hour / 10);
    bcd(30, 4, u.yday % 10);
    bcd(35, 4, u.yday / 10 % 10);
    bcd(40, 2, u.yday / 100);
    bcd(55, 4, sync_digit);
    bcd(60, 4, u.year % 10);
    bcd(65, 4, u.year / 10 % 10);
    return f;
}

struct IrigOptions {
    bool e_code = false;     // IRIG-E (100 Hz, 10 s frames) instead of IRIG-B
    double amplitude = 3000; // high level; the low level is a third of it
    int sync_digit = 1;
    // amplitude factor by true Unix second (a drop, for example); none: 1
    std::function<double(std::int64_t second)> level;
    // changes to the symbols of the frame that begins at a second
    std::function<void(std::int64_t second, std::array<int, 100> &frame)> edit;
};

inline Signal irig(Span span, IrigOptions o = {}) {
    const double carrier = o.e_code ? 100 : 1000;
    const int period = o.e_code ? 10 : 1;
    const double cell = period / 100.0;
    std::int64_t cached = INT64_MIN;
    std::array<int, 100> frame{};
    return [=](std::int64_t n) mutable {
        double x = span.at(n);
        std::int64_t begins;
        double into;
        split(span.start, x, period, &begins, &into);
        if (begins != cached) {
            frame = irig_frame(begins, o.sync_digit);
            if (o.edit) o.edit(begins, frame);
            cached = begins;
        }
        int bit = std::clamp(static_cast<int>(into / cell), 0, 99);
        double in_cell = into - bit * cell;
        int cycle = static_cast<int>(in_cell * carrier);
        static const int width[3] = {2, 5, 8};
        double a = cycle < width[frame[bit]] ? o.amplitude : o.amplitude / 3;
        if (o.level) {
            std::int64_t s;
            double f;
            split(span.start, x, 1, &s, &f);
            a *= o.level(s);
        }
        return a * std::sin(2 * M_PI * carrier * into);
    };
}

// --- WWV/WWVH

// Miscellaneous bits, as the decoder names them.
enum { WWV_MISC_DUT1 = 0x01, WWV_MISC_DUT2 = 0x02, WWV_MISC_DUT4 = 0x04, WWV_MISC_DUTS = 0x08,
       WWV_MISC_DST1 = 0x10, WWV_MISC_DST2 = 0x20, WWV_MISC_SECWAR = 0x40 };

// The pulse of each second of the minute that begins at the Unix second
// given: 0, 1 or a marker (IRIG_* values).
inline std::array<int, 60> wwv_minute(std::int64_t minute_start, int misc = 0) {
    Utc u = utc(minute_start);
    std::array<int, 60> s{};
    for (int k = 9; k < 60; k += 10) s[k] = IRIG_MARK;
    auto bcd = [&](int first, int bits, int value) {
        for (int i = 0; i < bits; i++) s[first + i] = (value >> i) & 1;
    };
    bcd(4, 4, u.year % 10);          // year units, decided at 8
    bcd(10, 4, u.minute % 10);       // minute units, 14
    bcd(15, 3, u.minute / 10);       // minute tens, 19
    bcd(20, 4, u.hour % 10);         // hour units, 24
    bcd(25, 2, u.hour / 10);         // hour tens, 29
    bcd(30, 4, u.yday % 10);         // day units, 34
    bcd(35, 4, u.yday / 10 % 10);    // day tens, 39
    bcd(40, 2, u.yday / 100);        // day hundreds, 44
    bcd(51, 4, u.year / 10 % 10);    // year tens, 55
    s[2] = (misc & WWV_MISC_DST2) != 0;
    s[3] = (misc & WWV_MISC_SECWAR) != 0;
    s[50] = (misc & WWV_MISC_DUTS) != 0;
    s[55] = (misc & WWV_MISC_DST1) != 0;
    s[56] = (misc & WWV_MISC_DUT1) != 0;
    s[57] = (misc & WWV_MISC_DUT2) != 0;
    s[58] = (misc & WWV_MISC_DUT4) != 0;
    return s;
}

struct WwvOptions {
    bool wwvh = false;        // 1200 Hz tones instead of 1000 Hz
    double tone = 3500;       // tick and minute tone amplitude
    double subcarrier = 1000; // 100 Hz amplitude
    int misc = 0;
};

inline Signal wwv(Span span, WwvOptions o = {}) {
    const double f = o.wwvh ? 1200 : 1000;
    std::int64_t cached = INT64_MIN;
    std::array<int, 60> minute{};
    return [=](std::int64_t n) mutable {
        double x = span.at(n);
        std::int64_t m;
        double into_minute;
        split(span.start, x, 60, &m, &into_minute);
        if (m != cached) {
            minute = wwv_minute(m, o.misc);
            cached = m;
        }
        int sec = std::clamp(static_cast<int>(into_minute), 0, 59);
        double u = into_minute - sec;
        double v = 0;
        if (u < 0.005 || (sec == 0 && u < 0.8)) v += o.tone * std::sin(2 * M_PI * f * u);
        static const double width[3] = {0.2, 0.5, 0.8};
        if (u >= 0.03 && u < width[minute[sec]]) v += o.subcarrier * std::sin(2 * M_PI * 100 * u);
        return v;
    };
}

// --- CHU

constexpr double CHU_MARK = 2225, CHU_SPACE = 2025, CHU_BAUD = 300;

// The ten characters of the format A burst of second number s (2..9) in
// the minute that begins at the Unix second given.
inline std::array<int, 10> chu_format_a(std::int64_t minute_start, int s) {
    Utc u = utc(minute_start);
    int d1 = u.yday / 100, d2 = u.yday / 10 % 10, d3 = u.yday % 10;
    std::array<int, 10> c;
    c[0] = 6 | d1 << 4;
    c[1] = d2 | d3 << 4;
    c[2] = u.hour / 10 | (u.hour % 10) << 4;
    c[3] = u.minute / 10 | (u.minute % 10) << 4;
    c[4] = 3 | s << 4;
    for (int i = 0; i < 5; i++) c[i + 5] = c[i];
    return c;
}

// The format B burst: leap code, DUT1 (tenths), year, TAI - UTC and the
// daylight code, then their complements.
inline std::array<int, 10> chu_format_b(int year, int leap = 0, int dut = 0, int tai = 37,
                                        int dst = 0x00) {
    std::array<int, 10> c;
    c[0] = (leap & 0xf) | (dut & 0xf) << 4;
    c[1] = (year / 1000 % 10) | (year / 100 % 10) << 4;
    c[2] = (year / 10 % 10) | (year % 10) << 4;
    c[3] = (tai / 10 % 10) | (tai % 10) << 4;
    c[4] = (dst >> 4 & 0xf) | (dst & 0xf) << 4;
    for (int i = 0; i < 5; i++) c[i + 5] = ~c[i] & 0xff;
    return c;
}

// The bursts of a second of the minute: none, format B (31) or format A
// (32-39).
inline std::vector<int> chu_burst(std::int64_t minute_start, int sec) {
    if (sec == 31) {
        auto b = chu_format_b(utc(minute_start).year);
        return {b.begin(), b.end()};
    }
    if (sec >= 32 && sec <= 39) {
        auto a = chu_format_a(minute_start, sec - 30);
        return {a.begin(), a.end()};
    }
    return {};
}

// The bit level (1 mark, 0 space) of character stream chars at bit k.
inline int chu_bit(const std::vector<int> &chars, int k) {
    int c = k / 11, b = k % 11;
    if (c >= static_cast<int>(chars.size())) return 1;
    if (b == 0) return 0;
    if (b <= 8) return (chars[c] >> (b - 1)) & 1;
    return 1;
}

struct ChuOptions {
    double amplitude = 3000;
    // the bursts of each second; default chu_burst
    std::function<std::vector<int>(std::int64_t minute_start, int sec)> bursts;
};

inline Signal chu(Span span, ChuOptions o = {}) {
    auto bursts = o.bursts ? o.bursts : chu_burst;
    std::int64_t cached = INT64_MIN;
    std::vector<int> chars;
    double phase = 0;
    return [=](std::int64_t n) mutable {
        double x = span.at(n);
        std::int64_t second;
        double u;
        split(span.start, x, 1, &second, &u);
        if (second != cached) {
            std::int64_t m;
            double into;
            split(span.start, static_cast<double>(second - span.start), 60, &m, &into);
            chars = bursts(m, static_cast<int>(second - m));
            cached = second;
        }
        if (chars.empty() || u < 0.010) return 0.0;
        double bits = u * CHU_BAUD - 40;  // the characters start at 40 bit times
        int level = bits < 0 ? 1 : chu_bit(chars, static_cast<int>(bits));
        if (bits >= 11.0 * static_cast<double>(chars.size()) + 2) return 0.0;  // two mark bits after
        phase += 2 * M_PI * (level ? CHU_MARK : CHU_SPACE) / RATE;
        if (phase > 2 * M_PI) phase -= 2 * M_PI;
        return o.amplitude * std::sin(phase);
    };
}

// n samples of a signal from sample first on, as octets.
inline std::vector<unsigned char> octets(Signal &s, std::int64_t first, std::int64_t n) {
    std::vector<unsigned char> out(static_cast<size_t>(n));
    for (std::int64_t i = 0; i < n; i++) out[static_cast<size_t>(i)] = encode(s(first + i));
    return out;
}

}  // namespace audiosynth
