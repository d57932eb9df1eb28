// Type 40, receivers of the Japanese JJY time signal and one GPS clock, all
// reporting Japan Standard Time (UTC + 9 h). The mode picks the model:
// 0 and 1 the Tristate JJY01, 2 the CDEX JST2000, 3 the Echo Keisokuki
// LT2000, 4 the Citizen TIC JJY200, 5 the Tristate GPSclock01. Each poll
// asks the receiver for the time (the Tristate models answer a sequence
// of commands, the Citizen sends every second and is only listened to
// after a poll); the reply is checked, turned into UTC and handed over as
// one sample.
#include <syslog.h>
#include <termios.h>

#include <cstdio>
#include <cstring>

#include "calendar.h"
#include "drivers.h"
#include "logging.h"
#include "recvbuf.h"
#include "serial_clock.h"
#include "socktoa.h"
#include "stats.h"

namespace {

// Each poll clears the per-poll counters in jjy_unit and, for the models that are asked, sends a
// request. Input then reaches jjy_receive, which assembles a reply, counts it and hands it to the
// model's parser. A parser returns 0 while the poll goes on or has been given up, and 1 when
// jjy_receive should finish it with either a report or a sample. The Tristate parser also sends
// the next command, so its command table, linecount and the order of the replies have to stay in
// step.
constexpr int JJY_PRECISION = -3;
constexpr size_t MAX_LOGTEXT = 64;   // clockstats and debug texts
constexpr int MAX_RAWBUF = 64;       // the raw reply buffer
// Two less than the buffer, so the terminator that jjy_receive writes behind the last character
// fits.
constexpr int MAX_RAWCHARS = 62;     // ... gathered at most
constexpr int MAX_REPLIES = 8;       // expected reply lengths

enum jjy_model : u_char {
    UNITTYPE_TRISTATE_JJY01 = 1,
    UNITTYPE_CDEX_JST2000 = 2,
    UNITTYPE_ECHOKEISOKUKI_LT2000 = 3,
    UNITTYPE_CITIZENTIC_JJY200 = 4,
    UNITTYPE_TRISTATE_GPSCLOCK01 = 5,
};

// Command numbers of the Tristate models.
enum : char { CMD_DATE = '1', CMD_TIME = '2', CMD_STIM = '3', CMD_STUS = '4', CMD_DCST = '5' };

// State shared by poll, receive and the parsers. The counters belong to one poll and are reset by
// jjy_poll; the model and line flags are set once by jjy_start.
struct jjy_unit {
    u_char unittype;         // the model
    short operationmode;     // the LT2000's: always 2
    short linediscipline;    // the line flags of the open
    // Only the Citizen parser tests this, to skip the lines that arrive between two polls.
    u_char bPollFlag;        // a poll waits for its replies
    // Raised before the parser runs, so a model with a single reply sees 1. For the Tristate
    // models it starts at the index of the first command sent, and linecount - 1 is then the row
    // being answered.
    int linecount;           // replies since the poll (the Tristate command row)
    // Kept apart from linecount because that one may start at 1 or 2; the no-reply test in
    // jjy_poll needs a count that starts at 0.
    int received;            // reply lines since the poll
    int lineerror;           // a reply was refused: the rest of the poll is ignored
    // The Tristate models fill these from separate replies, the date first and the time later, so
    // they must survive from one line to the next.
    int year, month, day, hour, minute, second, msecond;  // JST
    int lineexpect;          // replies expected (raw assembly)
    // Indexed by the number of replies already taken; read for raw lines only.
    int charexpect[MAX_REPLIES];  // their lengths
    char rawbuf[MAX_RAWBUF];
    int charcount;
};

// The length is that of the text as sent, without the terminator: "date\r\n" is 4 letters, CR and
// LF, so 6.
struct command_row {
    char number;          // 0: the end of the table
    const char *logtext;
    const char *command;
    int length;
};

// The order matters: a poll without flag 1 enters at index 2 and so skips the first two rows, and
// the time stands last so that its arrival stamp is the one the sample keeps.
const command_row tristate_jjy01_command_sequence[] = {
    {CMD_DCST, "dcst", "dcst\r\n", 6},
    {CMD_STUS, "stus", "stus\r\n", 6},
    {CMD_DATE, "date", "date\r\n", 6},
    {CMD_STIM, "stim", "stim\r\n", 6},
    {0, "", nullptr, 0},
};
// Here a poll without flag 1 enters at index 1, the date.
const command_row tristate_gpsclock01_command_sequence[] = {
    {CMD_STUS, "stus", "stus\r\n", 6},
    {CMD_DATE, "date", "date\r\n", 6},
    {CMD_TIME, "time", "time\r\n", 6},
    {0, "", nullptr, 0},
};

// Models by mode.
const struct {
    jjy_model model;
    speed_t speed;
    short lflags;
} models[6] = {
    {UNITTYPE_TRISTATE_JJY01, B9600, LINE_CLK},     {UNITTYPE_TRISTATE_JJY01, B9600, LINE_CLK},
    {UNITTYPE_CDEX_JST2000, B9600, LINE_RAW},       {UNITTYPE_ECHOKEISOKUKI_LT2000, B9600, LINE_CLK},
    {UNITTYPE_CITIZENTIC_JJY200, B4800, LINE_CLK},  {UNITTYPE_TRISTATE_GPSCLOCK01, B38400, LINE_CLK},
};

// Indexed directly by the character code, so the 32 entries must stay in code order from 0 to 31.
const char *const control_names[32] = {
    "<NUL>", "<SOH>", "<STX>", "<ETX>", "<EOT>", "<ENQ>", "<ACK>", "<BEL>",
    "<BS>",  "<HT>",  "<LF>",  "<VT>",  "<FF>",  "<CR>",  "<SO>",  "<SI>",
    "<DLE>", "<DC1>", "<DC2>", "<DC3>", "<DC4>", "<NAK>", "<SYN>", "<ETB>",
    "<CAN>", "<EM>",  "<SUB>", "<ESC>", "<FS>",  "<GS>",  "<RS>",  "<US>",
};

// The reply in a printable form: controls by their names, other codes
// outside the printable range as "<xHH>"; it stops before an item that
// would not fit with the terminator, and is always terminated.
void printableString(char *out, int outlen, const char *in, int inlen) {
    // Without room for even the terminator nothing may be written.
    if (outlen < 1) return;
    int used = 0;
    for (int k = 0; k < inlen; k++) {
        const u_char c = static_cast<u_char>(in[k]);
        // The longest items, such as "<DC1>" or "<xFF>", take 5 characters and the terminator.
        char item[8];
        if (c >= 0x20 && c <= 0x7e) {
            item[0] = static_cast<char>(c);
            item[1] = '\0';
        } else if (c < 0x20) {
            std::snprintf(item, sizeof(item), "%s", control_names[c]);
        } else {
            std::snprintf(item, sizeof(item), "<x%X>", c);
        }
        int n = static_cast<int>(std::strlen(item));
        // The test uses >= to keep one byte for the terminator: with outlen 64 and 60 used, "<CR>"
        // would end at 64 and is left out whole.
        if (used + n >= outlen) break;
        std::memcpy(out + used, item, static_cast<size_t>(n));
        used += n;
    }
    out[used] = '\0';
}

refclock_state *state_of(peer *p) { return clock_state(p); }
jjy_unit *unit_of(peer *p) { return clock_unit<jjy_unit>(p); }

// Second 60 is accepted, as a leap second has that number.
bool valid_time(int hour, int minute, int second) {
    return in_range(hour, 0, 23) && in_range(minute, 0, 59) && in_range(second, 0, 60);
}
bool valid_date(int month, int day) { return in_range(month, 1, 12) && in_range(day, 1, 31); }

// A reply's JST date and time (the year of two digits).
void set_jst(jjy_unit *up, int y, int mo, int d, int h, int mi, int s, int ms) {
    // A reply's 24 becomes 2024. The Tristate date has four digits and is stored by its own parser
    // instead.
    up->year = y + 2000;
    up->month = mo;
    up->day = d;
    up->hour = h;
    up->minute = mi;
    up->second = s;
    up->msecond = ms;
}

// Writes a command: a short write reports clk_fault.
void jjy_send(peer *p, const char *text, int len) { serial_send(p, text, static_cast<size_t>(len)); }

const command_row *command_table(const jjy_unit *up) {
    return up->unittype == UNITTYPE_TRISTATE_GPSCLOCK01 ? tristate_gpsclock01_command_sequence
                                                        : tristate_jjy01_command_sequence;
}

// The row at index i, or the table's end when i lies beyond it.
const command_row *command_at(const command_row *table, int i) {
    if (i < 0) return nullptr;
    // Looking for the end row on the way keeps a surplus reply inside the table: index 9 in a
    // table whose end row is 4 gives row 4, whose number 0 makes the parser refuse the line.
    for (int k = 0; k < i; k++)
        if (table[k].number == 0) return &table[k];
    return &table[i];
}

// --- the model parsers: 0 (nothing more to do for now), 1 (the poll's
// replies are finished)

int jjy_receive_tristate(peer *p, const char *reply, int len) {
    const char *fn = "jjy_receive_tristate";
    jjy_unit *up = unit_of(p);
    // This model mixes prompts and NMEA sentences with its answers. The loop peels off leading
    // prompts until an answer, a sentence or nothing is left, so "$Cmd>12:34:56" goes on as the 8
    // characters "12:34:56".
    if (up->unittype == UNITTYPE_TRISTATE_GPSCLOCK01) {
        for (;;) {
            if (len >= 6 && (std::strncmp(reply, "$GP", 3) == 0 || std::strncmp(reply, "$PFEC", 5) == 0)) {
                if (debug) mprintf("%s (refclock_jjy) : Skip NMEA stream [%s]\n", fn, reply);
                // jjy_receive has already counted the line; taking it back keeps linecount - 1 on
                // the command that still waits for its answer.
                up->linecount--;  // it answers no command
                // Taken back as well, so that a stream of sentences without a single answer still
                // counts as no reply at the next poll.
                up->received--;
                return 0;
            }
            if (len == 5 && std::strncmp(reply, "$Cmd>", 5) == 0) {
                up->linecount--;
                up->received--;
                return 0;
            }
            if (len > 5 && std::strncmp(reply, "$Cmd>", 5) == 0) {
                reply += 5;
                len -= 5;
                continue;
            }
            break;
        }
    }
    const command_row *table = command_table(up);
    // Example for the JJY01 without flag 1: the poll sets linecount to 2 and sends row 2, the
    // date; its reply raises linecount to 3, and 3 - 1 finds row 2 again.
    const command_row *row = command_at(table, up->linecount - 1);
    const bool gps = up->unittype == UNITTYPE_TRISTATE_GPSCLOCK01;
    bool midnight = false;
    int a, b, c;
    switch (row != nullptr ? row->number : 0) {
    case CMD_DATE:
        // The JJY01 sends four more characters behind the date; they count in the length but are
        // not parsed.
        if (len != (gps ? 10 : 14) || std::sscanf(reply, "%4d/%2d/%2d", &a, &b, &c) != 3 ||
            a < 2000 || !valid_date(b, c)) {
            up->lineerror = 1;
            break;
        }
        up->year = a;
        up->month = b;
        up->day = c;
        break;
    case CMD_TIME:
    case CMD_STIM:
        if (len != 8 || std::sscanf(reply, "%2d:%2d:%2d", &a, &b, &c) != 3 || !valid_time(a, b, c)) {
            up->lineerror = 1;
            break;
        }
        up->hour = a;
        up->minute = b;
        up->second = c;
        up->msecond = 0;
        // The date was asked for before the time, so just after midnight it may still be that of
        // the day before. Times from 00:00:00 to 00:00:02 are therefore not used.
        midnight = a == 0 && b == 0 && c <= 2;
        break;
    // Any of the known texts lets the sequence go on; which one came is seen in the clockstats
    // line and does not change the sample.
    case CMD_STUS:
        if (gps ? !(std::strcmp(reply, "*R") == 0 || std::strcmp(reply, "*G") == 0 ||
                    std::strcmp(reply, "*U") == 0 || std::strcmp(reply, "+U") == 0)
                : !(std::strcmp(reply, "adjusted") == 0 || std::strcmp(reply, "unadjusted") == 0))
            up->lineerror = 1;
        break;
    case CMD_DCST:
        if (std::strcmp(reply, "valid") != 0 && std::strcmp(reply, "invalid") != 0) up->lineerror = 1;
        break;
    default:
        up->lineerror = 1;
        break;
    }
    char printable[MAX_LOGTEXT];
    printableString(printable, sizeof(printable), reply, len);
    // The mark is X for a refused reply, S for one in the midnight window and O for one accepted.
    mprintf_clock_stats(&p->srcadr, "%d: %s -> %c: %s", up->linecount,
                        row != nullptr ? row->logtext : "",
                        up->lineerror ? 'X' : midnight ? 'S' : 'O', printable);
    // Returning 0 makes jjy_receive stop before its report and sample code. After a refusal it
    // also ignores further lines until jjy_poll clears lineerror.
    if (up->lineerror || midnight) return 0;  // the poll ends here, without an event

    // The index is in range: the row just answered was not the end row, so the one behind it
    // exists. Reaching the end row means the last command has been answered.
    const command_row *next = &table[up->linecount];
    if (row->number == 0 || next->number == 0) return 1;
    if (debug) mprintf("%s (refclock_jjy) : send '%s'\n", fn, next->logtext);
    jjy_send(p, next->command, next->length);
    return 0;
}

int jjy_receive_cdex_jst2000(peer *p, const char *reply, int len) {
    const char *fn = "jjy_receive_cdex_jst2000";
    jjy_unit *up = unit_of(p);
    // One reply belongs to one poll; a further one is refused. Returning 1 with lineerror set
    // makes jjy_receive report a bad format.
    if (up->linecount != 1) {
        up->lineerror = 1;
        return 1;
    }
    // The 15 characters are J, six digits of date, one digit skipped, six of time and one of
    // tenths. "J24050611234567" reads as 2024/05/06 12:34:56.7; the skipped digit is not counted
    // by sscanf, which leaves 7 fields.
    if (len != 15) {
        if (debug >= 2) mprintf("%s (refclock_jjy) : Reply length error ( iLen=%d )\n", fn, len);
        up->lineerror = 1;
        return 1;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, t = 0;
    int rc = std::sscanf(reply, "J%2d%2d%2d%*1d%2d%2d%2d%1d", &y, &mo, &d, &h, &mi, &s, &t);
    if (rc != 7 || !in_range(y, 0, 99) || !valid_date(mo, d) || !valid_time(h, mi, s) ||
        !in_range(t, 0, 9)) {
        if (debug >= 2)
            mprintf("%s (refclock_jjy) : Time error (rc=%d) [ %02d %02d %02d * %02d %02d %02d.%1d ]\n",
                    fn, rc, y, mo, d, h, mi, s, t);
        up->lineerror = 1;
        return 1;
    }
    // Tenths to milliseconds: 7 becomes 700.
    set_jst(up, y, mo, d, h, mi, s, t * 100);
    return 1;
}

// Takes a single 17-character reply, of which the first 13 are parsed, and delivers a time half a
// second before the one it states. A '#' is sent after an accepted reply and also when a further
// line comes in the same poll.
int jjy_receive_echokeisokuki_lt2000(peer *p, const char *reply, int len) {
    const char *fn = "jjy_receive_echokeisokuki_lt2000";
    jjy_unit *up = unit_of(p);
    if (up->linecount != 1) {
        if (debug) mprintf("%s (refclock_jjy) : send '#'\n", fn);
        jjy_send(p, "#", 1);
        up->lineerror = 1;
        return 1;
    }
    if (len != 17) {
        if (debug >= 2) mprintf("%s (refclock_jjy) : Reply length error ( iLen=%d )\n", fn, len);
        up->lineerror = 1;
        return 1;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int rc = std::sscanf(reply, "%2d%2d%2d%*1d%2d%2d%2d", &y, &mo, &d, &h, &mi, &s);
    if (rc != 6 || !in_range(y, 0, 99) || !valid_date(mo, d) || !valid_time(h, mi, s)) {
        if (debug >= 2)
            mprintf("%s (refclock_jjy) : Time error (rc=%d) [ %02d %02d %02d * %02d %02d %02d ]\n",
                    fn, rc, y, mo, d, h, mi, s);
        up->lineerror = 1;
        return 1;
    }
    // the time delivered is that of one second earlier, and a half
    if (--s < 0) {
        // The borrow runs from seconds up to the year. 24/03/01 00:00:00 becomes 24/02/29
        // 23:59:59, and with the 500 ms set below the result is exactly half a second before the
        // reply's time.
        s = 59;
        if (--mi < 0) {
            mi = 59;
            if (--h < 0) {
                h = 23;
                if (--d < 1) {
                    if (--mo < 1) {
                        mo = 12;
                        // A year of 00 becomes -1 here, which still works out since 2000 is added
                        // afterwards: 1999.
                        y--;
                    }
                    d = days_in_month(y + 2000, mo);
                }
            }
        }
    }
    set_jst(up, y, mo, d, h, mi, s, 500);
    if (debug) mprintf("%s (refclock_jjy) : send '#'\n", fn);
    jjy_send(p, "#", 1);
    return 1;
}

// Uses the first line that arrives after a poll. Later lines leave at the flag test, because
// jjy_receive clears the flag once this parser has returned 1.
int jjy_receive_citizentic_jjy200(peer *p, const char *reply, int len) {
    const char *fn = "jjy_receive_citizentic_jjy200";
    jjy_unit *up = unit_of(p);
    if (!up->bPollFlag) return 0;  // between polls
    if (up->linecount != 1) {
        up->lineerror = 1;
        return 1;
    }
    char quote = 0, status[3] = {0, 0, 0};
    int y = 0, mo = 0, d = 0, wd = 0, h = 0, mi = 0, s = 0;
    // The 23 characters are the quote, two of status, the date, one digit of weekday and the time,
    // with three blanks between: "'OK 24/05/06 1 12:34:56". Another length gives rc 0 and fails in
    // the same test as a bad field.
    int rc = len == 23 ? std::sscanf(reply, "%c%2s %2d/%2d/%2d %1d %2d:%2d:%2d", &quote, status, &y,
                                     &mo, &d, &wd, &h, &mi, &s)
                       : 0;
    if (rc != 9 || quote != '\'' || std::strcmp(status, "OK") != 0 || !in_range(y, 0, 99) ||
        !valid_date(mo, d) || !in_range(wd, 0, 6) || !valid_time(h, mi, s)) {
        if (debug >= 2)
            mprintf("%s (refclock_jjy) : Time error (rc=%d) [ %c %2s %02d %02d %02d %d %02d %02d %02d ]\n",
                    fn, rc, quote != 0 ? quote : ' ', status, y, mo, d, wd, h, mi, s);
        up->lineerror = 1;
        return 1;
    }
    set_jst(up, y, mo, d, h, mi, s, 0);
    return 1;
}

// --- receive

void jjy_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = state_of(p);
    jjy_unit *up = unit_of(p);
    l_fp stamp;
    int len = refclock_gtlin(rb, pp->a_lastcode, REFCLOCK_CODELEN, &stamp);
    const char *reply;
    int replylen;
    if (len > 0) pp->lencode = len;
    // Raw input can arrive in pieces, so they are collected in rawbuf until the expected length is
    // there; a reply of 15 may come as 6 and then 9. Line input is complete as it arrives.
    if (up->linediscipline & LINE_RAW) {
        if (len == 0 && up->charcount == 0) return;
        for (int k = 0; k < len && up->charcount < MAX_RAWCHARS; k++)
            up->rawbuf[up->charcount++] = pp->a_lastcode[k];
        // An empty read ends a partial reply, which the parser then refuses by its length. The
        // comparison with lineexpect comes first because charexpect holds a length only for the
        // replies expected.
        bool complete = len == 0 || up->linecount >= up->lineexpect ||
                        up->charcount >= up->charexpect[up->linecount];
        if (!complete) return;
        up->rawbuf[up->charcount] = '\0';
        reply = up->rawbuf;
        replylen = up->charcount;
    } else {
        if (len == 0) return;
        reply = pp->a_lastcode;
        replylen = len;
    }
    if (debug) {
        char printable[MAX_LOGTEXT];
        printableString(printable, sizeof(printable), reply, replylen);
        mprintf("jjy_receive (refclock_jjy) : [%s]\n", printable);
    }
    // Each reply overwrites the stamp, so the sample carries the arrival of the last one, the one
    // with the time.
    pp->last_receive = stamp;
    up->linecount++;
    up->received++;
    // The line has been counted, so the next poll will not report a missing reply on top of the
    // refusal.
    if (up->lineerror) return;

    int rc = 0;
    switch (up->unittype) {
    case UNITTYPE_TRISTATE_JJY01:
    case UNITTYPE_TRISTATE_GPSCLOCK01: rc = jjy_receive_tristate(p, reply, replylen); break;
    case UNITTYPE_CDEX_JST2000: rc = jjy_receive_cdex_jst2000(p, reply, replylen); break;
    case UNITTYPE_ECHOKEISOKUKI_LT2000: rc = jjy_receive_echokeisokuki_lt2000(p, reply, replylen); break;
    case UNITTYPE_CITIZENTIC_JJY200: rc = jjy_receive_citizentic_jjy200(p, reply, replylen); break;
    default: return;
    }

    if (up->linediscipline & LINE_RAW) {
        // what came behind the reply is the start of the next one
        const int used = up->linecount >= 1 && up->linecount <= MAX_REPLIES
                             ? up->charexpect[up->linecount - 1]
                             : up->charcount;
        // With 18 characters gathered and 15 expected, the last 3 move to the front. linecount was
        // raised above, hence the - 1 in the lookup.
        if (up->linecount <= up->lineexpect && up->charcount > used && used > 0) {
            std::memmove(up->rawbuf, up->rawbuf + used, static_cast<size_t>(up->charcount - used));
            up->charcount -= used;
            up->rawbuf[up->charcount] = '\0';
        } else {
            up->charcount = 0;
        }
    }
    // The poll is still running or was given up; the flag stays set and nothing is reported.
    if (rc == 0) return;
    up->bPollFlag = 0;

    if (up->lineerror) {
        refclock_report(p, clk_bad_format);
        char text[MAX_LOGTEXT];
        copy_text(text, sizeof(text), "BAD REPLY [");
        append_text(text, sizeof(text), reply);
        if (std::strlen(text) < MAX_LOGTEXT - 2) append_text(text, sizeof(text), "]");
        record_clock_stats(&p->srcadr, text);
        return;
    }
    pp->year = up->year;
    // The clock state wants the day of the year, not month and day.
    pp->day = ymd2yd(up->year, up->month, up->day);
    pp->hour = up->hour;
    pp->minute = up->minute;
    pp->second = up->second;
    pp->nsec = up->msecond * 1000000L;
    // JST is UTC + 9 h
    pp->hour -= 9;
    if (pp->hour < 0) {
        pp->hour += 24;
        if (--pp->day < 1) {
            pp->year--;
            pp->day = ymd2yd(pp->year, 12, 31);
        }
    }
    if (debug) {
        mprintf("jjy_receive (refclock_jjy) : %04d/%02d/%02d %02d:%02d:%02d.%1d JST   ", up->year,
                up->month, up->day, up->hour, up->minute, up->second, up->msecond / 100);
        mprintf("( %04d/%03d %02d:%02d:%02d.%1d UTC )\n", pp->year, pp->day, pp->hour, pp->minute,
                pp->second, static_cast<int>(pp->nsec / 100000000));
    }
    mprintf_clock_stats(&p->srcadr, "%04d/%02d/%02d %02d:%02d:%02d.%1d JST", up->year, up->month,
                        up->day, up->hour, up->minute, up->second, up->msecond / 100);
    if (!refclock_process(pp)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    pp->last_reference = pp->last_receive;
    refclock_receive(p);
}

// --- poll

void jjy_poll_tristate(peer *p, const char *fn) {
    refclock_state *pp = state_of(p);
    jjy_unit *up = unit_of(p);
    const bool gps = up->unittype == UNITTYPE_TRISTATE_GPSCLOCK01;
    const bool flag1 = pp->fudge_flags & CLK_FLAG1;
    // Flag 1 starts with the status commands, otherwise the sequence starts at the date. This
    // replaces the 0 set by jjy_poll and must be the index of the command sent below.
    up->linecount = flag1 ? 0 : gps ? 1 : 2;
    const command_row *row = &command_table(up)[up->linecount];
    if (debug) {
        mprintf("%s (refclock_jjy) : flag1=%X CLK_FLAG1=%X up->linecount=%d\n", fn,
                pp->fudge_flags & CLK_FLAG1, CLK_FLAG1, up->linecount);
        mprintf("%s (refclock_jjy) : send '%s'\n", fn, row->logtext);
    }
    jjy_send(p, row->command, row->length);
}

// Judges the previous poll first, then resets the counters, then sends. The reset has to come
// before the request, since replies are matched by these counters.
void jjy_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    jjy_unit *up = unit_of(p);
    // The first poll has no predecessor whose reply could be missing.
    if (pp->polls > 0 && up->received == 0) refclock_report(p, clk_no_reply);
    if (debug) mprintf("jjy_poll (refclock_jjy) : %ld\n", static_cast<long>(pp->polls));
    pp->polls++;
    up->bPollFlag = 1;
    up->linecount = 0;
    up->received = 0;
    up->lineerror = 0;
    up->charcount = 0;
    switch (up->unittype) {
    case UNITTYPE_TRISTATE_JJY01: jjy_poll_tristate(p, "jjy_poll_tristate_jjy01"); break;
    case UNITTYPE_TRISTATE_GPSCLOCK01: jjy_poll_tristate(p, "jjy_poll_tristate_gpsclock01"); break;
    case UNITTYPE_CDEX_JST2000:
        if (debug) mprintf("jjy_poll_cdex_jst2000 (refclock_jjy) : send '<ENQ>1J<ETX>'\n");
        // The literal is split because a hex escape takes in all hex digits that follow; joined,
        // the 1 would become part of the first code. Four characters are sent.
        jjy_send(p, "\x05" "1J\x03", 4);
        break;
    case UNITTYPE_ECHOKEISOKUKI_LT2000: jjy_send(p, "C", 1); break;
    default: break;  // the Citizen's next line after the poll is used
    }
}

// --- start and shutdown

int jjy_start(int unit, peer *p) {
    const int mode = static_cast<int>(p->ttl);
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/jjy%d", unit);
    if (debug) {
        mprintf("jjy_start (refclock_jjy) : %s  mode=%d  ", socktoa(&p->srcadr), mode);
        mprintf("%s\n", device);
    }
    mprintf_clock_stats(&p->srcadr, "*Initialze*  %s  mode=%d", device, mode);
    // This must precede the lookup below, as models has entries for modes 0 to 5 only.
    if (p->ttl > 5) {
        msyslog(LOG_ERR, "JJY receiver [ %s mode %d ] : Unsupported mode", socktoa(&p->srcadr), mode);
        return 0;
    }
    const auto &m = models[p->ttl];
    if (!serial_start(p, device, m.speed, static_cast<u_int>(m.lflags), sizeof(jjy_unit), jjy_receive))
        return 0;
    // The unit record is available only once serial_start has succeeded.
    jjy_unit *up = unit_of(p);
    up->unittype = m.model;
    up->linediscipline = m.lflags;
    // The expected lengths steer the assembly of raw lines; the parsers compare with their own
    // constants, so a change has to be made in both places.
    switch (m.model) {
    case UNITTYPE_CDEX_JST2000:
        up->lineexpect = 1;
        up->charexpect[0] = 15;
        break;
    case UNITTYPE_ECHOKEISOKUKI_LT2000:
        up->operationmode = 2;
        up->lineexpect = 1;
        up->charexpect[0] = 17;
        break;
    case UNITTYPE_CITIZENTIC_JJY200:
        up->lineexpect = 1;
        up->charexpect[0] = 23;
        break;
    default: break;
    }
    // The precision is a power of two in seconds: -3 stands for 0.125 s.
    serial_identity(p, JJY_PRECISION, "JJY Receiver", "JJY");
    return 1;
}

void jjy_shutdown(int unit, peer *p) { serial_shutdown(unit, p); }

}  // namespace

const refclock_driver refclock_jjy = {jjy_start, jjy_shutdown, jjy_poll, nullptr,
                                      nullptr,   nullptr,      nullptr};
