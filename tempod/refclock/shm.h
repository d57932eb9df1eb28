// Type 28, the shared-memory clock: another process on this host writes a
// clock time stamp and the system time at which it read it into a System V
// segment per unit (key 0x4e545030 + unit) and raises `valid`; the driver
// looks once a second and takes each valid record as one sample. The
// segment is an external interface: writers built elsewhere rely on its
// layout, that of a 64-bit host with a 64-bit time_t, native byte order.
#pragma once

#include <cstddef>
#include <ctime>

#include "ntp_types.h"

struct peer;

struct shm_segment {
    int32 mode;           // 0 plain, 1 count protocol, others refused
    int32 count;          // changed by the writer while it writes (mode 1)
    time_t clock_sec;     // clock time stamp, Unix seconds
    int32 clock_usec;
    time_t receive_sec;   // system time when the stamp was taken
    int32 receive_usec;
    int32 leap;           // 0-3
    int32 precision;      // log2 s; the driver writes -1 at start
    int32 nsamples;       // the driver writes 3 at start; not read
    int32 valid;          // raised by the writer, cleared by the driver
    u_int32 clock_nsec;   // nanoseconds of the clock stamp
    u_int32 receive_nsec; // nanoseconds of the receive stamp
    int32 reserved[8];
};
static_assert(sizeof(time_t) == 8, "the segment's layout is that of a 64-bit time_t");
static_assert(sizeof(shm_segment) == 96);
static_assert(offsetof(shm_segment, mode) == 0);
static_assert(offsetof(shm_segment, count) == 4);
static_assert(offsetof(shm_segment, clock_sec) == 8);
static_assert(offsetof(shm_segment, clock_usec) == 16);
static_assert(offsetof(shm_segment, receive_sec) == 24);
static_assert(offsetof(shm_segment, receive_usec) == 32);
static_assert(offsetof(shm_segment, leap) == 36);
static_assert(offsetof(shm_segment, precision) == 40);
static_assert(offsetof(shm_segment, nsamples) == 44);
static_assert(offsetof(shm_segment, valid) == 48);
static_assert(offsetof(shm_segment, clock_nsec) == 52);
static_assert(offsetof(shm_segment, receive_nsec) == 56);
static_assert(offsetof(shm_segment, reserved) == 60);

constexpr int SHM_KEY_BASE = 0x4e545030;  // "NTP0"

// The driver's unit record.
struct shm_unit {
    volatile shm_segment *shm;  // the attached segment
    int32 ticks;     // one-second looks
    int32 good;      // samples taken
    int32 notready;  // looks without a valid record
    int32 bad;       // records that were unusable
    int32 clash;     // records changed while they were read
};

// The driver's entries (refclock_shm): start attaches the unit's segment,
// the timer looks at it once a second, the poll hands the samples over.
int shm_start(int unit, struct peer *p);
void shm_shutdown(int unit, struct peer *p);
void shm_poll(int unit, struct peer *p);
void shm_timer(int unit, struct peer *p);

// The segment of a unit, made when missing (0600 for units 0 and 1, 0666
// above) and attached; none when it cannot be made or attached, or when an
// existing one has another owner (not root, not us) or other permissions.
volatile shm_segment *getShmTime(int unit);
// One look at the segment: 1 when a sample was stored.
int shm_peek(int unit, struct peer *p);
// With flag 4: the counters to clockstats, then back to 0.
void shm_clockstats(int unit, struct peer *p);
