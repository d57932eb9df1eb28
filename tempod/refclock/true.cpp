// Type 5, the Kinemetrics/TrueTime receivers: GOES and Omega receivers,
// the TM, TMD and XL, the TCU-800 and the TL3. All send the same timecode
// line but answer different commands, so the driver finds the type out: it
// sends each family's inquiry in turn (one step per silent poll, or at
// once on a "?" answer) and watches which kind of line comes back. Once
// the type is known it sends that type's set-up and takes one sample per
// poll from the timecode lines. With flag 2 the driver's steps go to
// /tmp/true<unit>.debug; with flag 1 nothing is ever sent to the clock.
#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "drivers.h"
#include "logging.h"
#include "recvbuf.h"
#include "serial_clock.h"
#include "sleep_seam.h"
#include "stats.h"

namespace {

constexpr int TRUE_PRECISION = -10;
constexpr int TRUE_POLLCOUNT = 2;    // silent polls before one times out
constexpr size_t DEBUG_BUFFER = 1024;  // the debug file's line buffer

enum true_type { t_unknown, t_goes, t_tm, t_tcu, t_omega, t_tl3 };
enum true_state { s_Base, s_InqTM, s_InqTCU, s_InqOmega, s_InqGOES, s_InqTL3, s_Init, s_F18, s_F50,
                  s_Start, s_Auto };
enum true_event { e_Init, e_Huh, e_F18, e_F50, e_F51, e_Satellite, e_TL3, e_Poll, e_Location,
                  e_TS };

const char *const types[] = {"unknown", "goes", "tm", "tcu", "omega", "tl3"};
const char *const states[] = {"Base", "InqTM", "InqTCU", "InqOmega", "InqGOES", "InqTL3",
                              "Init", "F18",   "F50",    "Start",    "Auto"};
const char *const events[] = {"Init", "Huh",     "F18",  "F50", "F51",
                              "Satellite", "TL3", "Poll", "Location", "TS"};

template <size_t N>
const char *name_of(const char *const (&table)[N], int i) {
    return i >= 0 && static_cast<size_t>(i) < N ? table[i] : "?";
}
const char *typeStr(int t) { return name_of(types, t); }
const char *stateStr(int s) { return name_of(states, s); }
const char *eventStr(int e) { return name_of(events, e); }

enum goes_station { GOES_WEST = 0, GOES_EAST = 1 };

struct true_unit {
    int pollcnt;   // the poll countdown
    int station;   // the GOES satellite in view
    int polled;    // a poll waits for its sample
    int state;     // true_state
    int type;      // true_type
    int unit;      // the clock's unit
    FILE *debug;   // the debug file, or none
    char debug_buffer[DEBUG_BUFFER];
};

true_unit *unit_of(peer *p) { return clock_unit<true_unit>(p); }

void true_doevent(peer *p, int event);

// A line of the debug file, which is opened and closed to follow flag 2.
// It is made afresh and only by this process: an existing file or link of
// that name leaves debugging off.
__attribute__((format(printf, 2, 3))) void true_debug(peer *p, const char *fmt, ...) {
    refclock_state *pp = clock_state(p);
    true_unit *up = unit_of(p);
    const bool want = pp->fudge_flags & CLK_FLAG2;
    if (want && up->debug == nullptr) {
        char name[32];
        std::snprintf(name, sizeof(name), "/tmp/true%d.debug", up->unit);
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            up->debug = fdopen(fd, "w");
            if (up->debug == nullptr)
                close(fd);
            else
                setvbuf(up->debug, up->debug_buffer, _IOLBF, sizeof(up->debug_buffer));
        }
    } else if (!want && up->debug != nullptr) {
        std::fclose(up->debug);
        up->debug = nullptr;
    }
    if (up->debug == nullptr) return;
    std::fprintf(up->debug, "true%d: ", up->unit);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(up->debug, fmt, ap);
    va_end(ap);
}

// Writes a command, unless flag 1 keeps the line quiet; a full write
// counts as a poll of the clock.
void true_send(peer *p, const char *cmd) {
    refclock_state *pp = clock_state(p);
    if (pp->fudge_flags & CLK_FLAG1) return;
    size_t len = std::strlen(cmd);
    true_debug(p, "Send '%s'\n", cmd);
    if (serial_send(p, cmd, len)) pp->polls++;
}

const char ETX_CR[] = "\003\r";

bool clock_status_logged() { return ntp_syslogmask & NLOG_CLOCKSTATUS; }

// The reaction of the types omega, tm and tcu to a timecode.
void as_omega_ts(peer *p, true_unit *up) {
    if (up->state == s_Start || up->state == s_Auto)
        up->state = s_Auto;
    else
        true_send(p, ETX_CR);
}

