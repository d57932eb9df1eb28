// Type 30, Motorola Oncore GPS timing receivers (Basic, PVT6, VP, UT, UT+,
// GT, GT+, SL, M12) on "/dev/oncore.serial.N", with the pulse of
// "/dev/oncore.pps.N" (which may be the serial line itself). The receiver
// speaks a binary protocol: "@@", a two-letter id, arguments, an XOR
// checksum and CR LF, each id with its own fixed length. On start the
// driver identifies the receiver, finds its channel count, resets and
// tests it, loads position, cable delay and PPS offset, waits for the
// almanac and decides on TRAIM; then each second's position message labels
// the pulse, which becomes one sample. A configuration file per unit
// (/etc/tempod/tempod.oncore.N and the like) sets the position and the
// start-up mode; a memory-mapped status file mirrors every message the
// receiver sent, for outside programs and for the next start.
//
// The names below are the driver's own; they are declared here for its
// tests and its fuzz target.
#pragma once

#include <cstddef>

#include "ntp_types.h"
#include "refclock.h"
#include "refclock_pps.h"

struct peer;
struct recvbuf;

// Start-up and run states (rx_state), in the order they are passed.
enum oncore_state {
    ONCORE_NO_IDEA = 0,
    ONCORE_CHECK_ID,
    ONCORE_CHECK_CHAN,
    ONCORE_HAVE_CHAN,
    ONCORE_RESET_SENT,
    ONCORE_TEST_SENT,
    ONCORE_INIT,
    ONCORE_ALMANAC,
    ONCORE_RUN,
};

// Site survey states (survey_state).
enum oncore_survey {
    ONCORE_SS_UNKNOWN = 0,
    ONCORE_SS_TESTING,
    ONCORE_SS_HW,
    ONCORE_SS_SW,
    ONCORE_SS_DONE,
};

// Receiver models (model).
enum oncore_model {
    ONCORE_BASIC = 0,
    ONCORE_PVT6,
    ONCORE_VP,
    ONCORE_UT,
    ONCORE_UTPLUS,
    ONCORE_GT,
    ONCORE_GTPLUS,
    ONCORE_SL,
    ONCORE_M12,
    ONCORE_UNKNOWN,
};

constexpr int ONCORE_RX_BUF = 500;         // rx_buf
constexpr int ONCORE_MIRROR_SIZE = 3628;   // the status mirror file
constexpr int ONCORE_SURVEY_FIXES = 10000; // fixes of the software survey
constexpr int ONCORE_CB_SLOTS = 35;        // almanac pages kept, slot 0 included
constexpr int ONCORE_POSN_SLOTS = 4;       // Ba/Ea/Ha: last, 0D, 2D, 3D

struct oncore_unit {
    int unit;
    refclock_state *clock;
    struct peer *association;
    int tty_fd;                  // serial descriptor
    int pps_fd;                  // PPS descriptor (may be tty_fd)
    int mirror_fd;               // status mirror file, -1: none
    pps_handle_t pps_handle;
    pps_params_t pps_params;

    int rx_state;                // oncore_state
    int fix_mode;                // 0 unknown, 1 0D, 2 2D, 3 3D
    int survey_state;            // oncore_survey
    int antenna_state;           // last reported, -1 none
    int leap_check_day;          // day of month of the last leap query, -1 none
    long cable_delay;            // ns
    long pps_offset;             // ns

    u_char *mirror;              // the mapped mirror, or none
    char *mirror_path;           // its name, or none
    int mirror_cb_area, mirror_ba_area, mirror_ea_area, mirror_ha_area;
    u_char mirror_excursion;     // out of position hold for a 2D/3D slot
    u_char mirror_fix_kind;      // 0, 2 (POSN2D) or 3 (POSN3D)
    u_char mirror_no_excursion;  // 12 channels
    u_char almanac_from_mirror;  // the mirror's almanac was sent

    double survey_lat, survey_long;  // mas
    double survey_height;            // cm above the ellipsoid
    double gps_msl_height;           // ellipsoid - mean sea level, m
    int survey_count;
    u_char position_known;

    int model;                   // oncore_model
    int firmware_version, firmware_revision;
    u_char channels;             // 6, 8 or 12
    signed char traim;           // -1 undecided, 0 off, 1 on

    u_char traim_wait, settle_count, survey_wait, offset_check_wait, chan_test_count, gj_wait;
    u_char pulse_skip, pulse_skip_armed, almanac_wait_count;
    u_char poll_credit;          // polls allowed without a sample
    u_char id_timeout;           // polls left waiting for a Cj answer
    u_char bad_almanac, bad_fix;

    int utc_delta_now, utc_delta_future, week_number, day_number, lsf_week, lsf_day;
    int have_week, have_utc_page;

