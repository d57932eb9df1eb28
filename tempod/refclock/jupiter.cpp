// The Rockwell Jupiter GPS driver (see jupiter.h).
#include "jupiter.h"

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "calendar.h"
#include "drivers.h"
#include "logging.h"
#include "ntp_io.h"
#include "packet.h"
#include "peer.h"
#include "recvbuf.h"
#include "stats.h"

// Serial input gathers in rx_buf, where jupiter_recv cuts out messages whose checksums match and
// passes them on by id. A position message supplies the GPS week, which a time mark lacks and
// jupiter_parse_t needs to date it. Each usable mark pairs the time of the mark before with the
// newest PPS stamp and gives one offset, while a poll only decides when the collected offsets are
// handed over. jupiter_config puts unit and receiver back to the start; it runs at start, when
// flag 2 changes and when a silent receiver answers again.
const u_char reqmsg[18] = {0xff, 0x81, 0, 0, 0x03, 0x00, 0x00, 0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// These arrays are templates: a sender copies one, puts in the id or values, and jupiter_send adds
// the checksums. The ten-byte ones are a header alone.
const u_char canmsg[10] = {0xff, 0x81, 0, 0, 0x00, 0x00, 0x00, 0x85, 0, 0};
const u_char reqonemsg[10] = {0xff, 0x81, 0, 0, 0x00, 0x00, 0x00, 0x0d, 0, 0};
const u_char platmsg[16] = {0xff, 0x81, 0xc4, 0x04, 0x02, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

constexpr signed char JUPITER_PRECISION = -18;
constexpr size_t DEVICE_NAME = 20;        // "/dev/gps%d"
constexpr u_int WEEKSECS = 604800;
constexpr u_int32 GPS_EPOCH = 315964800;  // 1980-01-06, Unix seconds
// Seconds from 1900, where NTP time starts, to 1970.
constexpr u_int32 NTP_UNIX = 2208988800u;
// A message takes 10 bytes of header, two per word and 2 of payload checksum: 506 words need 1024
// bytes.
constexpr u_int MAX_WORDS = (JUPITER_RX_BUF - 12) / 2;  // 506: the longest message that fits

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }
jupiter_unit *unit_of(peer *p) { return static_cast<jupiter_unit *>(state_of(p)->unit_record); }

// The receiver's words have the low byte first, so bytes ff 81 read as 0x81ff.
u_int le16(const u_char *p) { return static_cast<u_int>(p[0] | p[1] << 8); }
// The low word comes first too: 01 00 02 00 is 0x00020001.
u_int32 le32(const u_char *p) { return le16(p) | static_cast<u_int32>(le16(p + 2)) << 16; }
void put16(u_char *p, u_int v) {
    p[0] = static_cast<u_char>(v);
    p[1] = static_cast<u_char>(v >> 8);
}

// "Sun Jan  6 00:00:00 1980" for Unix seconds t, in UTC.
const char *calendar_text(time_t t, char (&out)[32]) {
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr)
        std::snprintf(out, sizeof(out), "(%lld)", static_cast<long long>(t));
    else
        std::snprintf(out, sizeof(out), "%s %s %2d %02d:%02d:%02d %d", daynames[tm.tm_wday], months[tm.tm_mon],
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return out;
}

// A text field of the identification: up to its first NUL, at most 20.
int field_len(const u_char *p) { return static_cast<int>(strnlen(reinterpret_cast<const char *>(p), 20)); }

// A payload of another length than its message's: noted and reported.
bool wrong_length(jupiter_unit *up, const char *name, int len, u_int want) {
    // The length counts the payload checksum: 100 stands for 49 words of data and the 2 bytes
    // behind them.
    if (len == static_cast<int>(want)) return false;
    jupiter_debug(up->association, "jupiter_receive", "%s: len %d != %u", name, len, want);
    refclock_report(up->association, clk_bad_format);
    return true;
}

// Keeps the week and second of a valid position fix for jupiter_parse_t. An invalid fix clears
// them but leaves mark_week, so marks that are already dated carry on.
void jupiter_gpos(jupiter_unit *up, const u_char *payload, int len) {
    peer *p = up->association;
    if (wrong_length(up, "gpos", len, 100)) return;
    if (le16(payload + 8) != 0) {
        up->fix_week = up->fix_sweek = 0;
        jupiter_debug(p, __func__, "gpos: %s", "Navigation solution not valid");
        return;
    }
    up->fix_week = le16(payload + 16);
    u_int32 sweek = le32(payload + 18);
    // Seconds beyond a week are carried over: 604805 becomes one more week and second 5.
    up->fix_week += sweek / WEEKSECS;
    up->fix_sweek = sweek % WEEKSECS;
    up->mark_week = 0;  // derived again at the next time mark
    char text[32];
    // Computed in time_t to keep the product of weeks and seconds from being limited to 32 bits
    // where time_t is wider.
    time_t t = static_cast<time_t>(up->fix_sweek) + static_cast<time_t>(WEEKSECS) * up->fix_week + GPS_EPOCH;
    jupiter_debug(p, __func__, "GPS %.24s (gweek/sweek %u/%u)", calendar_text(t, text), up->fix_week,
                  up->fix_sweek);
}

// Logs the receiver's identification and uses its arrival as a sign of life. want_id tells the two
// cases apart: 1 for the answer that jupiter_config asked for, 0 for the one requested by a poll
// after silence.
void jupiter_id(jupiter_unit *up, const u_char *payload, int len) {
    peer *p = up->association;
    if (wrong_length(up, "id", len, 108)) return;
    const char *f[4];
    int n[4];
    for (int k = 0; k < 4; k++) {
        f[k] = reinterpret_cast<const char *>(payload + 6 + 20 * k);
        // A field that fills its 20 bytes has no terminator, so the length is measured and printed
        // with a precision.
        n[k] = field_len(payload + 6 + 20 * k);
    }
    jupiter_debug(p, __func__, "%.*s chan ver %.*s, %.*s (%.*s)", n[0], f[0], n[1], f[1], n[2], f[2], n[3], f[3]);
    msyslog(LOG_DEBUG, "jupiter_receive: %.*s chan ver %.*s, %.*s (%.*s)", n[0], f[0], n[1], f[1], n[2], f[2],
            n[3], f[3]);
    if (up->want_id) {
        up->want_id = 0;
    } else {
        // the answer to a poll's request: the receiver was silent
        jupiter_debug(p, __func__, "reset receiver");
        // This raises want_id again, so the answer to its own request does not configure the
        // receiver once more.
        jupiter_config(up);
        // The empty buffer tells jupiter_recv to leave its loop rather than move the message out.
        up->rx_len = 0;
    }
}

// Handles a time mark: finds the PPS pulse, decides which second it belongs to, dates the mark and
// produces an offset. The pulse must be fetched before last_receive is compared with the arrival
// time of the message.
void jupiter_pulse(jupiter_unit *up, const u_char *payload, int len, l_fp stamp) {
    peer *p = up->association;
    refclock_state *pp = state_of(p);
    if (wrong_length(up, "pulse", len, 30)) return;
    u_int old_count = up->pulse_count;
    up->pulse_count = le32(payload);
    // A mark that follows the last by 21 counts or less, 0.21 s as logged, is skipped: 1000 then
    // 1021 is dropped, 1000 then 1100 is used. The unsigned difference also holds when the counter
    // wraps; 0 means there is no earlier mark.
    if (old_count != 0 && static_cast<u_int32>(up->pulse_count - old_count) <= 21) {
        jupiter_debug(p, __func__, "avoided firmware bug (stime %.2f, laststime %.2f)", up->pulse_count * 0.01,
                      old_count * 0.01);
        return;
    }
    int found = jupiter_pps(up);
    // early in the second: the pulse is the next second's
    int64_t since = static_cast<int64_t>(lfp_to_u64(stamp) - lfp_to_u64(pp->last_receive));
    // With a limit of 0.4 s, a message 0.1 s after the pulse moves the pulse's stamp on by one
    // second, and one 0.9 s after leaves it.
    if (since < static_cast<int64_t>(lfp_to_u64(up->early_limit))) pp->last_receive.l_ui++;

    // Saved before jupiter_parse_t overwrites it, because the offset is taken for the time of the
    // previous mark.
    time_t last_timecode = up->timecode;
    if (const char *err = jupiter_parse_t(up, payload)) {
        jupiter_debug(p, __func__, "pulse: %s", err);
        return;
    }
    // The first mark after a configuration has no predecessor and gives no offset, and neither
    // does a mark without a new pulse.
    if (found && last_timecode != 0) {
        l_fp tc;
        // Unix to NTP seconds; the sum is 32 bits wide and wraps as NTP's own seconds do.
        tc.l_ui = static_cast<u_int32>(last_timecode) + NTP_UNIX;
        tc.l_uf = 0;
        refclock_process_offset(pp, tc, pp->last_receive, pp->fudgetime1);
        // Offsets are added at each good mark, but handed over once per poll.
        if (up->poll_pending) {
            up->poll_pending = 0;
            pp->last_reference = pp->last_receive;
            refclock_receive(p);
            refclock_report(p, clk_unspec);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------
// Entries

int jupiter_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    char device[DEVICE_NAME];
    std::snprintf(device, sizeof(device), "/dev/gps%d", unit);
    int fd = refclock_open(device, B9600, LINE_RAW);
    if (fd <= 0) {
        jupiter_debug(p, __func__, "open %s: %m", device);
        return 0;
    }
    jupiter_unit *up = static_cast<jupiter_unit *>(emalloc_zero(sizeof(jupiter_unit)));
    up->association = p;
    pp->io.clock_recv = jupiter_receive;
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = fd;
    // On failure the descriptor and record are released here, as unit_record is not set yet and
    // jupiter_shutdown would not find the record.
    if (!io_addclock(&pp->io)) {
        close(fd);
        pp->io.fd = -1;
        std::free(up);
        return 0;
    }
    // Must be set before the PPS setup, whose failure path relies on jupiter_shutdown to free the
    // record.
    pp->unit_record = up;
    // A power of two in seconds: 2^-18 is about 3.8 microseconds.
    p->precision = JUPITER_PRECISION;
    pp->description = "Rockwell Jupiter GPS Receiver";
    std::memcpy(&pp->refid, "GPS", 4);
    // jupiter_ppsapi reads this to choose the edge, so it is set first.
    up->assert_edge = 1;

    if (time_pps_create(fd, &up->pps_handle) < 0) {
        // Without PPS the driver still runs and parses marks, but jupiter_pps returns 0 and no
        // offsets arise.
        up->pps_handle = nullptr;
        msyslog(LOG_ERR, "refclock_jupiter: time_pps_create failed: %m");
    } else if (!jupiter_ppsapi(up)) {
        jupiter_shutdown(unit, p);
        return 0;
    }
    jupiter_config(up);
    return 1;
}

// Also serves a partly finished start: a missing record or a descriptor of -1 is skipped. Clearing
// unit_record makes the other entries return early.
void jupiter_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    if (jupiter_unit *up = unit_of(p)) {
        if (up->pps_handle != nullptr) time_pps_destroy(up->pps_handle);
        std::free(up);
        pp->unit_record = nullptr;
    }
    if (pp->io.fd != -1) io_closeclock(&pp->io);
}

void jupiter_poll(int unit, peer *p) {
    (void)unit;
    jupiter_unit *up = unit_of(p);
    if (up == nullptr) return;
    // Checked messages refill the credit to 2 and a poll uses one, so two silent polls pass and
    // the third reports no reply and asks for the identification.
    if (up->poll_credit != 0) {
        up->poll_credit--;
    } else {
        refclock_report(p, clk_no_reply);
        jupiter_reqonemsg(up, JUPITER_O_ID);
        // Marks the coming answer as a return from silence, on which jupiter_id configures the
        // receiver again.
        up->want_id = 0;
    }
    up->poll_pending = 1;
    state_of(p)->polls++;
}

void jupiter_control(int unit, const clock_control_record *in, clock_control_record *out, peer *p) {
    (void)unit;
    (void)in;
    (void)out;
    refclock_state *pp = state_of(p);
    jupiter_unit *up = unit_of(p);
    if (up == nullptr) return;
    // The sign of fudgetime2 has no effect; its size is the limit that jupiter_pulse compares
    // with.
    up->early_limit = dtolfp(std::fabs(pp->fudgetime2));
    up->assert_edge = (pp->fudge_flags & CLK_FLAG3) ? 0 : 1;
    jupiter_ppsapi(up);
    // The exclusive or leaves the bits that changed since the last call, so an unchanged flag 2
    // does not reset the receiver.
    u_char changed = static_cast<u_char>(up->last_flags ^ pp->fudge_flags);
    up->last_flags = pp->fudge_flags;
    if (changed & CLK_FLAG2) {
        jupiter_debug(p, __func__, "mode switch: reset receiver");
        jupiter_config(up);
    }
}

// Appends the input to what is left of earlier buffers. Bytes beyond the free room are lost, and
// the checks in jupiter_recv deal with the gap.
void jupiter_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    if (p == nullptr || p->procptr == nullptr) return;
    jupiter_unit *up = unit_of(p);
    if (up == nullptr) return;
    int room = JUPITER_RX_BUF - up->rx_len;
    int n = rb->recv_length < room ? rb->recv_length : room;  // the rest is dropped
    if (n > 0) {
        std::memcpy(up->rx_buf + up->rx_len, rb->recv_buffer, static_cast<size_t>(n));
        up->rx_len += n;
    }
    jupiter_recv(up, rb->recv_time);
}

// Takes as many whole messages as the buffer holds and leaves an incomplete one at its front for
// the next input. Messages from one input share its time stamp.
void jupiter_recv(jupiter_unit *up, l_fp stamp) {
    peer *p = up->association;
    u_char *sp = up->rx_buf;
    while (up->rx_len >= 11) {
        if (sp[0] != 0xff || sp[1] != 0x81) {
            jupiter_debug(p, __func__, "syncing");
            int i = 0;
            // Searches for the two start bytes: in 00 00 ff 81 it stops at index 2, and the rest
            // moves to the front. A step of two happens with at least two bytes left, so i cannot
            // pass rx_len.
            while (up->rx_len - i >= 2) {
                if (sp[i] == 0xff && sp[i + 1] == 0x81) break;
                i += sp[i] == 0xff ? 2 : 1;
            }
            up->rx_len -= i;
            std::memmove(sp, sp + i, static_cast<size_t>(up->rx_len));
            // The header checksum at offset 8 is read next, which needs 10 bytes.
            if (up->rx_len < 10 || sp[0] != 0xff || sp[1] != 0x81) return;
        }
        // Checked before the length is used, since a damaged word count would give a wrong message
        // size.
        if (jupiter_cksum(sp, 4) != le16(sp + 8)) {
            jupiter_debug(p, __func__, "bad header checksum!");
            up->rx_len = 0;
            return;
        }
        const u_int n = le16(sp + 4);
        if (n > MAX_WORDS) {  // could never be completed in rx_buf
            jupiter_debug(p, __func__, "bad header length (%u words)!", n);
            up->rx_len = 0;
            return;
        }
        // With no words there is no payload checksum either. 49 words give 110 bytes, of which the
        // handler is passed 100.
        const int size = n == 0 ? 10 : static_cast<int>(2 * n + 12);
        if (up->rx_len < size) return;
        if (n > 0 && jupiter_cksum(sp + 10, n) != le16(sp + 10 + 2 * n)) {
            jupiter_debug(p, __func__, "bad payload checksum!");
            up->rx_len = 0;
            return;
        }

        // Any message with good checksums counts as a sign of life, also one with an unknown id.
        up->poll_credit = 2;
        const u_int id = le16(sp + 2);
        switch (id) {
        case JUPITER_O_GPOS: jupiter_gpos(up, sp + 10, size - 10); break;
        case JUPITER_O_ID: jupiter_id(up, sp + 10, size - 10); break;
        case JUPITER_O_PULSE: jupiter_pulse(up, sp + 10, size - 10, stamp); break;
        default: jupiter_debug(p, __func__, "unknown message id %d", static_cast<int>(id)); break;
        }
        if (up->rx_len < size) return;  // the receiver was reset: input discarded
        up->rx_len -= size;
        std::memmove(sp, sp + size, static_cast<size_t>(up->rx_len));
    }
}

// ---------------------------------------------------------------------
// PPS, configuration, time marks

int jupiter_ppsapi(jupiter_unit *up) {
    int cap;
    if (time_pps_getcap(up->pps_handle, &cap) < 0) {
        msyslog(LOG_ERR, "refclock_jupiter: time_pps_getcap failed: %m");
        return 0;
    }
    std::memset(&up->pps_params, 0, sizeof(up->pps_params));
    up->pps_params.api_version = PPS_API_VERS_1;
    // Masking with the capability drops an edge the device cannot capture; the test below then
    // finds no edge left and fails.
    up->pps_params.mode = (up->assert_edge ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR) & cap;
    if (!(up->pps_params.mode & (PPS_CAPTUREASSERT | PPS_CAPTURECLEAR))) {
        msyslog(LOG_ERR, "refclock_jupiter: invalid capture edge %d", up->assert_edge);
        return 0;
    }
    up->pps_params.mode |= PPS_TSFMT_TSPEC;
    if (time_pps_setparams(up->pps_handle, &up->pps_params) < 0) {
        msyslog(LOG_ERR, "refclock_jupiter: time_pps_setparams failed: %m");
        return 0;
    }
    if (debug) {
        pps_params_t back;
        if (time_pps_getparams(up->pps_handle, &back) == 0)
            jupiter_debug(up->association, __func__, "pps capability 0x%x version %d mode 0x%x kern %d", cap,
                          back.api_version, back.mode, 0);
    }
    return 1;
}

// Forgets what was learned from the receiver, then requests its messages anew. With timecode and
// pulse_count at 0, the next mark skips the interval check and yields no offset.
void jupiter_config(jupiter_unit *up) {
    peer *p = up->association;
    refclock_state *pp = state_of(p);
    jupiter_debug(p, __func__, "init receiver");
    // Recorded here so that jupiter_control does not take the same flags for a change.
    up->last_flags = pp->fudge_flags;
    up->mobile = (pp->fudge_flags & CLK_FLAG2) != 0;
    if (up->mobile) jupiter_debug(p, __func__, "mobile platform");
    up->poll_credit = 2;
    up->poll_pending = 0;
    up->fix_week = up->fix_sweek = up->mark_week = 0;
    up->last_sweek = JUPITER_NO_SWEEK;
    up->timecode = 0;
    up->pulse_count = 0;
    up->rx_len = 0;

    jupiter_canmsg(up, 0xffff);
    jupiter_reqonemsg(up, JUPITER_O_ID);
    // Without this, jupiter_id would take the answer for one to a poll's request and start another
    // configuration.
    up->want_id = 1;
    jupiter_reqmsg(up, JUPITER_O_PULSE, 1);
    jupiter_reqmsg(up, JUPITER_O_GPOS, 1);
    jupiter_platform(up, up->mobile ? 5 : 2);
}

// Returns 1 and sets last_receive if a pulse has come that was not seen before, otherwise 0.
int jupiter_pps(jupiter_unit *up) {
    if (up->pps_handle == nullptr) return 0;
    pps_info_t info;
    // A zero timeout makes the fetch return at once instead of waiting for a pulse.
    struct timespec timeout = {0, 0};
    if (time_pps_fetch(up->pps_handle, PPS_TSFMT_TSPEC, &info, &timeout) < 0) return 0;
    // The previous state is kept because an unchanged sequence number means that no new pulse was
    // captured.
    const pps_info_t old = up->pps_info;
    up->pps_info = info;
    struct timespec ts;
    if (up->pps_params.mode & PPS_CAPTUREASSERT) {
        if (info.assert_sequence == old.assert_sequence) return 0;
        ts = info.assert_timestamp;
    } else if (up->pps_params.mode & PPS_CAPTURECLEAR) {
        if (info.clear_sequence == old.clear_sequence) return 0;
        ts = info.clear_timestamp;
    } else {
        return 0;
    }
    if (ts.tv_sec == up->last_pulse.tv_sec && ts.tv_nsec == up->last_pulse.tv_nsec) return 0;
    up->last_pulse = ts;
    refclock_state *pp = state_of(up->association);
    pp->last_receive.l_ui = static_cast<u_int32>(ts.tv_sec) + NTP_UNIX;
    // Nanoseconds to units of 2^-32 s: 500000000 becomes 2147483648, one half.
    pp->last_receive.l_uf = static_cast<u_int32>(static_cast<double>(ts.tv_nsec) * 4294967296.0 / 1e9);
    return 1;
}

// Dates a mark from its second of the week and the known week. Returns nullptr if it is usable,
// else the reason; the time is stored before the validity flags are tested, so a refused mark
// still serves as predecessor for the next.
const char *jupiter_parse_t(jupiter_unit *up, const u_char *payload) {
    peer *p = up->association;
    refclock_state *pp = state_of(p);
    const u_int s = le32(payload + 16) % WEEKSECS;
    if (up->mark_week == 0) {
        if (up->fix_week == 0) return "jupiter_parse_t: Unknown gweek";
        up->mark_week = up->fix_week;
        // Fix and mark may lie on either side of a week's end; more than half a week apart means
        // different weeks. A fix at second 10 of week 2000 puts a mark at 604799 into week 1999.
        if (s > up->fix_sweek && s - up->fix_sweek > WEEKSECS / 2)
            up->mark_week--;
        else if (up->fix_sweek > s && up->fix_sweek - s > WEEKSECS / 2)
            up->mark_week++;
    } else if (s == 0 && up->last_sweek == WEEKSECS - 1) {
        up->mark_week++;
        jupiter_debug(p, __func__, "NEW gps week %u", up->mark_week);
    }
    // Repeated or skipped seconds are logged, but the mark is still used.
    if (s == up->last_sweek)
        jupiter_debug(p, __func__, "gps sweek not incrementing (%d)", static_cast<int>(s));
    else if (up->last_sweek != JUPITER_NO_SWEEK && s != up->last_sweek + 1 &&
             !(s == 0 && up->last_sweek == WEEKSECS - 1))
        jupiter_debug(p, __func__, "gps sweek jumped (was %d, now %d)", static_cast<int>(up->last_sweek),
                      static_cast<int>(s));
    up->last_sweek = s;

    const time_t last_timecode = up->timecode;
    // Week 2000, second 0 gives 1209600000 + 315964800 = 1525564800.
    up->timecode = static_cast<time_t>(static_cast<u_int32>(WEEKSECS * up->mark_week + s + GPS_EPOCH));
    if (last_timecode == 0) {
        jupiter_debug(p, __func__, "UTC <none> (gweek/sweek %u/%u)", up->mark_week, s);
    } else {
        char text[32];
        jupiter_debug(p, __func__, "UTC %.24s (gweek/sweek %u/%u)", calendar_text(up->timecode, text),
                      up->mark_week, s);
        struct tm tm;
        // The clock state gets the previous mark's time, the same one that jupiter_pulse uses for
        // the offset.
        if (gmtime_r(&last_timecode, &tm) != nullptr) {
            pp->year = tm.tm_year + 1900;
            // tm_yday counts from 0, the clock state from 1.
            pp->day = tm.tm_yday + 1;
            pp->hour = tm.tm_hour;
            pp->minute = tm.tm_min;
            pp->second = tm.tm_sec;
        }
    }
    const u_int flags = le16(payload + 26);
    if (!(flags & 0x1)) {
        refclock_report(p, clk_bad_time);
        return "time mark not valid";
    }
    if (!(flags & 0x2)) {
        refclock_report(p, clk_bad_time);
        return "time mark not sync'ed to UTC";
    }
    return nullptr;
}

// ---------------------------------------------------------------------
// Output

u_int jupiter_cksum(const u_char *p, size_t n) {
    u_int sum = 0;
    for (size_t k = 0; k < n; k++) sum += le16(p + 2 * k);
    // The negated sum, so that the words and their checksum add up to 0 in 16 bits: a sum of
    // 0x8200 gives 0x7e00.
    return (0u - sum) & 0xffffu;
}

// Fills in the checksums in the caller's buffer and writes it. Returns nullptr, or a text in a
// static buffer that the next failure overwrites.
const char *jupiter_send(jupiter_unit *up, u_char *msg, size_t len) {
    static char error[64];
    put16(msg + 8, jupiter_cksum(msg, 4));
    const u_int n = le16(msg + 4);
    // The payload checksum is written only if it lies inside the message: 3 words need 12 + 6 = 18
    // bytes.
    if (n > 0 && 12 + 2 * n <= len) put16(msg + 10 + 2 * n, jupiter_cksum(msg + 10, n));
    ssize_t cc = write(state_of(up->association)->io.fd, msg, len);
    if (cc < 0) {
        msnprintf(error, sizeof(error), "write: %m");
        return error;
    }
    if (static_cast<size_t>(cc) != len) {
        std::snprintf(error, sizeof(error), "short write (%d != %u)", static_cast<int>(cc), static_cast<u_int>(len));
        return error;
    }
    return nullptr;
}

void jupiter_reqmsg(jupiter_unit *up, u_int id, u_int interval) {
    // A copy, because jupiter_send writes into the message and the template is constant.
    u_char m[sizeof(reqmsg)];
    std::memcpy(m, reqmsg, sizeof(m));
    put16(m + 2, id);
    put16(m + 10, interval == 0 ? 1 : 0);
    put16(m + 12, interval);
    put16(m + 14, 0);
    if (const char *err = jupiter_send(up, m, sizeof(m))) jupiter_debug(up->association, __func__, "%u: %s", id, err);
}

void jupiter_canmsg(jupiter_unit *up, u_int id) {
    u_char m[sizeof(canmsg)];
    std::memcpy(m, canmsg, sizeof(m));
    put16(m + 2, id);
    // A failed write is logged and not passed on, so jupiter_config goes on with its other
    // messages.
    if (const char *err = jupiter_send(up, m, sizeof(m))) jupiter_debug(up->association, __func__, "%u: %s", id, err);
}

void jupiter_reqonemsg(jupiter_unit *up, u_int id) {
    u_char m[sizeof(reqonemsg)];
    std::memcpy(m, reqonemsg, sizeof(m));
    put16(m + 2, id);
    if (const char *err = jupiter_send(up, m, sizeof(m))) jupiter_debug(up->association, __func__, "%u: %s", id, err);
}

void jupiter_platform(jupiter_unit *up, u_int platform) {
    u_char m[sizeof(platmsg)];
    std::memcpy(m, platmsg, sizeof(m));
    put16(m + 10, 0);
    put16(m + 12, platform);
    if (const char *err = jupiter_send(up, m, sizeof(m)))
        jupiter_debug(up->association, __func__, "%u: %s", platform, err);
}

// Writes to the clock statistics regardless of the debug level and to standard output only when
// debugging. Longer texts are cut to fit the buffer.
void jupiter_debug(peer *p, const char *function, const char *fmt, ...) {
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    mvsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    record_clock_stats(&p->srcadr, text);
    if (debug) {
        std::printf("%s: %s\n", function, text);
        std::fflush(stdout);
    }
}

const refclock_driver refclock_jupiter = {jupiter_start, jupiter_shutdown, jupiter_poll, jupiter_control,
                                          nullptr,       nullptr,          nullptr};