// The identification of an unknown clock.
void identify(peer *p, true_unit *up, int event) {
    if (event == e_Poll) return;
    switch (up->state) {
    case s_Base:
        if (event == e_Init) {
            true_send(p, "P\r");
            up->state = s_InqGOES;
            return;
        }
        break;
    case s_InqGOES:
        if (event == e_Init || event == e_Huh || event == e_TS) {
            true_send(p, "ST0");
            cmn_sleep(1);
            up->state = s_InqTL3;
            true_send(p, "QV");
            return;
        }
        if (event == e_Satellite) {
            up->type = t_goes;
            true_doevent(p, e_Init);
            return;
        }
        break;
    case s_InqTL3:
        switch (event) {
        case e_Init:
        case e_Huh:
            true_send(p, "C\r");
            up->state = s_InqOmega;
            return;
        case e_TL3:
            up->type = t_tl3;
            up->state = s_Auto;
            true_send(p, "ST1");
            return;
        case e_TS:
            up->type = t_tl3;
            up->state = s_Auto;
            return;
        default:
            msyslog(LOG_INFO, "TRUE: TL3 init fellthrough!");
            return;
        }
    case s_InqOmega:
        if (event == e_Init || event == e_Huh) {
            true_send(p, "F18\r");
            up->state = s_InqTM;
            return;
        }
        if (event == e_TS) {
            up->type = t_omega;
            up->state = s_Auto;
            return;
        }
        break;
    case s_InqTM:
        if (event == e_Init || event == e_Huh) {
            true_send(p, "PO\r");
            up->state = s_InqTCU;
        } else if (event == e_F18) {
            up->type = t_tm;
            true_doevent(p, e_Init);
        } else {
            msyslog(LOG_INFO, "TRUE: TM/TMD init fellthrough!");
        }
        return;
    case s_InqTCU:
        if (event == e_Init || event == e_Huh) {
            cmn_sleep(1);
            up->state = s_Base;
        } else if (event == e_Location) {
            up->type = t_tcu;
            true_doevent(p, e_Init);
        } else {
            msyslog(LOG_INFO, "TRUE: TCU init fellthrough!");
        }
        return;
    default:
        msyslog(LOG_INFO, "TRUE: state %s is unexpected!", stateStr(up->state));
        return;
    }
    // an event the inquiry of this state does not expect: nothing changes
    true_debug(p, "state %s ignores event %s\n", stateStr(up->state), eventStr(event));
}

void true_doevent(peer *p, int event) {
    true_unit *up = unit_of(p);
    if (event != e_TS && clock_status_logged())
        msyslog(LOG_INFO, "TRUE: clock %s, state %s, event %s", typeStr(up->type),
                stateStr(up->state), eventStr(event));
    true_debug(p, "clock %s, state %s, event %s\n", typeStr(up->type), stateStr(up->state),
               eventStr(event));
    switch (up->type) {
    case t_goes:
        if (event == e_Init || event == e_Satellite) {
            true_send(p, "C");
            up->state = s_Start;
        } else if (event == e_Poll) {
            true_send(p, "P");
        }
        [[fallthrough]];  // then as an omega receiver
    case t_omega:
        if (event == e_Init) {
            true_send(p, "C");
            up->state = s_Start;
        } else if (event == e_TS) {
            as_omega_ts(p, up);
        }
        break;
    case t_tm:
        switch (event) {
        case e_Init:
            true_send(p, "F18\r");
            up->state = s_Init;
            break;
        case e_F18:  // the banner: the next step, once per line
            true_send(p, "F50\r");
            up->state = s_F18;
            break;
        case e_F50:
            true_send(p, "F51\r");
            up->state = s_F50;
            break;
        case e_F51:
            true_send(p, "F08\r");
            up->state = s_Start;
            break;
        case e_TS: as_omega_ts(p, up); break;
        default: break;
        }
        break;
    case t_tcu:
        if (event == e_Init) {
            true_send(p, "MD3\r");
            true_send(p, "TSU\r");
            true_send(p, "AU\r");
            up->state = s_Start;
        } else if (event == e_TS) {
            as_omega_ts(p, up);
        }
        break;
    case t_tl3:
        if (event == e_Init)
            true_send(p, "ST1");
        else if (event == e_TS)
            up->state = s_Auto;
        break;
    default: identify(p, up, event); break;
    }
}

// A GOES position line ("sssss+ddd+ddd"): the satellite in view, with the
// two fudge times exchanged when it changed, so that time 1 always holds
// the correction of the one in view. False when the line is none.
bool goes_position(peer *p, const char *line) {
    refclock_state *pp = clock_state(p);
    true_unit *up = unit_of(p);
    int sat, lat, lon;
    if (!((line[5] == '+' || line[5] == '-') && (line[9] == '+' || line[9] == '-')) ||
        std::sscanf(line, "%5d%*c%3d%*c%3d", &sat, &lat, &lon) != 3)
        return false;
    const char *name = "UNKNOWN";
    int station = -1;
    if (sat > 7000 && sat < 10000) {
        station = GOES_EAST;
        name = "EAST";
    } else if (sat >= 10000 && sat < 14000) {
        station = GOES_WEST;
        name = "WEST";
    }
    if (station != -1 && station != up->station) {
        double t = pp->fudgetime1;
        pp->fudgetime1 = pp->fudgetime2;
        pp->fudgetime2 = t;
        up->station = station;
    }
    true_debug(p, "GOES: station %s\n", name);
    true_doevent(p, e_Satellite);
    return true;
}