    u_char poll_pending;         // a poll came since the last sample
    u_long pps_sequence;         // the last pulse used
    int rx_len;
    u_char rx_buf[ONCORE_RX_BUF];
    u_char last_fix_msg[160];    // the last Ba/Ea/Ha, from its "@@"
    int last_fix_len;            // its length (0: none yet)
    u_char last_traim_msg[80];   // the last Bn/En/Hn
    u_char id_text[300];         // the last Cj

    u_char mask_angle;           // degrees; 0xff: not set
    u_char saw_position_hold, saw_offset, saw_delay, saw_bj;
    signed char gj_state;        // 0 unknown, 1 present, -1 absent
    u_char have_height_diff;
    u_char init_mode;            // MODE 0-4
    signed char sawtooth;        // ns
    signed char chan_config, chan_model, chan_tested;
    signed char traim_config, traim_model, traim_tested;
    u_char first_fix;
    u_char assert_edge;          // 1 assert, 0 clear
    u_char hardpps;
    signed char ppscontrol_mode; // -1 unset, 1 on, 2 satellite, 3 TRAIM
    signed char ppscontrol_seen; // -1 none, 1 seen, -2 checked

    u_char in_framer;            // a handler of the framer is running
    u_char shut_down;            // the driver shut itself down: freed when the handler returns
};

// A handler gets the message from its "@@" and the message's length less
// the checksum and the line end.
typedef void (*oncore_handler)(oncore_unit *up, u_char *buf, size_t len);

// One message the receiver may send.
struct oncore_message {
    const char *id;          // two letters; "" ends the table
    int len;                 // total length, "@@" to CR LF
    oncore_handler handler;  // none: checked and mirrored only
    const char *fmt;         // layout of the arguments, one letter an octet
    int shmem;               // offset of its first mirror slot (0: none)
};
constexpr int ONCORE_MESSAGES = 40;
extern oncore_message oncore_messages[ONCORE_MESSAGES + 1];

// --- the driver's entries
int oncore_start(int unit, struct peer *p);
void oncore_shutdown(int unit, struct peer *p);
void oncore_poll(int unit, struct peer *p);
// The receive routine: the buffer's octets to rx_buf, then the framer.
void oncore_receive(struct recvbuf *rb);
// Takes every whole message out of rx_buf: checked, mirrored, handled.
void oncore_consume(oncore_unit *up);

// --- output
// "@@", body, checksum, CR LF to the receiver (results not checked).
void oncore_sendmsg(oncore_unit *up, const u_char *body, size_t len);
// "ONCORE[unit]: text" to the log and text to clockstats.
void oncore_log(oncore_unit *up, int priority, const char *text);
void oncore_log_f(oncore_unit *up, int priority, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// --- PPS and time stamps
int oncore_ppsapi(oncore_unit *up);
// The pulse of this second as a sample; correction c (ns) for the next one.
void oncore_get_timestamp(oncore_unit *up, long c);
void oncore_set_traim(oncore_unit *up);
void oncore_check_leap_sec(oncore_unit *up);

// --- handlers
void oncore_msg_any(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_BaEaHa(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_BnEnHn(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Adef(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Ag(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_As(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_At(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Ay(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Az(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Bd(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Bj(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Bl(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_CaFaIa(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Cb(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Cf(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Cj(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Ga(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Gb(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Gc(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Gj(oncore_unit *up, u_char *buf, size_t len);
void oncore_msg_Sz(oncore_unit *up, u_char *buf, size_t len);

// --- configuration, mirror, position and survey
void oncore_read_config(oncore_unit *up);
// One line of the configuration file (at most 99 characters); the file's
// LAT, LON and HT seen are counted in *seen (bits 1, 2, 4).
void oncore_config_line(oncore_unit *up, char *line, int *seen);
// LAT, LON and HT done: the completeness check and the mode.
void oncore_config_done(oncore_unit *up, const char *path, int seen);
void oncore_init_shmem(oncore_unit *up);
// A fresh mirror layout in mem (ONCORE_MIRROR_SIZE octets), the slot
// offsets stored in the table and the unit.
void oncore_mirror_layout(oncore_unit *up, u_char *mem);
// The messages of an old mirror of old_size octets carried into the fresh
// layout new_mem, slot by slot while both agree.
void oncore_mirror_carry(u_char *new_mem, const u_char *old_mem, size_t old_size);
void oncore_set_posn(oncore_unit *up);
int oncore_wait_almanac(oncore_unit *up);
void oncore_load_almanac(oncore_unit *up);
void oncore_ss(oncore_unit *up);
void oncore_shmem_get_3D(oncore_unit *up);
void oncore_compute_dH(oncore_unit *up);
void oncore_print_posn(oncore_unit *up);

// --- tests: a unit record with the start's initial values and no device
void oncore_unit_init(oncore_unit *up, int unit, struct peer *p);