void true_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    true_unit *up = unit_of(p);
    char line[REFCLOCK_CODELEN];
    l_fp stamp;
    int len = refclock_gtlin(rb, line, sizeof(line), &stamp);
    if (len == 0) return;
    std::memcpy(pp->a_lastcode, line, static_cast<size_t>(len) + 1);
    pp->lencode = len;
    pp->last_receive = stamp;
    true_debug(p, "receive(%s) [%d]\n", pp->a_lastcode, pp->lencode);
    up->pollcnt = TRUE_POLLCOUNT;
    record_clock_stats(&p->srcadr, pp->a_lastcode);

    // characters beyond the line's end read as NULs of the zeroed rest
    char text[REFCLOCK_CODELEN + 32] = {0};
    std::memcpy(text, line, static_cast<size_t>(len));

    if (text[0] == '?' || std::strcmp(text, "ERROR 05 NO SUCH FUNCTION") == 0) {
        true_doevent(p, e_Huh);
        return;
    }
    if (goes_position(p, text)) return;
    int fcode;
    if (std::sscanf(text, "F%2d", &fcode) == 1 && in_range(fcode, 1, 79)) {
        if (fcode == 50)
            true_doevent(p, e_F50);
        else if (fcode == 51)
            true_doevent(p, e_F51);
        else
            true_debug(p, "got F%02d - ignoring\n", fcode);
        return;
    }
    if (std::strncmp(text, "VER", 3) == 0 && text[6] == '.') {
        true_doevent(p, e_TL3);
        if (clock_status_logged()) msyslog(LOG_INFO, "TL3: %s", text);
        return;
    }
    if (std::strcmp(text, " TRUETIME Mk III") == 0 || std::strncmp(text, " TRUETIME XL", 12) == 0) {
        true_doevent(p, e_F18);
        if (clock_status_logged()) msyslog(LOG_INFO, "TM/TMD/XL: %s", text);
        return;
    }
    if ((text[0] == 'N' || text[0] == 'S') && (text[9] == 'W' || text[9] == 'E') && text[18] == '+') {
        true_doevent(p, e_Location);
        if (clock_status_logged()) msyslog(LOG_INFO, "TCU-800: %s", text);
        return;
    }
    int day, hour, minute, second;
    char quality;
    if (text[3] == ':' && text[6] == ':' && text[9] == ':' &&
        std::sscanf(text, "%3d:%2d:%2d:%2d%c", &day, &hour, &minute, &second, &quality) == 5) {
        if (!set_timecode(pp, pp->year, day, hour, minute, second, 0)) {
            refclock_report(p, clk_bad_time);
            return;
        }
        pp->leap = std::strchr("#>?X", quality) != nullptr && quality != '\0' ? LEAP_NOTINSYNC
                                                                              : LEAP_NOWARNING;
        true_doevent(p, e_TS);
        if (!up->polled) return;
        if (up->type == t_unknown || up->type == t_goes) true_doevent(p, e_Poll);
        if (!refclock_process(pp)) {
            refclock_report(p, clk_bad_time);
            return;
        }
        pp->last_reference = pp->last_receive;
        refclock_receive(p);
        refclock_report(p, clk_unspec);
        up->polled = 0;
        return;
    }
    refclock_report(p, clk_bad_format);
}

void true_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    true_unit *up = unit_of(p);
    if (up->pollcnt > 0) {
        up->pollcnt--;
    } else {
        true_doevent(p, e_Init);
        refclock_report(p, clk_no_reply);
    }
    up->polled = 1;
    pp->polls++;
}

int true_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/true%d", unit);
    if (!serial_start(p, device, B9600, LINE_CLK, sizeof(true_unit), true_receive)) return 0;
    serial_identity(p, TRUE_PRECISION, "Kinemetrics/TrueTime Receiver", "TRUE");
    true_unit *up = unit_of(p);
    up->pollcnt = TRUE_POLLCOUNT;
    up->type = t_unknown;
    up->state = s_Base;
    up->unit = unit;
    true_send(p, ETX_CR);
    true_doevent(p, e_Init);
    return 1;
}

void true_shutdown(int unit, peer *p) {
    true_unit *up = unit_of(p);
    if (up != nullptr && up->debug != nullptr) std::fclose(up->debug);
    serial_shutdown(unit, p);
}

}  // namespace

const refclock_driver refclock_true = {true_start, true_shutdown, true_poll, nullptr,
                                       nullptr,    nullptr,       nullptr};
