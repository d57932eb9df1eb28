// The Motorola Oncore GPS driver (see oncore.h): message framing and
// table, start-up states, time stamps, TRAIM, leap seconds and antenna
// reports; then the configuration file, the status mirror, positions,
// the almanac and the site survey.
//
// Every value taken from a receiver message is read at a fixed offset
// that lies inside the message of its row (the framer hands a handler only
// a whole, checked message of its row's length), and every value that
// selects a table entry, a mirror slot or a text is checked against that
// table before use.
#include "oncore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "alloc.h"
#include "calendar.h"
#include "drivers.h"
#include "logging.h"
#include "ntp_io.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "stats.h"
#include "systime.h"

namespace {

// The value is a power of two in seconds: 2^-26 s is about 15 ns.
constexpr signed char ONCORE_PRECISION = -26;
constexpr int ONCORE_POLL = 4;          // minimum and maximum poll, 16 s
constexpr size_t DEVICE_NAME = 32;      // "/dev/oncore.serial.%d"
constexpr size_t CONFIG_NAME = 64;      // "%s/tempod.oncore.%d"
constexpr int CONFIG_LINE = 99;         // characters a line is read in
// This is 25567 days of 86400 s, the 70 years between the two epochs with their 17 leap days.
constexpr long NTP_UNIX = 2208988800L;  // 1900 to 1970

// new_state indexes this table with the state value and no bound check, so the order and number of
// entries have to follow the state constants.
const char *const state_names[] = {
    "ONCORE_NO_IDEA",   "ONCORE_CHECK_ID", "ONCORE_CHECK_CHAN", "ONCORE_HAVE_CHAN", "ONCORE_RESET_SENT",
    "ONCORE_TEST_SENT", "ONCORE_INIT",     "ONCORE_ALMANAC",    "ONCORE_RUN",
};
// Indexed by the model number that oncore_identify settles on. That function also compares model
// numbers with <=, so a new model must be placed with both uses in mind.
const char *const model_names[] = {"Basic", "PVT6", "VP", "UT", "UT+", "GT", "GT+", "SL", "M12", "Unknown"};

// --- octets

int be16(const u_char *p) { return p[0] << 8 | p[1]; }
// The shifts are done unsigned because a first octet of 0x80 or more would overflow an int. The
// cast through int32 then restores the sign where long has 64 bits: ff ff ff fe gives -2.
long be32(const u_char *p) {
    return static_cast<int32>(static_cast<u_int32>(p[0]) << 24 | static_cast<u_int32>(p[1]) << 16 |
                              static_cast<u_int32>(p[2]) << 8 | p[3]);
}
// The reverse of be32. Only the low 32 bits are kept, so callers bring larger values into range
// first, as wire does. -2 becomes ff ff ff fe.
void put32(u_char *p, long v) {
    u_int32 u = static_cast<u_int32>(static_cast<int32>(v));
    p[0] = static_cast<u_char>(u >> 24);
    p[1] = static_cast<u_char>(u >> 16);
    p[2] = static_cast<u_char>(u >> 8);
    p[3] = static_cast<u_char>(u);
}
// A position value on the wire: the double truncated toward zero.
long wire(double v) {
    // Converting a double that does not fit is undefined, so it is turned away first. The test is
    // written as a negation so that a NaN, for which both comparisons are false, also ends up as
    // 0.
    if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;  // no value of the receiver's
    return static_cast<long>(v);
}

// The exclusive or of the octets from the first id letter up to the
// checksum, and the line end: the message of length l is whole.
bool message_ok(const u_char *buf, int l) {
    // Seven octets are the smallest frame: two '@', two id letters, the checksum, CR and LF.
    // Testing the length first keeps the indexes counted back from l inside the buffer.
    if (l < 7 || buf[0] != '@' || buf[1] != '@' || buf[l - 2] != '\r' || buf[l - 1] != '\n')
        return false;
    u_char sum = 0;
    // The loop stops before the checksum at l - 3. For the seven-octet request Cj the sum is 0x43
    // ^ 0x6a = 0x29.
    for (int k = 2; k < l - 3; k++) sum ^= buf[k];
    return sum == buf[l - 3];
}

// Searches the table without its empty last row. A null result tells oncore_consume that the
// length of the message cannot be known, so it can skip no more than the header.
const oncore_message *row_of(const u_char *id) {
    for (int k = 0; k < ONCORE_MESSAGES; k++)
        if (oncore_messages[k].id[0] == static_cast<char>(id[0]) &&
            oncore_messages[k].id[1] == static_cast<char>(id[1]))
            return &oncore_messages[k];
    return nullptr;
}

// --- commands

typedef const u_char cmd[];
// The bodies hold the id letters and the arguments; oncore_sendmsg adds the frame around them. As
// cmd is an array type without a bound, each initialiser fixes its own length, and that length is
// what goes out on the line: one octet too many or too few changes the message.
cmd Cg_on = {'C', 'g', 1}, Cj = {'C', 'j'}, Cf = {'C', 'f'};
cmd Ca = {'C', 'a'}, Fa = {'F', 'a'}, Ia = {'I', 'a'};
cmd Ba_on = {'B', 'a', 1}, Ba_off = {'B', 'a', 0}, Ea_on = {'E', 'a', 1}, Ea_off = {'E', 'a', 0};
cmd Ha_on = {'H', 'a', 1}, Ha_off = {'H', 'a', 0};
// The Bn and En bodies differ only in their first two argument octets. 1 1 is sent once the
// almanac is there, 0 1 during initialisation to receivers of another channel count, and 0 0 when
// TRAIM was detected but the configuration turns it off.
cmd Bn_on = {'B', 'n', 1, 1, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
cmd En_on = {'E', 'n', 1, 1, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
cmd Bn0 = {'B', 'n', 0, 1, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
cmd En0 = {'E', 'n', 0, 1, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
cmd Bnx = {'B', 'n', 0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
cmd Enx = {'E', 'n', 0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
cmd Hn_on = {'H', 'n', 1}, Hn_off = {'H', 'n', 0};
cmd Ge_on = {'G', 'e', 1}, Ge_off = {'G', 'e', 0};
cmd Bb = {'B', 'b', 1}, Ek = {'E', 'k', 0}, Aw = {'A', 'w', 1}, AB = {'A', 'B', 4};
cmd Be = {'B', 'e', 1}, Bd = {'B', 'd', 1};
// oncore_first_fix sends these three. The values in the receiver's answers are then stored by
// oncore_msg_Ay, oncore_msg_Az and oncore_msg_Ag.
cmd Ayx = {'A', 'y', 0xff, 0xff, 0xff, 0xff}, Azx = {'A', 'z', 0xff, 0xff, 0xff, 0xff};
cmd Agx = {'A', 'g', 0xff};
cmd At0 = {'A', 't', 0}, At1 = {'A', 't', 1}, At2 = {'A', 't', 2}, Atx = {'A', 't', 0xff};
cmd Av0 = {'A', 'v', 0}, Av1 = {'A', 'v', 1};
cmd Gd0 = {'G', 'd', 0}, Gd1 = {'G', 'd', 1}, Gd3 = {'G', 'd', 3};
cmd Gj = {'G', 'j'}, Bj = {'B', 'j', 0}, Bl_on = {'B', 'l', 1}, Bl_off = {'B', 'l', 0};
// This and Gax are sent when a hardware survey has ended. The answer comes back through
// oncore_msg_As or oncore_msg_Ga, which store and print the position it carries.
cmd Asx = {'A', 's', 0x7f, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff};
cmd Gax = {'G', 'a', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
cmd Ab = {'A', 'b', 0, 0, 0};

// The length is deduced from the array itself, so it cannot disagree with the body, and a plain
// pointer does not compile here. Bodies built at run time go to oncore_sendmsg directly.
template <size_t N>
void send(oncore_unit *up, const u_char (&body)[N]) {
    oncore_sendmsg(up, body, N);
}
// An id and one signed 32-bit value (Ay, Az, Ad, Ae).
void send_value(oncore_unit *up, char a, char b, long v) {
    u_char body[6] = {static_cast<u_char>(a), static_cast<u_char>(b)};
    put32(body + 2, v);
    oncore_sendmsg(up, body, sizeof(body));
}
void send_octet(oncore_unit *up, char a, char b, u_char v) {
    u_char body[3] = {static_cast<u_char>(a), static_cast<u_char>(b), v};
    oncore_sendmsg(up, body, sizeof(body));
}

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }

// Only records and logs the step; the caller sends the commands that belong to it. Start-up runs
// CHECK_ID, CHECK_CHAN, HAVE_CHAN, RESET_SENT in init modes 3 and 4, TEST_SENT, INIT, ALMANAC and
// RUN, and each step is taken by the handler of the answer awaited.
void new_state(oncore_unit *up, int state) {
    up->rx_state = state;
    oncore_log_f(up, LOG_NOTICE, "state = %s", state_names[state]);
}

// The Gc argument: PPSCONTROL, or on.
u_char ppscontrol_arg(const oncore_unit *up) {
    // -1 is the mark for "not configured" set by oncore_unit_init. Without this test the cast
    // would send it as 255.
    return static_cast<u_char>(up->ppscontrol_mode == -1 ? 1 : up->ppscontrol_mode);
}

// The position message of the receiver's own channel count.
bool own_fix_message(const oncore_unit *up, const u_char *buf) {
    // During the channel test all three kinds of position message are switched on, and a
    // configured count may differ from what arrives. Reading one kind at the offsets of another
    // would give wrong values, so the others are refused, and so is everything while channels is
    // still 0.
    switch (up->channels) {
    case 6: return buf[2] == 'B';
    case 8: return buf[2] == 'E';
    case 12: return buf[2] == 'H';
    default: return false;
    }
}

// --- shutting down

// Everything the unit holds, released: the PPS handle, the serial line
// (through the I/O layer when it was registered), a separate PPS device,
// the mirror. The record itself is left to the caller.
void oncore_release(oncore_unit *up) {
    refclock_state *pp = up->clock;
    // The PPS handle was created on a descriptor, so it goes before that descriptor is closed.
    if (up->pps_handle != nullptr) time_pps_destroy(up->pps_handle);
    up->pps_handle = nullptr;
    if (pp->io.fd != -1)
        io_closeclock(&pp->io);  // closes tty_fd
    else if (up->tty_fd >= 0)
        close(up->tty_fd);
    // When both device names lead to the same node, pps_fd is a copy of tty_fd, which was closed
    // just above. The comparison avoids a second close and has to come before both fields are
    // reset.
    if (up->pps_fd >= 0 && up->pps_fd != up->tty_fd) close(up->pps_fd);
    up->tty_fd = up->pps_fd = -1;
    if (up->mirror != nullptr) munmap(up->mirror, ONCORE_MIRROR_SIZE);
    up->mirror = nullptr;
    if (up->mirror_fd >= 0) close(up->mirror_fd);
    up->mirror_fd = -1;
    std::free(up->mirror_path);
    up->mirror_path = nullptr;
}

// The driver stops itself (no identification, a failed self-test, a
// system failure): the association keeps its clock without a unit, so
// later polls do nothing. Inside a handler the record goes once the
// handler has returned, with the rest of the input.
void oncore_shutdown_self(oncore_unit *up) {
    oncore_release(up);
    // The pointer is cleared before the record can be freed, since oncore_poll and oncore_receive
    // take a null unit_record as the sign to do nothing.
    up->clock->unit_record = nullptr;
    // While a handler runs, oncore_consume still holds up and reads shut_down afterwards, so
    // freeing the record here would leave it reading freed memory. Called from oncore_poll,
    // in_framer is clear and the record goes at once.
    if (up->in_framer)
        up->shut_down = 1;
    else
        std::free(up);
}

// --- status of a position message

void oncore_antenna_report(oncore_unit *up, int state) {
    // A state is logged only when it changes. The start value -1 matches none of the two-bit
    // states, so the first one reported is logged too.
    if (state == up->antenna_state) return;
    up->antenna_state = state;
    static const char *const texts[] = {"GPS antenna: OK", "GPS antenna: short (overcurrent)",
                                        "GPS antenna: open (not connected)",
                                        "GPS antenna: short (no voltage)"};
    oncore_log(up, LOG_NOTICE, state >= 0 && state < 4 ? texts[state] : "GPS antenna: ?");
}

// Takes from a position message the flags that later steps rely on: bad_almanac holds back the
// change to ONCORE_RUN and the time stamps, and bad_fix keeps a fix out of the software survey. It
// therefore has to run before oncore_wait_almanac looks at the same message.
void oncore_check_status(oncore_unit *up, const u_char *buf) {
    int antenna;
    switch (up->channels) {
    case 6:
    case 8: {
        // This is the last data octet before the checksum: index 64 of the 68 octets of Ba, index
        // 72 of the 76 of Ea.
        u_char st = buf[up->channels == 6 ? 64 : 72];
        up->bad_almanac = st & 0x01;
        up->bad_fix = (st & 0x52) != 0;
        antenna = buf[37] >> 6;
        break;
    }
    case 12:
        up->bad_almanac = (buf[130] & 0x80) != 0;
        // The top three bits of octet 129 hold the kind of fix that oncore_fix_mode also decodes.
        // The value 2 there counts as bad even when the flag in octet 130 is clear.
        up->bad_fix = (buf[130] & 0x08) != 0 || (buf[129] >> 5) == 2;
        antenna = (buf[130] >> 1) & 0x3;
        // The first message with either of the top two bits of octet 141 set makes
        // oncore_get_timestamp pass over four pulses. pulse_skip_armed stays set afterwards, so
        // the same bits in later messages do not start the count again.
        if (!up->pulse_skip_armed && (buf[141] & 0xc0)) {
            up->pulse_skip = 4;
            up->pulse_skip_armed = 1;
        }
        break;
    default:
        return;
    }
    oncore_antenna_report(up, antenna);
}

// The fix mode from the receiver status.
void oncore_fix_mode(oncore_unit *up, const u_char *buf) {
    if (up->channels == 12) {
        // The codes 4, 6 and 7 become 1, 2 and 3, so an octet 129 of 0xe0 gives 7 and thus mode 3.
        // With any other code the previous mode stays in force.
        switch (buf[129] >> 5) {
        case 4: up->fix_mode = 1; break;
        case 6: up->fix_mode = 2; break;
        case 7: up->fix_mode = 3; break;
        default: break;
        }
        return;
    }
    u_char st = buf[up->channels == 6 ? 64 : 72];
    // The bits are tested from the lowest up, so the lowest one set decides, and with none set the
    // old mode is kept. Mode 1 is required for time stamps after the survey, and mode 3 for
    // averaging in the software survey.
    if (st & 0x08)
        up->fix_mode = 1;
    else if (st & 0x10)
        up->fix_mode = 2;
    else if (st & 0x20)
        up->fix_mode = 3;
}

// The mirror's slot k of the position area of the receiver's own message
// (the layout's lengths, never those read back from the shared file).
u_char *posn_slot(oncore_unit *up, int k) {
    // Slot 0 of an area is the one oncore_consume fills with each message, so k is the fix mode, 1
    // to 3. Each slot has three octets in front of the message: for eight channels slot 2 starts 2
    // * (76 + 3) = 158 octets into the area.
    int area = up->channels == 6 ? up->mirror_ba_area : up->channels == 8 ? up->mirror_ea_area
                                                                           : up->mirror_ha_area;
    int len = up->channels == 6 ? 68 : up->channels == 8 ? 76 : 154;
    return up->mirror + area + k * (len + 3);
}

void mirror_write(u_char *slot, const u_char *buf, int len) {
    // A slot is two length octets, a counter and the message. The counter shows a reader of the
    // file that the slot was written again, and wraps from 255 to 0. The length octets are left as
    // oncore_mirror_layout set them.
    slot[2]++;
    std::memcpy(slot + 3, buf, static_cast<size_t>(len));
}

// The survey start test while ONCORE_SS_TESTING.
void oncore_survey_test(oncore_unit *up, const u_char *buf) {
    if (up->channels == 12) {
        if (up->survey_wait == 0) return;
        bool hw = (buf[130] & 0x10) != 0;
        // A 12-channel receiver shows by the flag in octet 130 that its own survey has begun. The
        // counter starts at 1, so five messages without the flag are let pass and the sixth turns
        // to the software survey; the flag ends the wait at once.
        if (up->survey_wait++ <= 5 && !hw) return;
        up->survey_wait = 0;
        if (hw) {
            oncore_log(up, LOG_NOTICE, "Initiating hardware 3D site survey");
            oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_HW");
            up->survey_state = ONCORE_SS_HW;
        } else {
            oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_SW");
            // These fields may hold a configured position or one from the mirror. oncore_ss adds
            // fixes to them, so they have to start at zero.
            up->survey_lat = up->survey_long = up->survey_height = 0;
            up->survey_state = ONCORE_SS_SW;
        }
        return;
    }
    // For 6 and 8 channels the hardware survey is recognised in oncore_msg_At, which changes
    // survey_state. Still being here at the sixth message means that no such answer came, so the
    // averaging is done in software.
    if (up->survey_wait == 0 || up->survey_wait++ <= 5) return;
    up->survey_wait = 0;
    oncore_log_f(up, LOG_INFO, "Initiating software 3D site survey (%d samples)", ONCORE_SURVEY_FIXES);
    oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_SW");
    up->survey_state = ONCORE_SS_SW;
    up->survey_lat = up->survey_long = up->survey_height = 0;
    send(up, At0);
    send(up, Av0);
}

// The first position message after the almanac.
void oncore_first_fix(oncore_unit *up) {
    up->first_fix = 0;
    // Starts the count after which oncore_msg_BaEaHa drops a configured pulse offset that no Ay
    // answer confirmed.
    up->offset_check_wait = 1;
    // An At command was already sent during initialisation, and any answer to it sets
    // saw_position_hold. If that flag is still clear now, the receiver does not know the command
    // and Av is used in its place.
    if (up->channels != 12 && !up->saw_position_hold) {
        oncore_log(up, LOG_NOTICE, "Not Good, no @@At command (no Position Hold), must be a GT/GT+");
        send(up, Av1);
    }
    // Modes 2 and 4 ask for a survey. The other modes work with the position already set and go
    // straight to done, from where time stamps need fix mode 1.
    if (up->init_mode == 2 || up->init_mode == 4) {
        oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_TESTING");
        up->survey_state = ONCORE_SS_TESTING;
        up->survey_wait = 1;
        if (up->channels == 12)
            send(up, Gd3);
        else
            send(up, At2);
    } else {
        up->survey_state = ONCORE_SS_DONE;
        oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_DONE");
    }
    send(up, Ayx);
    send(up, Azx);
    send(up, Agx);
}

// Identification: the text, the firmware, the model.
void oncore_identify(oncore_unit *up) {
    u_char *t = up->id_text;
    t[294] = '\0';
    // Logs the identification line by line from behind the four header octets. Lines end in CR and
    // LF, so the next one starts two octets after the CR; empty lines are left out.
    for (int k = 4; k < 294 && t[k] != '\0';) {
        int e = k;
        while (e < 294 && t[e] != '\r' && t[e] != '\0') e++;
        if (e > k) oncore_log_f(up, LOG_NOTICE, "%.*s", e - k, reinterpret_cast<char *>(t + k));
        if (e >= 294 || t[e] == '\0') break;
        k = e + 2;
    }
    // The text has fixed columns: the version at 83, the revision at 111 and the model from 160.
    // atoi gives 0 where no digits stand.
    up->firmware_version = std::atoi(reinterpret_cast<char *>(t + 83));
    up->firmware_revision = std::atoi(reinterpret_cast<char *>(t + 111));

    char model[21];
    int i = 160, n = 0;
    while (i < 294 && t[i] == ' ') i++;
    while (i < 294 && n < 20 && t[i] != ' ' && t[i] != '\0') model[n++] = static_cast<char>(t[i++]);
    model[n] = '\0';
    // Gives '\0' beyond the end of a short model number. The tests below then simply fail and do
    // not look at array elements that were never set.
    auto at = [&](int k) { return k < n ? model[k] : '\0'; };
    int m = ONCORE_UNKNOWN;
    // PVT6 has to be tested before the single letters, because a leading 'P' alone means M12. As
    // an example, a model starting R5122U has 'R' at 0, '5' at 1 and 'U' at 5, which gives UT. A
    // D, R or S model without a matching pair stays unknown.
    if (std::strncmp(model, "PVT6", 4) == 0)
        m = ONCORE_PVT6;
    else if (at(0) == 'A')
        m = ONCORE_BASIC;
    else if (at(0) == 'B' || std::strncmp(model, "T8", 2) == 0)
        m = ONCORE_VP;
    else if (at(0) == 'D' || at(0) == 'R' || at(0) == 'S') {
        char c1 = at(1), c5 = at(5);
        if (c5 == 'N')
            m = ONCORE_GT;
        else if ((c1 == '3' || c1 == '4') && c5 == 'G')
            m = ONCORE_GTPLUS;
        else if ((c1 == '5' && c5 == 'U') || (c1 == '1' && c5 == 'A'))
            m = ONCORE_UT;
        else if (c1 == '5' && c5 == 'G')
            m = ONCORE_UTPLUS;
        else if (c1 == '6' && c5 == 'G')
            m = ONCORE_SL;
    } else if (at(0) == 'P')
        m = ONCORE_M12;
    up->model = m;
    oncore_log_f(up, LOG_INFO, "This looks like an Oncore %s with version %d.%d firmware.", model_names[m],
                 up->firmware_version, up->firmware_revision);
    // These two lines depend on the order of the model numbers. The results are logged for
    // comparison but decide nothing: the channel count and TRAIM in use come from the
    // configuration or else from the tests.
    up->chan_model = m <= ONCORE_PVT6 ? 6 : m <= ONCORE_UTPLUS ? 8 : m == ONCORE_M12 ? 12 : 8;
    up->traim_model = m <= ONCORE_PVT6 ? 0 : m <= ONCORE_UTPLUS ? 1 : m == ONCORE_M12 ? -1 : 0;
    oncore_log_f(up, LOG_INFO, "Channels = %d, TRAIM = %s", up->chan_model,
                 up->traim_model < 0 ? "UNKNOWN" : up->traim_model == 0 ? "OFF" : "ON");
}

// The test command differs with the channel count, so channels must be settled before this is
// called. The answers share oncore_msg_CaFaIa.
void send_self_test(oncore_unit *up) {
    if (up->channels == 6)
        send(up, Ca);
    else if (up->channels == 8)
        send(up, Fa);
    else
        send(up, Ia);
}

// The receiver initialisation of ONCORE_INIT.
void oncore_init_receiver(oncore_unit *up) {
    if (up->channels == 12) {
        // Keeps oncore_msg_BaEaHa from calling oncore_shmem_get_3D, whose At and Av commands are
        // those of the 6- and 8-channel receivers.
        up->mirror_no_excursion = 1;
        oncore_log_f(up, LOG_NOTICE, "*** SHMEM partially enabled for ONCORE M12 s/w v%d.%d ***",
                     up->firmware_version, up->firmware_revision);
    }
    send(up, Cg_on);
    send(up, Bb);
    send(up, Ek);
    send(up, Aw);
    send(up, AB);
    send(up, Be);
    send(up, Bd);
    // With no position to set, 6- and 8-channel receivers are still sent an At command. Its answer
    // is what tells oncore_first_fix that position hold is available.
    if (up->position_known) {
        oncore_log(up, LOG_INFO, "Setting Posn from input data");
        oncore_set_posn(up);
    } else if (up->channels != 12) {
        send(up, Atx);
    }
    // Init mode 0 leaves the receiver's own settings as they are, so the delay, offset and mask
    // from the configuration are not sent. A mask of 0xff means that none was given.
    if (up->init_mode != 0) {
        send_value(up, 'A', 'z', up->cable_delay);
        send_value(up, 'A', 'y', up->pps_offset);
        if (up->mask_angle != 0xff) send_octet(up, 'A', 'g', up->mask_angle);
    }
    // The channel test switched on the position messages of all three kinds. Here the foreign ones
    // are turned off together with their TRAIM messages, and the receiver's own is turned on. Its
    // own TRAIM messages wait until the almanac is loaded.
    switch (up->channels) {
    case 6:
        send(up, Ea_off);
        send(up, En0);
        send(up, Ha_off);
        send(up, Hn_off);
        send(up, Ba_on);
        break;
    case 8:
        send(up, Ba_off);
        send(up, Bn0);
        send(up, Ha_off);
        send(up, Hn_off);
        send(up, Ea_on);
        break;
    default:
        send(up, Ba_off);
        send(up, Bn0);
        send(up, Ea_off);
        send(up, En0);
        send(up, Ha_on);
        send_octet(up, 'G', 'c', ppscontrol_arg(up));
        break;
    }
    // oncore_msg_BaEaHa ignores the next four position messages while the new settings take
    // effect, and works with the fifth.
    up->settle_count = 1;
    new_state(up, ONCORE_ALMANAC);
}

// A TRAIM value of the statistics line: at most 4 characters.
void traim_field(char (&out)[5], const char *fmt, int v) {
    char text[16];
    // Formatting into a larger buffer first and then cutting keeps each field within four
    // characters for any value, which bounds the line: 65535 appears as 6553.
    std::snprintf(text, sizeof(text), fmt, v);
    std::snprintf(out, sizeof(out), "%.4s", text);
}

// One fix's statistics line (at most 160 octets): the position message's
// status, the last TRAIM message and the channels' modes, at the offsets
// of the 6/8- or the 12-channel messages.
void oncore_stats_line(oncore_unit *up, char *out, size_t size, l_fp ts, long pulse_sec) {
    refclock_state *pp = up->clock;
    const u_char *f = up->last_fix_msg, *t = up->last_traim_msg;
    const bool twelve = up->channels == 12;
    const int rstat = twelve ? be16(f + 129) : f[up->channels == 6 ? 64 : 72];
    const int traim_at = twelve ? 6 : 21, sigma_at = twelve ? 12 : 23, saw_at = twelve ? 14 : 25;
    char f1[5] = "x", f2[5] = "x", f3[5] = "xx", f4[5] = "xxx";
    // Without TRAIM the last_traim_msg fields say nothing about the current fix, so the
    // placeholders stay. The sawtooth is read at the same octets as in oncore_msg_BnEnHn, 14 or
    // 25, and is signed.
    if (up->traim != 0) {
        traim_field(f1, "%d", t[traim_at]);
        traim_field(f2, "%d", t[traim_at + 1]);
        traim_field(f3, twelve ? "%d" : "%2d", be16(t + sigma_at));
        traim_field(f4, "%3d", static_cast<signed char>(t[saw_at]));
    }
    // Turns the binary fraction into nanoseconds: 2147483648 / 2^32 is one half and gives
    // 500000000.
    u_long ns = static_cast<u_long>(ts.l_uf / 4294967296.0 * 1e9);
    int n = std::snprintf(out, size,
                          twelve ? "%u.%09lu %d %d %2d %2d %2d %2ld rstat %02x dop %4.1f nsat %2d,%d traim %d,%s,%s "
                                   "sigma %s neg-sawtooth %s sat "
                                 : "%u.%09lu %d %d %2d %2d %2d %2ld rstat   %02x dop %4.1f nsat %2d,%d traim %d,%s,%s "
                                   "sigma %s neg-sawtooth %s sat ",
                          ts.l_ui, ns, pp->year, pp->day, pp->hour, pp->minute, pp->second, pulse_sec, rstat,
                          be16(f + (twelve ? 53 : 35)) * 0.1, f[twelve ? 55 : 38], f[twelve ? 56 : 39], up->traim, f1,
                          f2, f3, f4);
    // the channels' mode octets; none beyond the message
    const int first = twelve ? 58 : 41, step = twelve ? 6 : 4, count = twelve ? 12 : 8;
    // snprintf returns the length it wanted, which can exceed the buffer. Testing n against size
    // each time stops the loop before size - n could wrap round to a huge value.
    for (int k = 0; k < count && n >= 0 && static_cast<size_t>(n) < size; k++) {
        const int off = first + step * k;
        // The checksum sits at last_fix_len - 3, and nothing from there on is a mode octet. A
        // 68-octet message has its modes at 41, 45, up to 61; the seventh and eighth offsets, 65
        // and 69, are past the limit and print as 0.
        n += std::snprintf(out + n, size - static_cast<size_t>(n), "%d", off < up->last_fix_len - 3 ? f[off] : 0);
    }
}

}  // namespace

// ---------------------------------------------------------------------
// The message table

oncore_message oncore_messages[ONCORE_MESSAGES + 1] = {
    {"Ea", 76, oncore_msg_BaEaHa, "mdyyhmsffffaaaaoooohhhhmmmmvvhhddtntimsdimsdimsdimsdimsdimsdimsdimsdsC", 0},
    {"Ba", 68, oncore_msg_BaEaHa, "mdyyhmsffffaaaaoooohhhhmmmmvvhhddtntimsdimsdimsdimsdimsdimsdsC", 0},
    {"Ha", 154, oncore_msg_BaEaHa,
     "mdyyhmsffffaaaaoooohhhhmmmmaaaaoooohhhhmmmmVVvvhhddntimsiddimsiddimsiddimsiddimsiddimsiddimsiddimsid"
     "dimsiddimsiddimsiddimsiddssrrccooooTTushmvvvvvvC",
     0},
    {"Bn", 59, oncore_msg_BnEnHn, "otaapxxxxxxxxxxpysreensffffsffffsffffsffffsffffsffffC", 0},
    {"En", 69, oncore_msg_BnEnHn, "otaapxxxxxxxxxxpysreensffffsffffsffffsffffsffffsffffsffffsffffC", 0},
    {"Hn", 78, oncore_msg_BnEnHn, "", 0},
    {"Ab", 10, nullptr, "", 0},
    {"Ac", 11, nullptr, "", 0},
    {"Ad", 11, oncore_msg_Adef, "", 0},
    {"Ae", 11, oncore_msg_Adef, "", 0},
    {"Af", 15, oncore_msg_Adef, "", 0},
    {"Ag", 8, oncore_msg_Ag, "", 0},
    {"As", 20, oncore_msg_As, "", 0},
    {"At", 8, oncore_msg_At, "", 0},
    {"Au", 12, nullptr, "", 0},
    {"Av", 8, nullptr, "", 0},
    {"Aw", 8, nullptr, "", 0},
    {"Ay", 11, oncore_msg_Ay, "", 0},
    {"Az", 11, oncore_msg_Az, "", 0},
    {"AB", 8, nullptr, "", 0},
    {"Bb", 92, nullptr, "", 0},
    {"Bd", 23, oncore_msg_Bd, "", 0},
    {"Bj", 8, oncore_msg_Bj, "", 0},
    {"Bl", 41, oncore_msg_Bl, "", 0},
    {"Ca", 9, oncore_msg_CaFaIa, "", 0},
    {"Cb", 33, oncore_msg_Cb, "", 0},
    {"Cf", 7, oncore_msg_Cf, "", 0},
    {"Cg", 8, nullptr, "", 0},
    {"Ch", 9, nullptr, "", 0},
    {"Cj", 294, oncore_msg_Cj, "", 0},
    {"Ek", 71, nullptr, "", 0},
    {"Fa", 9, oncore_msg_CaFaIa, "", 0},
    {"Ga", 20, oncore_msg_Ga, "", 0},
    {"Gb", 17, oncore_msg_Gb, "", 0},
    {"Gc", 8, oncore_msg_Gc, "", 0},
    {"Gd", 8, nullptr, "", 0},
    {"Ge", 8, nullptr, "", 0},
    {"Gj", 21, oncore_msg_Gj, "", 0},
    {"Ia", 10, oncore_msg_CaFaIa, "", 0},
    {"Sz", 8, oncore_msg_Sz, "", 0},
    {"", 7, nullptr, "", 0},
};

// ---------------------------------------------------------------------
// Entries

void oncore_unit_init(oncore_unit *up, int unit, peer *p) {
    // Everything starts at zero; set below are the fields for which zero would already mean
    // something, with -1 or 0xff standing for "not known yet" or "not configured".
    std::memset(up, 0, sizeof(*up));
    up->unit = unit;
    up->clock = state_of(p);
    up->association = p;
    // 0 is a valid descriptor, and oncore_release closes whatever is not negative. With -1 it can
    // be called at any point of a start that failed.
    up->tty_fd = up->pps_fd = up->mirror_fd = -1;
    up->rx_state = ONCORE_NO_IDEA;
    up->antenna_state = -1;
    // -1 is no day of the month, so the first position message that gets as far as the leap second
    // check already starts a query.
    up->leap_check_day = -1;
    up->model = ONCORE_UNKNOWN;
    up->traim = -1;
    up->mask_angle = 0xff;
    up->chan_config = up->traim_config = -1;
    up->first_fix = 1;
    up->assert_edge = 1;
    up->ppscontrol_mode = -1;
    up->ppscontrol_seen = -1;
}

int oncore_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    oncore_unit *up = static_cast<oncore_unit *>(emalloc_zero(sizeof(oncore_unit)));
    oncore_unit_init(up, unit, p);
    // The flag is set by oncore_get_timestamp with each pulse it accepts and cleared when it
    // rejects one.
    p->flags &= ~FLAG_PPS;
    p->precision = ONCORE_PRECISION;
    p->minpoll = p->maxpoll = ONCORE_POLL;
    pp->description = "Motorola Oncore GPS Receiver";
    // The fourth octet copied is the string's terminating zero, so all four octets of the
    // reference id are defined.
    std::memcpy(&pp->refid, "GPS", 4);

    oncore_log(up, LOG_NOTICE, "ONCORE DRIVER -- CONFIGURING");
    oncore_log(up, LOG_NOTICE, "state = ONCORE_NO_IDEA");

    // a failure from here on releases what the start took
    auto fail = [&]() {
        // unit_record is not set until the line is registered, so no other routine can reach the
        // record yet and it can be freed directly.
        oncore_release(up);
        std::free(up);
        return 0;
    };
    char device1[DEVICE_NAME], device2[DEVICE_NAME];
    std::snprintf(device1, sizeof(device1), "/dev/oncore.serial.%d", unit);
    std::snprintf(device2, sizeof(device2), "/dev/oncore.pps.%d", unit);
    struct stat st1, st2;
    if (stat(device1, &st1) != 0) {
        oncore_log_f(up, LOG_ERR, "Can't stat fd1 (%s)", device1);
        return fail();
    }
    bool same = false;
    if (stat(device2, &st2) != 0) {
        int err = errno;
        oncore_log_f(up, LOG_ERR, "Can't stat fd2 (%s) %d %m", device2, err);
    } else {
        // The two names may be links to one node. stat follows links, so equal device and inode
        // numbers mean a single line that carries both the messages and the pulse, and it is then
        // opened only once.
        same = st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
    }

    int fd1 = refclock_open(device1, B9600, LINE_RAW);
    if (fd1 <= 0) {
        oncore_log_f(up, LOG_ERR, "Can't open fd1 (%s)", device1);
        return fail();
    }
    up->tty_fd = fd1;
    int fd2 = same ? fd1 : open(device2, O_RDWR | O_NONBLOCK | O_NOCTTY);  // never created
    if (fd2 < 0) {
        oncore_log_f(up, LOG_ERR, "Can't open fd2 (%s)", device2);
        return fail();
    }
    up->pps_fd = fd2;
    if (time_pps_create(fd2, &up->pps_handle) < 0) {
        // A handle that was not created must not reach time_pps_destroy in oncore_release.
        up->pps_handle = nullptr;
        oncore_log(up, LOG_ERR, "exit, PPSAPI not found in kernel");
        return fail();
    }

    // The configuration comes before the PPS set-up because its ASSERT, CLEAR and HARDPPS lines
    // choose the edge and the kernel binding made there.
    oncore_read_config(up);
    if (!oncore_ppsapi(up)) return fail();

    pp->io.clock_recv = oncore_receive;
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = fd1;
    if (!io_addclock(&pp->io)) {
        oncore_log(up, LOG_ERR, "can't do io_addclock");
        pp->io.fd = -1;  // not registered: released below, closed once
        return fail();
    }
    // From here on the entries find the unit. Doing this after the last step that can fail means
    // that no pointer to a freed record is left behind.
    pp->unit_record = up;
    // The mirror is optional: if it cannot be set up, mirror stays null, each user of it tests for
    // that, and the start goes on.
    oncore_init_shmem(up);

    new_state(up, ONCORE_CHECK_ID);
    // oncore_poll counts this down. The next three polls send Cj again and the fourth stops the
    // driver, unless an answer sets the count back to 0.
    up->id_timeout = 4;
    send(up, Cg_on);
    send(up, Cj);
    // Two polls may pass without a sample before oncore_poll reports a missing reply. Each
    // accepted pulse restores the credit.
    up->poll_credit = 2;
    return 1;
}

void oncore_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    if (oncore_unit *up = static_cast<oncore_unit *>(pp->unit_record)) {
        oncore_release(up);
        std::free(up);
        pp->unit_record = nullptr;
    }
    if (pp->io.fd != -1) io_closeclock(&pp->io);
}

void oncore_poll(int unit, peer *p) {
    (void)unit;
    oncore_unit *up = static_cast<oncore_unit *>(state_of(p)->unit_record);
    if (up == nullptr) return;  // shut down
    // A nonzero count means that start-up is waiting for an answer. Such a poll works only as a
    // watchdog and is not counted among the polls.
    if (up->id_timeout) {
        if (--up->id_timeout == 0) {
            oncore_log(up, LOG_ERR, "Oncore: No response from @@Cj, shutting down driver");
            oncore_shutdown_self(up);
        } else {
            send(up, Cj);
            oncore_log(up, LOG_WARNING, "Oncore: Resend @@Cj");
        }
        return;
    }
    if (up->poll_credit == 0)
        refclock_report(p, clk_no_reply);
    else
        up->poll_credit--;
    up->clock->polls++;
    // Nothing is asked of the receiver here, since it sends its messages by itself. The mark makes
    // oncore_get_timestamp hand the collected samples on with the next good pulse, once for each
    // poll.
    up->poll_pending = 1;
}

void oncore_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    // A buffer may still arrive when the association has no clock state, or after the driver has
    // stopped itself. Both cases are ignored.
    if (p == nullptr || p->procptr == nullptr) return;
    oncore_unit *up = static_cast<oncore_unit *>(state_of(p)->unit_record);
    if (up == nullptr) return;
    int room = ONCORE_RX_BUF - up->rx_len;
    // Whatever does not fit is lost, which leaves a gap in the stream. oncore_consume then finds
    // its way back by the checksum and the next "@@".
    int n = rb->recv_length < room ? rb->recv_length : room;  // the rest is dropped
    if (n > 0) {
        std::memcpy(up->rx_buf + up->rx_len, rb->recv_buffer, static_cast<size_t>(n));
        up->rx_len += n;
    }
    oncore_consume(up);
}

void oncore_consume(oncore_unit *up) {
    auto drop = [up](int n) {
        // The rest moves to the front, so a message always starts at rx_buf. The areas overlap,
        // hence memmove.
        up->rx_len -= n;
        std::memmove(up->rx_buf, up->rx_buf + n, static_cast<size_t>(up->rx_len));
    };
    while (up->rx_len >= 7) {
        u_char *buf = up->rx_buf;
        if (buf[0] != '@' || buf[1] != '@') {
            // Looks for the next "@@" behind the first octet. If there is none, the last octet is
            // kept, as it may be the first half of a pair still to come: ten octets without a pair
            // lead to nine being dropped.
            int i = 1;
            while (i <= up->rx_len - 2 && !(buf[i] == '@' && buf[i + 1] == '@')) i++;
            drop(i <= up->rx_len - 2 ? i : up->rx_len - 1);
            continue;
        }
        const oncore_message *row = row_of(buf + 2);
        if (row == nullptr) {
            // Without a row the length is unknown, so only the four header octets go and the
            // search above skips the remainder.
            drop(4);
            continue;
        }
        int l = row->len;
        // The partial message stays in the buffer for the next call. The buffer therefore has to
        // hold the longest row, the 294 octets of Cj, or this wait would never end.
        if (up->rx_len < l) break;  // wait for the rest
        if (message_ok(buf, l)) {
            // This fills the row's first slot. Offsets start at 1, so a shmem of 0 can mean that
            // no layout has been made.
            if (up->mirror != nullptr && row->shmem != 0) mirror_write(up->mirror + row->shmem, buf, l);
            up->in_framer = 1;
            // Handlers get the length without the checksum and line end; those that want the whole
            // message add 3 again.
            oncore_msg_any(up, buf, static_cast<size_t>(l - 3));
            if (row->handler != nullptr) row->handler(up, buf, static_cast<size_t>(l - 3));
            up->in_framer = 0;
            if (up->shut_down) {  // released by the handler; the rest goes with it
                std::free(up);
                return;
            }
        }
        // The full row length is dropped after a failed checksum as well, and the search goes on
        // behind it.
        drop(l);
    }
}

void oncore_sendmsg(oncore_unit *up, const u_char *body, size_t len) {
    // After oncore_shutdown_self the descriptor is -1, so anything the rest of a handler still
    // sends is quietly left out.
    if (up->tty_fd < 0) return;
    u_char msg[64];
    // Five octets are added to the body, two '@', the checksum, CR and LF, which leaves room for
    // at most 59. A longer body is not sent at all.
    if (len + 5 > sizeof(msg)) return;
    u_char sum = 0;
    msg[0] = msg[1] = '@';
    // The checksum covers the body alone. Cj goes out as 40 40 43 6a 29 0d 0a.
    for (size_t k = 0; k < len; k++) sum ^= (msg[2 + k] = body[k]);
    msg[2 + len] = sum;
    msg[3 + len] = '\r';
    msg[4 + len] = '\n';
    if (debug > 2) mprintf("ONCORE[%d]: send @@%c%c %zu\n", up->unit, body[0], body[1], len + 5);
    ssize_t r = write(up->tty_fd, msg, len + 5);  // as the receiver takes it: not checked
    (void)r;
}

// Each text goes both to the system log, with the unit number, and to the clock statistics,
// without it. It is passed as an argument to "%s", so a percent sign in receiver text or a file
// value is not taken as a format.
void oncore_log(oncore_unit *up, int priority, const char *text) {
    msyslog(priority, "ONCORE[%d]: %s", up->unit, text);
    mprintf_clock_stats(&up->association->srcadr, "%s", text);
}

void oncore_log_f(oncore_unit *up, int priority, const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    mvsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    oncore_log(up, priority, text);
}

// ---------------------------------------------------------------------
// PPS

int oncore_ppsapi(oncore_unit *up) {
    int cap;
    if (time_pps_getcap(up->pps_handle, &cap) < 0) {
        oncore_log_f(up, LOG_ERR, "time_pps_getcap failed: %m");
        return 0;
    }
    // Starts from the parameters the device has now and replaces the mode below. Any failure in
    // this function other than a missing offset capability makes oncore_start give up.
    if (time_pps_getparams(up->pps_handle, &up->pps_params) < 0) {
        oncore_log_f(up, LOG_ERR, "time_pps_getparams failed: %m");
        return 0;
    }
    int capture = up->assert_edge ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR;
    int offset = up->assert_edge ? PPS_OFFSETASSERT : PPS_OFFSETCLEAR;
    const char *name = up->assert_edge ? "Assert" : "Clear";
    oncore_log_f(up, LOG_INFO, "Initializing timing to %s.", name);
    // Without capture of the chosen edge there would be no time stamps, so this is fatal. A
    // missing offset capability only means that the corrections for each pulse cannot be applied,
    // so the driver carries on without them.
    if (!(cap & capture)) {
        oncore_log_f(up, LOG_ERR, "Can't set timing to %s, exiting...", name);
        return 0;
    }
    if (!(cap & offset)) {
        oncore_log_f(up, LOG_NOTICE, "Can't set %s, this will increase jitter.", name);
        offset = 0;
    }
    // Masking with the capabilities keeps bits the device does not offer from being requested.
    up->pps_params.mode = cap & (capture | offset | PPS_TSFMT_TSPEC);
    if (time_pps_setparams(up->pps_handle, &up->pps_params) < 0) {
        oncore_log_f(up, LOG_ERR, "ONCORE: time_pps_setparams fails %m");
        return 0;
    }
    if (up->hardpps) {
        oncore_log(up, LOG_INFO, "HARDPPS Set.");
        if (time_pps_kcbind(up->pps_handle, PPS_KC_HARDPPS, up->assert_edge ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR,
                            PPS_TSFMT_TSPEC) < 0) {
            oncore_log_f(up, LOG_ERR, "time_pps_kcbind failed: %m");
            oncore_log(up, LOG_ERR, "HARDPPS failed, abort...");
            return 0;
        }
        pps_enable = 1;
    }
    return 1;
}

// Turns the latest pulse into a sample. It is called once for a position message when TRAIM is
// off, or once for a good TRAIM message when it is on. The argument c is the correction in ns for
// the pulse after this one. The time of day comes from the pp fields that oncore_msg_BaEaHa filled
// from the last position message.
void oncore_get_timestamp(oncore_unit *up, long c) {
    peer *p = up->association;
    refclock_state *pp = up->clock;
    auto no_sample = [p]() { p->flags &= ~FLAG_PPS; };

    // During a survey any fix mode will do. Once the position is settled, only pulses made in mode
    // 1 count, which also leaves out the seconds of an oncore_shmem_get_3D excursion.
    if (up->survey_state == ONCORE_SS_DONE && up->fix_mode != 1) return no_sample();
    if (up->bad_almanac) return no_sample();
    if (up->pulse_skip) {
        up->pulse_skip--;
        return no_sample();
    }
    pps_info_t info;
    std::memset(&info, 0, sizeof(info));
    // A zero timeout makes the fetch return the last captured event at once, so the receive path
    // does not wait for a pulse.
    struct timespec timeout = {0, 0};
    if (time_pps_fetch(up->pps_handle, PPS_TSFMT_TSPEC, &info, &timeout) < 0) {
        oncore_log_f(up, LOG_ERR, "time_pps_fetch failed %m");
        return no_sample();
    }
    u_long seq = up->assert_edge ? info.assert_sequence : info.clear_sequence;
    struct timespec tsp = up->assert_edge ? info.assert_timestamp : info.clear_timestamp;
    // An unchanged sequence number means that no pulse came since the last sample. The old stamp
    // would otherwise be paired with a new second.
    if (seq == up->pps_sequence) {
        if (up->assert_edge)
            oncore_log(up, LOG_NOTICE, "ONCORE: oncore_get_timestamp, error serial pps");
        else
            oncore_log(up, LOG_ERR, "oncore_get_timestamp, error serial pps");
        return no_sample();
    }
    up->pps_sequence = seq;

    l_fp ts;
    // The sum is cut to 32 bits, as NTP seconds are, and so wraps together with the NTP era.
    ts.l_ui = static_cast<u_int32>(tsp.tv_sec + NTP_UNIX);
    // Scales nanoseconds to a binary fraction: 500000000 ns becomes 2^31.
    ts.l_uf = static_cast<u_int32>(static_cast<double>(tsp.tv_nsec) / 1e9 * 4294967296.0);

    // the offset of the next pulse, added to the mode the device has now
    struct timespec off = {0, -c};
    // The kernel adds this offset to stamps it takes from now on, while the stamp fetched above
    // already has the offset of the previous call. With an offset of 100 ns and a sawtooth of -12,
    // c is 88 and the next stamp is moved 88 ns earlier.
    if (up->assert_edge)
        up->pps_params.assert_offset = off;
    else
        up->pps_params.clear_offset = off;
    int cap;
    if (time_pps_getcap(up->pps_handle, &cap) < 0) {
        oncore_log_f(up, LOG_ERR, "time_pps_getcap failed: %m");
        return no_sample();
    }
    pps_params_t current;
    if (time_pps_getparams(up->pps_handle, &current) < 0) {
        oncore_log_f(up, LOG_ERR, "time_pps_getparams failed: %m");
        return no_sample();
    }
    // Adding to the mode just read keeps bits that were set on the device by others. A failure to
    // set the new offset is logged, but the present pulse is still used, as it does not depend on
    // it.
    current.mode = (current.mode | up->pps_params.mode) & cap;
    current.assert_offset = off;
    current.clear_offset = off;
    if (time_pps_setparams(up->pps_handle, &current) < 0)
        oncore_log(up, LOG_ERR, "ONCORE: Error doing time_pps_setparams");

    // The arrival time is that of the pulse, not of the message that described it.
    pp->last_receive = ts;
    char line[160];
    // The line is built before the sample is processed but logged only if it was accepted, so the
    // statistics contain used pulses only.
    oncore_stats_line(up, line, sizeof(line), ts, static_cast<long>(tsp.tv_sec % 60));
    if (!refclock_process(pp)) {
        refclock_report(p, clk_bad_time);
        return no_sample();
    }
    oncore_log(up, LOG_INFO, line);
    up->poll_credit = 2;
    // Samples collect with every accepted pulse. They are handed on as one measurement only when a
    // poll has asked for it.
    if (up->poll_pending) {
        up->poll_pending = 0;
        pp->last_reference = pp->last_receive;
        refclock_receive(p);
    }
    p->flags |= FLAG_PPS;
}

void oncore_set_traim(oncore_unit *up) {
    // The configuration outweighs the test. This is called when the test has ended, either because
    // a TRAIM message arrived or because none did in time.
    up->traim = up->traim_config != -1 ? up->traim_config : up->traim_tested;
    oncore_log_f(up, LOG_INFO, "Input   says TRAIM = %d", up->traim_config);
    oncore_log_f(up, LOG_INFO, "Model # says TRAIM = %d", up->traim_model);
    oncore_log_f(up, LOG_INFO, "Testing says TRAIM = %d", up->traim_tested);
    oncore_log_f(up, LOG_INFO, "Using        TRAIM = %d", up->traim);
    // The receiver sends TRAIM messages but the configuration says no, so they are turned off.
    // From then on the position message triggers the time stamp.
    if (up->traim_tested == 1 && up->traim == 0) {
        if (up->channels == 6)
            send(up, Bnx);
        else if (up->channels == 8)
            send(up, Enx);
        else
            send(up, Ge_off);
        send(up, Hn_off);
    }
}

// Bj in June and December, and the broadcast subframes.
static void oncore_leap_fallback(oncore_unit *up) {
    u_char month = up->last_fix_msg[4];
    // The two requests have separate results: the answer to Bj sets the clock's leap value, the Bl
    // subframes that of the association.
    if (month == 6 || month == 12) send(up, Bj);
    send(up, Bl_on);
}

void oncore_check_leap_sec(oncore_unit *up) {
    int mday = up->last_fix_msg[5];
    // A query goes out once for each new day of the month. gj_state is 0 while it is not known
    // whether the receiver answers Gj, 1 after an answer and -1 when it has been given up, and
    // then the fallback is used straight away.
    if (mday != up->leap_check_day) {
        up->leap_check_day = mday;
        if (up->gj_state == -1) {
            oncore_leap_fallback(up);
            return;
        }
        if (up->gj_state == 0) up->gj_wait = 1;
        send(up, Gj);
        return;
    }
    // Runs with the later messages of the same day. Five of them may pass without an answer to Gj;
    // the sixth marks the command as not supported and uses the fallback on this day too.
    if (up->gj_wait) {
        if (up->gj_state == 1) {
            up->gj_wait = 0;
        } else if (up->gj_wait++ > 5) {
            up->gj_state = -1;
            up->gj_wait = 0;
            oncore_leap_fallback(up);
        }
    }
}

// ---------------------------------------------------------------------
// Handlers

void oncore_msg_any(oncore_unit *up, u_char *buf, size_t len) {
    if (debug > 2) mprintf("ONCORE[%d]: @@%c%c %zu\n", up->unit, buf[2], buf[3], len + 3);
}

void oncore_msg_BaEaHa(oncore_unit *up, u_char *buf, size_t len) {
    refclock_state *pp = up->clock;
    const int chan = buf[2] == 'B' ? 6 : buf[2] == 'E' ? 8 : 12;

    if (up->rx_state == ONCORE_CHECK_CHAN) {
        // The receiver may send more than one kind of position message, so the largest channel
        // count seen wins. The counter starts at 1 and runs over all kinds together, so the fifth
        // message decides.
        if (up->chan_tested < chan) up->chan_tested = static_cast<signed char>(chan);
        if (up->chan_test_count++ < 5) return;
        up->chan_test_count = 0;
        up->channels = static_cast<u_char>(up->chan_config != -1 ? up->chan_config : up->chan_tested);
        oncore_log_f(up, LOG_INFO, "Input   says chan = %d", up->chan_config);
        oncore_log_f(up, LOG_INFO, "Model # says chan = %d", up->chan_model);
        oncore_log_f(up, LOG_INFO, "Testing says chan = %d", up->chan_tested);
        oncore_log_f(up, LOG_INFO, "Using        chan = %d", up->channels);
        // The answer to this Cj moves start-up on from ONCORE_HAVE_CHAN, and the countdown stops
        // the driver if none comes.
        up->id_timeout = 4;
        send(up, Cj);
        new_state(up, ONCORE_HAVE_CHAN);
        return;
    }
    if (up->rx_state != ONCORE_ALMANAC && up->rx_state != ONCORE_RUN) return;
    // the offsets below are those of the receiver's own message
    if (!own_fix_message(up, buf)) return;

    if (up->settle_count) {
        if (up->settle_count++ < 5) return;
        up->settle_count = 0;
    }
    // The copy is more than a record: the survey, the height difference, the leap second checks
    // and the statistics line all read this message later, with the offsets of the receiver's own
    // channel count.
    std::memcpy(up->last_fix_msg, buf, len + 3);
    up->last_fix_len = static_cast<int>(len + 3);

    // Runs once. If PPSCONTROL was configured but no Gc answer has set ppscontrol_seen by now,
    // that is logged, and -2 then keeps it from being looked at again.
    if (up->ppscontrol_seen != -2) {
        if (up->ppscontrol_seen == -1 && up->ppscontrol_mode != -1)
            oncore_log(up, LOG_INFO, "PPSCONTROL set, but not implemented (not M12)");
        up->ppscontrol_seen = -2;
    }
    oncore_check_status(up, buf);

    // Returns here as long as the almanac is missing. On the message that ends the wait the state
    // becomes ONCORE_RUN and processing goes on below with that same message.
    if (up->rx_state == ONCORE_ALMANAC && oncore_wait_almanac(up)) return;
    if (up->first_fix) oncore_first_fix(up);
    if (up->survey_state == ONCORE_SS_TESTING) oncore_survey_test(up, buf);
    oncore_fix_mode(up, buf);
    if (up->mirror != nullptr && up->fix_mode >= 1 && up->fix_mode <= 3)
        mirror_write(posn_slot(up, up->fix_mode), buf, static_cast<int>(len + 3));

    if (up->traim_wait) {
        // The count starts at 1 on entering ONCORE_RUN. Five position messages are given up to the
        // wait, and the sixth concludes that there is no TRAIM, unless oncore_msg_BnEnHn has ended
        // it earlier.
        if (up->traim_wait++ <= 5) return;
        up->traim = 0;
        up->traim_wait = 0;
        oncore_log(up, LOG_INFO, "ONCORE: Did not detect TRAIM response, TRAIM = OFF");
        oncore_set_traim(up);
    }
    if (!up->have_height_diff && up->traim_wait == 0) oncore_compute_dH(up);

    // These fields are the reference time for the sample. The year is two octets, 07 e8 for 2024,
    // and 1 March 2024 becomes day 61. The pulse marks the full second, so nsec is 0.
    pp->year = be16(buf + 6);
    pp->day = ymd2yd(pp->year, buf[4], buf[5]);
    pp->hour = buf[8];
    pp->minute = buf[9];
    pp->second = buf[10];
    pp->nsec = 0;

    if (up->survey_state == ONCORE_SS_HW || up->survey_state == ONCORE_SS_SW) oncore_ss(up);

    if (up->offset_check_wait) {
        if (up->offset_check_wait++ > 5) {
            up->offset_check_wait = 0;
            // The receiver is asked to shift its pulse by the offset, and oncore_get_timestamp
            // takes the shift out again. Without an Ay answer there is no sign that the shift was
            // made, and taking it out would put the time off by that amount.
            if (!up->saw_offset && up->pps_offset) {
                oncore_log(up, LOG_INFO, "No @@Ay command, PPS OFFSET ignored");
                up->pps_offset = 0;
            }
        }
    }
    oncore_check_leap_sec(up);
    if (up->mirror != nullptr && !up->mirror_no_excursion && up->mirror_fix_kind &&
        up->survey_state == ONCORE_SS_DONE)
        oncore_shmem_get_3D(up);
    // With TRAIM on, the stamp is left to oncore_msg_BnEnHn, which also has the sawtooth value.
    // Taking it in both places would find the same pulse twice.
    if (up->traim == 0) oncore_get_timestamp(up, up->pps_offset);
}

void oncore_msg_BnEnHn(oncore_unit *up, u_char *buf, size_t len) {
    if (up->rx_state != ONCORE_RUN) return;
    if (up->traim_wait) {
        // One TRAIM message in ONCORE_RUN is proof enough. Clearing traim_wait keeps the position
        // handler from deciding for "off".
        up->traim_tested = 1;
        up->traim_wait = 0;
        oncore_log(up, LOG_NOTICE, "ONCORE: Detected TRAIM, TRAIM = ON");
        oncore_set_traim(up);
    }
    std::memcpy(up->last_traim_msg, buf, len);
    if (up->traim == 0) return;
    if (buf[2] == 'H') {
        // A nonzero octet here, or at 21 in the shorter messages, rejects this second: no stamp is
        // taken, so that pulse is never used.
        if (buf[6]) {
            oncore_log(up, LOG_WARNING, "BAD TRAIM");
            return;
        }
        up->sawtooth = static_cast<signed char>(buf[14]);
    } else {
        if (buf[21]) return;
        up->sawtooth = static_cast<signed char>(buf[25]);
    }
    // The sawtooth is a signed octet, so 0xf6 is -10. With an offset of 100 the correction passed
    // on is 90 ns.
    oncore_get_timestamp(up, up->pps_offset + up->sawtooth);
}

void oncore_msg_Adef(oncore_unit *up, u_char *buf, size_t len) {
    (void)up;
    (void)buf;
    (void)len;
}

void oncore_msg_Ag(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    // The receiver's own value replaces the configured one.
    up->mask_angle = buf[4];
    oncore_log_f(up, LOG_INFO, "Satellite mask angle %s %d degrees",
                 up->rx_state == ONCORE_RUN ? "is" : "set to", up->mask_angle);
}

void oncore_msg_At(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    up->saw_position_hold = 1;
    // Octet 4 returns the requested setting. A 2 during the survey test means that the receiver
    // accepted the hardware survey, which ends the test in oncore_survey_test.
    if (up->survey_state == ONCORE_SS_TESTING && buf[4] == 2) {
        oncore_log(up, LOG_NOTICE, "Initiating hardware 3D site survey");
        oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_HW");
        up->survey_state = ONCORE_SS_HW;
    }
}

void oncore_msg_Ay(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    // Only the first answer counts, be it to the setting sent at initialisation or to the query of
    // oncore_first_fix. Later ones leave the offset unchanged.
    if (up->saw_offset) return;
    up->saw_offset = 1;
    up->pps_offset = be32(buf + 4);
    oncore_log_f(up, LOG_INFO, "PPS Offset is set to %ld ns", up->pps_offset);
}

void oncore_msg_Az(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    // As with the offset, the first answer is kept. The delay is left to the receiver and does not
    // enter the correction passed to oncore_get_timestamp.
    if (up->saw_delay) return;
    up->saw_delay = 1;
    up->cable_delay = be32(buf + 4);
    oncore_log_f(up, LOG_INFO, "Cable delay is set to %ld ns", up->cable_delay);
}

void oncore_msg_Bd(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    oncore_log_f(up, LOG_NOTICE, "Bd: Almanac %s, week = %d, t = %d, %d SVs: %x", buf[4] ? "LOADED" : "(NONE)",
                 buf[5], buf[6], buf[7], static_cast<u_int>(be32(buf + 8)));
}

void oncore_msg_Bj(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    up->saw_bj = 1;
    const char *name;
    switch (buf[4]) {
    case 1:
        up->clock->leap = LEAP_ADDSECOND;
        name = "LEAP_ADDSECOND";
        break;
    case 2:
        up->clock->leap = LEAP_DELSECOND;
        name = "LEAP_DELSECOND";
        break;
    // Every other value clears a warning set earlier, so the value does not outlast its reason.
    default:
        up->clock->leap = LEAP_NOWARNING;
        name = "LEAP_NOWARNING";
        break;
    }
    oncore_log_f(up, LOG_NOTICE, "Set pp.leap to %s", name);
}

void oncore_msg_Bl(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    const int subframe = buf[6] & 0x0f;
    const bool valid = (buf[6] >> 4) == 10;
    // Two pieces are collected from different messages, first the UTC data in page 18 of subframe
    // 4, then the week and time from subframe 1. A high nibble other than 10 disqualifies the
    // message.
    if (!up->have_utc_page && !up->have_week && subframe == 4 && buf[7] == 18 && valid) {
        up->utc_delta_now = static_cast<signed char>(buf[32]);
        up->lsf_week = buf[33];
        up->lsf_day = buf[34];
        up->utc_delta_future = static_cast<signed char>(buf[35]);
        up->have_utc_page = 1;
    }
    if (up->have_utc_page && !up->have_week && subframe == 1 && valid) {
        // The week is the upper ten bits of the two octets: 80 40 gives 0x8040 >> 6 = 513.
        up->week_number = (buf[14] * 256 + buf[15]) >> 6;
        // The upper 17 of 24 bits are a count of 6 s steps. Multiplied by 4 it is in units of 1.5
        // s, of which a day has 57600, so a count of 14400 gives 57600 and day 2. Days are
        // numbered from 1.
        long t = ((static_cast<long>(buf[11]) << 16) + (buf[12] << 8) + buf[13]) >> 7;
        t = (t & 0x1ffff) * 4;
        up->day_number = static_cast<int>(t / 57600 + 1);
        up->have_week = 1;
    }
    if (!(up->have_week && up->have_utc_page)) return;
    // Clearing both flags lets the next request start afresh, and the broadcast messages are
    // switched off because one set is enough.
    up->have_week = up->have_utc_page = 0;
    send(up, Bl_off);
    // The event's week comes as eight bits only, so its two upper bits are taken from the current
    // week. In week 513, a value of 3 becomes 515 and i is 2. With lsf_day 7 and today's day 5 the
    // event lies 21 - 5 = 16 days ahead.
    up->lsf_week |= up->week_number & 0x300;
    int i = up->lsf_week - up->week_number;
    if (i < 0) i += 1024;
    int days_now = up->day_number;
    int days_lsf = 7 * i + up->lsf_day;
    int leap = LEAP_NOWARNING;
    int delta = up->utc_delta_future - up->utc_delta_now;
    // Events in the past or 32 or more days ahead give no warning. From 28 to 31 days ahead the
    // date decides: early in a month this can still be the same month's end, but from the 20th on
    // it lies in the next month.
    if (days_lsf >= days_now && days_lsf - days_now < 32 &&
        (days_lsf - days_now < 28 || up->last_fix_msg[5] < 20)) {
        if (delta == -1)
            leap = LEAP_DELSECOND;
        else if (delta == 1)
            leap = LEAP_ADDSECOND;
    }
    up->association->leap = static_cast<u_char>(leap);
    oncore_log_f(up, LOG_NOTICE, "Set peer.leap to %s",
                 leap == LEAP_ADDSECOND   ? "LEAP_ADDSECOND"
                 : leap == LEAP_DELSECOND ? "LEAP_DELSECOND"
                                          : "LEAP_NOWARNING");
    if (delta != 0)
        oncore_log_f(up, LOG_NOTICE, "see Leap_Second (%c%d) in %d days", delta > 0 ? '+' : '-',
                     delta > 0 ? delta : -delta, days_lsf - days_now);
}

void oncore_msg_CaFaIa(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    if (up->rx_state != ONCORE_TEST_SENT) return;
    up->id_timeout = 0;
    const bool ia = buf[2] == 'I';
    // The upper two bits of octet 4 are the antenna state and do not count as a failure. The
    // 12-channel answer has one result octet more than the others.
    if ((buf[4] & 0x3f) || buf[5] || (ia && buf[6])) {
        if (ia)
            oncore_log_f(up, LOG_ERR, "self test failed: result %02x %02x %02x", buf[4] & 0x3f, buf[5], buf[6]);
        else
            oncore_log_f(up, LOG_ERR, "self test failed: result %02x %02x", buf[4] & 0x3f, buf[5]);
        oncore_log(up, LOG_ERR, "ONCORE: self test failed, shutting down driver");
        refclock_report(up->association, clk_fault);
        // This runs inside a handler, so the record remains until oncore_consume frees it. The
        // return keeps the steps below from starting a new wait on a stopped unit.
        oncore_shutdown_self(up);
        return;
    }
    oncore_antenna_report(up, buf[4] >> 6);
    up->id_timeout = 4;
    // The identification is asked for again merely to move on: its answer in ONCORE_INIT starts
    // oncore_init_receiver.
    send(up, Cj);
    new_state(up, ONCORE_INIT);
}

void oncore_msg_Cb(oncore_unit *up, u_char *buf, size_t len) {
    if (up->mirror == nullptr) return;
    const int subframe = buf[4], page = buf[5];
    // Slot 0 of the area already has this message from oncore_consume, so 0 serves here as "no
    // page". Subframe 5 page 7 goes to slot 7, subframe 4 page 7 to slot 30 and its page 25 to
    // slot 34.
    int slot = 0;
    if (subframe == 5 && page >= 1 && page <= 25)
        slot = page;
    else if (subframe == 4 && page >= 1 && page <= 5)
        slot = page + 24;
    else if (subframe == 4 && page >= 6 && page <= 10)
        slot = page + 23;
    else if (subframe == 4 && page == 25)
        slot = 34;
    if (slot < 1 || slot >= ONCORE_CB_SLOTS) {
        oncore_log(up, LOG_NOTICE, "Cb: Response is NO ALMANAC");
        return;
    }
    mirror_write(up->mirror + up->mirror_cb_area + slot * (33 + 3), buf, static_cast<int>(len + 3));
}

void oncore_msg_Cf(oncore_unit *up, u_char *buf, size_t len) {
    (void)buf;
    (void)len;
    if (up->rx_state != ONCORE_RESET_SENT) return;
    // After the reset the identification is requested once more. Its answer in ONCORE_TEST_SENT
    // then sends the self-test, which without a reset is sent directly.
    send(up, Cg_on);
    send(up, Cj);
    new_state(up, ONCORE_TEST_SENT);
}

void oncore_msg_Cj(oncore_unit *up, u_char *buf, size_t len) {
    // Clearing first makes the text end in zeros, because only the octets before the checksum are
    // copied.
    std::memset(up->id_text, 0, sizeof(up->id_text));
    std::memcpy(up->id_text, buf, len);
    up->id_timeout = 0;
    // The same answer drives several steps, and the state tells which one it completes. In the
    // states not listed it only refreshes the text and stops the countdown.
    switch (up->rx_state) {
    case ONCORE_CHECK_ID:
        oncore_identify(up);
        up->chan_test_count = 1;
        // All three position messages are requested, since the channel count is unknown; those
        // that arrive show what the receiver has.
        send(up, Ba_on);
        send(up, Ea_on);
        send(up, Ha_on);
        new_state(up, ONCORE_CHECK_CHAN);
        break;
    case ONCORE_HAVE_CHAN:
        // In modes 3 and 4 the receiver is reset before the self-test, in the others its settings
        // are kept.
        if (up->init_mode == 3 || up->init_mode == 4) {
            send(up, Cf);
            new_state(up, ONCORE_RESET_SENT);
        } else {
            send_self_test(up);
            new_state(up, ONCORE_TEST_SENT);
        }
        break;
    case ONCORE_TEST_SENT:
        send_self_test(up);
        break;
    case ONCORE_INIT:
        oncore_init_receiver(up);
        break;
    default:
        break;
    }
}

void oncore_msg_Gb(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    const int month = buf[4];
    oncore_log_f(up, LOG_NOTICE, "Date/Time set to: %d%s%d %2d:%02d:%02d GMT (GMT offset is %s%02d:%02d)", buf[5],
                 month >= 1 && month <= 12 ? months[month - 1] : "?", be16(buf + 6), buf[8], buf[9], buf[10],
                 buf[11] == 0 ? "+" : "-", buf[12], buf[13]);
}

void oncore_msg_Gc(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    static const char *const names[] = {"OFF", "ON", "SATELLITE", "TRAIM"};
    // Tells oncore_msg_BaEaHa that the command is implemented, which suppresses its message.
    up->ppscontrol_seen = 1;
    oncore_log_f(up, LOG_INFO, "PPS Control set to %s", buf[4] <= 3 ? names[buf[4]] : "?");
}

void oncore_msg_Gj(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    // Any answer proves the command works and ends the wait in oncore_check_leap_sec.
    up->gj_state = 1;
    const int year = be16(buf + 6);
    oncore_log_f(up, LOG_INFO, "Leap Sec Msg: %d %d %d %d %d %d %d %d %d %d", buf[4], buf[5], year, buf[8], buf[9],
                 buf[10], static_cast<int>(be32(buf + 11)), buf[15], buf[16], buf[17]);
    // The difference between the two offsets is the step: 18 followed by 19 gives 1, an inserted
    // second.
    const int d = buf[5] - buf[4];
    if (d != 0)
        oncore_log_f(up, LOG_NOTICE, "Leap second %s (%d) before %04u-%02u-%02u/%02u:%02u:%02u",
                     d > 0 ? "inserted" : "removed", d, static_cast<u_int>(year), buf[8], buf[9], buf[15], buf[16],
                     buf[17]);
    const u_char *f = up->last_fix_msg;
    int leap = LEAP_NOWARNING;
    // The warning is raised only when the event's year and month equal those of the last position
    // message. In other months it is cleared, and the daily query raises it once the month has
    // come.
    if (d != 0 && buf[6] == f[6] && buf[7] == f[7] && buf[8] == f[4]) leap = d < 0 ? LEAP_DELSECOND : LEAP_ADDSECOND;
    up->clock->leap = static_cast<u_char>(leap);
    oncore_log_f(up, LOG_INFO, "Set pp.leap to %s",
                 leap == LEAP_ADDSECOND   ? "LEAP_ADDSECOND"
                 : leap == LEAP_DELSECOND ? "LEAP_DELSECOND"
                                          : "LEAP_NOWARNING");
}

void oncore_msg_Sz(oncore_unit *up, u_char *buf, size_t len) {
    (void)buf;
    (void)len;
    oncore_log(up, LOG_ERR, "Oncore: System Failure at Power On");
    oncore_shutdown_self(up);
}

void oncore_msg_As(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    up->survey_lat = static_cast<double>(be32(buf + 4));
    up->survey_long = static_cast<double>(be32(buf + 8));
    up->survey_height = static_cast<double>(be32(buf + 12));
    oncore_print_posn(up);
}

void oncore_msg_Ga(oncore_unit *up, u_char *buf, size_t len) {
    (void)len;
    long lat = be32(buf + 4), lon = be32(buf + 8), ht = be32(buf + 12);
    // Angles are in milliarcseconds, 3600000 to the degree, and heights in centimetres: 171000000
    // prints as 47.5 degrees.
    oncore_log_f(up, LOG_NOTICE, "Ga Posn Lat = %.7f, Lon = %.7f, Ht  = %.2f", lat / 3600000.0, lon / 3600000.0,
                 ht / 100.0);
    up->survey_lat = static_cast<double>(lat);
    up->survey_long = static_cast<double>(lon);
    up->survey_height = static_cast<double>(ht);
    oncore_print_posn(up);
}

// ---------------------------------------------------------------------
// The configuration file

void oncore_read_config(oncore_unit *up) {
    static const char *const dirs[] = {"/etc/tempod", "/etc"};
    char path[CONFIG_NAME];
    FILE *fp = nullptr;
    for (const char *dir : dirs) {
        // The more specific names are tried first, and the whole of /etc/tempod before /etc. The
        // loop stops as soon as one opens, so path still names that file for the later messages.
        for (int k = 0; k < 3 && fp == nullptr; k++) {
            if (k == 0)
                std::snprintf(path, sizeof(path), "%s/tempod.oncore.%d", dir, up->unit);
            else if (k == 1)
                std::snprintf(path, sizeof(path), "%s/tempod.oncore%d", dir, up->unit);
            else
                std::snprintf(path, sizeof(path), "%s/tempod.oncore", dir);
            fp = std::fopen(path, "r");
        }
        if (fp != nullptr) break;
    }
    if (fp == nullptr) {
        // Without a file the receiver is reset and surveys its own position, as position_known is
        // still 0. A file without a MODE line means mode 0, in which its settings are left alone.
        up->init_mode = 4;
        return;
    }
    up->init_mode = 0;
    int seen = 0;
    char line[CONFIG_LINE + 1];
    while (std::fgets(line, sizeof(line), fp) != nullptr) oncore_config_line(up, line, &seen);
    std::fclose(fp);
    oncore_config_done(up, path, seen);
}

namespace {

// LAT and LON: "d m s", the sign of d for all three.
double config_angle(const char *value) {
    // Fields that are missing stay 0, and minus signs on minutes or seconds are ignored. The
    // result is in milliarcseconds: "-47 30 0" gives -1000 * 60 * (30 + 60 * 47) = -171000000.
    double d = 0, m = 0, s = 0;
    std::sscanf(value, "%lf %lf %lf", &d, &m, &s);
    double sign = 1;
    if (d < 0) {
        d = -d;
        sign = -1;
    }
    return sign * 1000 * (std::fabs(s) + 60 * (std::fabs(m) + 60 * d));
}

// DELAY and OFFSET: a number and its unit, in ns; 0 out of 0..1e9.
double config_ns(const char *value) {
    char *end;
    double v = std::strtod(value, &end);
    if (end == value) v = 0;
    while (*end == ' ' || *end == '\t') end++;
    // The caller has already turned the value into capitals, so one case is enough. A number
    // without a unit is taken as seconds. "10 us" gives 10000 and "1.5 ms" gives 1500000.
    switch (*end) {
    case 'N': break;
    case 'U': v *= 1000; break;
    case 'M': v *= 1000000; break;
    default: v *= 1000000000; break;
    }
    return v < 0 || v > 1e9 || std::isnan(v) ? 0 : v;
}

// Only the beginning has to match, so longer spellings such as LATITUDE for LAT work too.
bool starts(const char *s, const char *kw) { return std::strncmp(s, kw, std::strlen(kw)) == 0; }

}  // namespace

// Works in place on the line. LAT, LON and HT each set a bit in seen, 1, 2 and 4, so that 7 stands
// for a complete position. "lat = 47 30 0 # roof" is split into the keyword LAT and the value "47
// 30 0".
void oncore_config_line(oncore_unit *up, char *line, int *seen) {
    char *hash = std::strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    size_t n = std::strlen(line);
    while (n > 0 && std::isspace(static_cast<u_char>(line[n - 1]))) line[--n] = '\0';
    char *kw = line;
    while (*kw != '\0' && std::isspace(static_cast<u_char>(*kw))) kw++;
    if (*kw == '\0') return;
    char *value = kw;
    while (*value != '\0' && !std::isspace(static_cast<u_char>(*value)) && *value != '=') {
        *value = static_cast<char>(std::toupper(static_cast<u_char>(*value)));
        value++;
    }
    if (*value != '\0') {
        *value++ = '\0';
        while (*value != '\0' && (std::isspace(static_cast<u_char>(*value)) || *value == '=')) value++;
    }
    // File names keep their case; all other values are compared in capitals.
    if (!starts(kw, "STATUS") && !starts(kw, "SHMEM"))
        for (char *c = value; *c != '\0'; c++) *c = static_cast<char>(std::toupper(static_cast<u_char>(*c)));

    int i;
    if (starts(kw, "STATUS") || starts(kw, "SHMEM")) {
        // A repeated line replaces the earlier path, which would otherwise be leaked.
        std::free(up->mirror_path);
        up->mirror_path = estrdup(value);
    } else if (starts(kw, "LAT")) {
        up->survey_lat = config_angle(value);
        *seen |= 1;
    } else if (starts(kw, "LON")) {
        up->survey_long = config_angle(value);
        *seen |= 2;
    } else if (starts(kw, "HT")) {
        double h = 0;
        char unit[2] = "";
        // The width of 1 takes just the unit's first letter and fits the two-octet array. F means
        // feet and anything else metres; the height is stored in centimetres, so "100 ft" becomes
        // 3048.
        std::sscanf(value, "%lf %1s", &h, unit);
        if (unit[0] == 'F') h *= 0.3048;
        up->survey_height = 100 * h;
        *seen |= 4;
    } else if (starts(kw, "DELAY")) {
        double v = config_ns(value);
        if (v > 999999)
            oncore_log_f(up, LOG_WARNING, "PPS Cable delay of %fns out of Range, ignored", v);
        else
            up->cable_delay = static_cast<long>(v);
    } else if (starts(kw, "OFFSET")) {
        double v = config_ns(value);
        if (v > 999999999)
            oncore_log_f(up, LOG_WARNING, "PPS Offset of %fns out of Range, ignored", v);
        else
            up->pps_offset = static_cast<long>(v);
    } else if (starts(kw, "MODE")) {
        // A number outside 0 to 4 becomes mode 4, while text that is no number leaves the mode as
        // it was.
        if (std::sscanf(value, "%d", &i) == 1) up->init_mode = static_cast<u_char>(i < 0 || i > 4 ? 4 : i);
    } else if (starts(kw, "ASSERT")) {
        up->assert_edge = 1;
    } else if (starts(kw, "CLEAR")) {
        up->assert_edge = 0;
    } else if (starts(kw, "HARDPPS")) {
        up->hardpps = 1;
    } else if (starts(kw, "POSN2D")) {
        up->mirror_fix_kind = 2;
    } else if (starts(kw, "POSN3D")) {
        up->mirror_fix_kind = 3;
    } else if (starts(kw, "CHAN")) {
        if (std::sscanf(value, "%d", &i) == 1 && (i == 6 || i == 8 || i == 12))
            up->chan_config = static_cast<signed char>(i);
    } else if (starts(kw, "TRAIM")) {
        // Any value other than NO or OFF turns TRAIM on, an empty one included.
        up->traim_config = std::strcmp(value, "NO") == 0 || std::strcmp(value, "OFF") == 0 ? 0 : 1;
    } else if (starts(kw, "MASK")) {
        if (std::sscanf(value, "%d", &i) == 1 && i >= 0 && i <= 89) up->mask_angle = static_cast<u_char>(i);
    } else if (starts(kw, "PPSCONTROL")) {
        if (std::strcmp(value, "ON") == 0 || std::strcmp(value, "CONTINUOUS") == 0)
            up->ppscontrol_mode = 1;
        else if (std::strcmp(value, "SATELLITE") == 0)
            up->ppscontrol_mode = 2;
        else if (std::strcmp(value, "TRAIM") == 0)
            up->ppscontrol_mode = 3;
        else
            oncore_log_f(up, LOG_WARNING, "Unknown value \"%s\" for PPSCONTROL, ignored", value);
    }
}

void oncore_config_done(oncore_unit *up, const char *path, int seen) {
    up->position_known = 1;
    if (seen != 7) {
        oncore_log_f(up, LOG_WARNING, "ONCORE: incomplete data on %s", path);
        up->position_known = 0;
        // Modes 1 and 3 rely on a given position. Without one they become 2 and 4, which differ
        // only in finding the position by a survey.
        if (up->init_mode == 1 || up->init_mode == 3) {
            oncore_log_f(up, LOG_WARNING, "Input Mode = %d, but no/incomplete position, mode set to %d",
                         up->init_mode, up->init_mode + 1);
            up->init_mode++;
        }
    }
    oncore_log_f(up, LOG_INFO, "Input mode = %d", up->init_mode);
}

// ---------------------------------------------------------------------
// The status mirror

void oncore_mirror_layout(oncore_unit *up, u_char *mem) {
    std::memset(mem, 0, ONCORE_MIRROR_SIZE);
    // Starting at 1 leaves offset 0 free to mean "no slot" in row.shmem.
    int off = 1;
    for (int k = 0; k < ONCORE_MESSAGES; k++) {
        oncore_message &row = oncore_messages[k];
        const char *id = row.id;
        int slots = std::strcmp(id, "Cb") == 0 ? ONCORE_CB_SLOTS
                    : (std::strcmp(id, "Ba") == 0 || std::strcmp(id, "Ea") == 0 || std::strcmp(id, "Ha") == 0)
                        ? ONCORE_POSN_SLOTS
                        : 1;
        // The offsets are kept in the shared message table. They depend only on the row lengths
        // and slot counts, so each unit that runs this gets the same ones.
        row.shmem = off;
        if (std::strcmp(id, "Cb") == 0) up->mirror_cb_area = off;
        if (std::strcmp(id, "Ba") == 0) up->mirror_ba_area = off;
        if (std::strcmp(id, "Ea") == 0) up->mirror_ea_area = off;
        if (std::strcmp(id, "Ha") == 0) up->mirror_ha_area = off;
        for (int s = 0; s < slots; s++) {
            u_char *slot = mem + off;
            // Each slot starts out with its length, a zero counter and the header of its message,
            // the rest zero. An unused slot therefore has no line end and fails message_ok later.
            slot[0] = static_cast<u_char>(row.len >> 8);
            slot[1] = static_cast<u_char>(row.len);
            slot[3] = slot[4] = '@';
            slot[5] = static_cast<u_char>(id[0]);
            slot[6] = static_cast<u_char>(id[1]);
            off += row.len + 3;
        }
    }
    // two zero octets end it
}

void oncore_mirror_carry(u_char *new_mem, const u_char *old_mem, size_t old_size) {
    if (old_size != ONCORE_MIRROR_SIZE) return;
    // Both files are walked by the lengths of the new layout. The first slot whose length or
    // header differs ends the copying, so a file of another layout is not mixed in. The counters
    // are not carried over and start again at 0.
    for (int off = 1; off + 2 <= ONCORE_MIRROR_SIZE;) {
        int l = be16(new_mem + off);
        if (l == 0 || be16(old_mem + off) != l || off + 3 + l > ONCORE_MIRROR_SIZE) break;
        if (std::memcmp(new_mem + off + 3, old_mem + off + 3, 4) != 0) break;
        std::memcpy(new_mem + off + 3, old_mem + off + 3, static_cast<size_t>(l));
        off += l + 3;
    }
}

void oncore_init_shmem(oncore_unit *up) {
    std::vector<u_char> old;
    // O_NONBLOCK keeps the open from waiting should the name be a pipe.
    int fd = up->mirror_path != nullptr ? open(up->mirror_path, O_RDONLY | O_NONBLOCK | O_NOCTTY) : -1;
    if (fd < 0) {
        oncore_log(up, LOG_WARNING, "ONCORE: Can't open SHMEM file");
    } else {
        struct stat st;
        // only an old file of the layout's own size is carried over
        if (fstat(fd, &st) == 0 && st.st_size == ONCORE_MIRROR_SIZE) {
            old.resize(ONCORE_MIRROR_SIZE);
            size_t got = 0;
            // read may return less than was asked for. If the file ends early, the shorter vector
            // makes oncore_mirror_carry do nothing.
            while (got < old.size()) {
                ssize_t r = read(fd, old.data() + got, old.size() - got);
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            old.resize(got);
        }
        close(fd);
    }
    std::vector<u_char> mem(ONCORE_MIRROR_SIZE);
    oncore_mirror_layout(up, mem.data());
    if (up->mirror_path == nullptr) return;

    // O_TRUNC empties the file, so the old contents have to be read before this point.
    fd = open(up->mirror_path, O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    if (fd < 0) {
        oncore_log(up, LOG_WARNING, "ONCORE: Can't open shmem");
        return;
    }
    oncore_mirror_carry(mem.data(), old.data(), old.size());
    // The file gets its full size before it is mapped, because touching mapped pages beyond the
    // end of a file raises a signal.
    if (write(fd, mem.data(), mem.size()) != static_cast<ssize_t>(mem.size())) {
        oncore_log(up, LOG_ERR, "ONCORE: error writing shmem");
        close(fd);
        return;
    }
    // With a shared mapping each later write to the mirror shows up in the file, where other
    // programs can read it.
    void *map = mmap(nullptr, ONCORE_MIRROR_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return;
    }
    up->mirror = static_cast<u_char *>(map);
    up->mirror_fd = fd;
    oncore_log_f(up, LOG_NOTICE, "SHMEM (size = %ld) is CONFIGURED and available as %s",
                 static_cast<long>(ONCORE_MIRROR_SIZE), up->mirror_path);
}

// ---------------------------------------------------------------------
// Positions, almanac and survey

void oncore_set_posn(oncore_unit *up) {
    if (up->channels == 12) {
        send(up, Gd0);
    } else {
        send(up, At0);
        send(up, Av0);
    }
    // In mode 0 the configured coordinates are not sent and the function ends after the first
    // commands.
    if (up->init_mode == 0) return;
    const long lat = wire(up->survey_lat), lon = wire(up->survey_long), ht = wire(up->survey_height);
    // The body has 15 octets: the id, three 32-bit values and a last octet that stays 0.
    u_char as[15] = {'A', 's'};
    put32(as + 2, lat);
    put32(as + 6, lon);
    put32(as + 10, ht);
    oncore_sendmsg(up, as, sizeof(as));
    u_char au[7] = {'A', 'u'};
    put32(au + 2, ht);
    oncore_sendmsg(up, au, sizeof(au));
    if (up->channels == 12) {
        u_char ga[15] = {'G', 'a'};
        // Ga takes the same 13 octets after its id as As does. Receivers with fewer channels get
        // latitude, longitude and height as separate commands.
        std::memcpy(ga + 2, as + 2, 13);
        oncore_sendmsg(up, ga, sizeof(ga));
        send(up, Gd1);
    } else {
        send_value(up, 'A', 'd', lat);
        send_value(up, 'A', 'e', lon);
        u_char af[7] = {'A', 'f'};
        put32(af + 2, ht);
        oncore_sendmsg(up, af, sizeof(af));
        send(up, At1);
    }
}

int oncore_wait_almanac(oncore_unit *up) {
    if (up->bad_almanac) {
        if (++up->almanac_wait_count % 5 == 0) oncore_log(up, LOG_INFO, "Waiting for Almanac");
        // The almanac is loaded from the mirror once, on the first message that reports it
        // missing. After that the receiver is given time to collect it, with a log line at every
        // fifth message.
        if (!up->almanac_from_mirror) {
            up->almanac_from_mirror = 1;
            oncore_load_almanac(up);
        }
        return 1;
    }
    // TRAIM messages are requested only now, and traim_wait then measures whether any arrive.
    switch (up->channels) {
    case 6: send(up, Bn_on); break;
    case 8: send(up, En_on); break;
    default:
        send_octet(up, 'G', 'c', ppscontrol_arg(up));
        send(up, Ge_on);
        send(up, Hn_on);
        break;
    }
    up->traim_wait = 1;
    oncore_log(up, LOG_NOTICE, "Have now loaded an ALMANAC");
    new_state(up, ONCORE_RUN);
    return 0;
}

void oncore_load_almanac(oncore_unit *up) {
    if (up->mirror == nullptr) return;
    u_char *m = up->mirror;
    auto walk = [m](auto fn) {
        for (int off = 1; off + 2 <= ONCORE_MIRROR_SIZE;) {
            int l = be16(m + off);
            // The lengths are read from a file that other programs can change, so each is checked
            // against the mirror's size before the message is used. A length of 0 ends the walk.
            if (l == 0 || off + 3 + l > ONCORE_MIRROR_SIZE) break;
            fn(m + off + 3, l);
            off += l + 3;
        }
    };
    walk([up](u_char *msg, int l) {
        // The stored messages have the form of a command already, so they go back unchanged,
        // checksum included. message_ok leaves out slots that were never filled.
        if (l == 33 && std::memcmp(msg, "@@Cb", 4) == 0 && message_ok(msg, 33) && (msg[4] == 4 || msg[4] == 5)) {
            ssize_t r = up->tty_fd >= 0 ? write(up->tty_fd, msg, 33) : 0;
            (void)r;
        }
    });
    if (!up->position_known) {
        oncore_log(up, LOG_NOTICE, "Loading Posn from SHMEM");
        const char *id = up->channels == 6 ? "@@Ba" : up->channels == 8 ? "@@Ea" : "@@Ha";
        const int want = up->channels == 6 ? 68 : up->channels == 8 ? 76 : 154;
        // All position slots are visited in order, so a later one with coordinates replaces an
        // earlier one, and the slot for fix mode 3 has the last word. Slots with all zero
        // coordinates change no value.
        walk([up, id, want](u_char *msg, int l) {
            if (l != want || std::memcmp(msg, id, 4) != 0 || !message_ok(msg, l)) return;
            up->position_known = 1;
            long lat = be32(msg + 15), lon = be32(msg + 19), ht = be32(msg + 23);
            if (lat != 0 || lon != 0 || ht != 0) {
                up->survey_lat = static_cast<double>(lat);
                up->survey_long = static_cast<double>(lon);
                up->survey_height = static_cast<double>(ht);
            }
        });
    }
    oncore_set_posn(up);

    // The host's clock gives the receiver a first idea of the time, in UTC.
    struct timespec now;
    get_ostime(&now);
    struct tm tm;
    time_t t = now.tv_sec;
    gmtime_r(&t, &tm);
    const u_char mon = static_cast<u_char>(tm.tm_mon + 1), mday = static_cast<u_char>(tm.tm_mday);
    const int year = tm.tm_year + 1900;
    // The year is sent as two octets, the high one first: 2024 is 07 e8.
    const u_char yhi = static_cast<u_char>(year >> 8), ylo = static_cast<u_char>(year);
    const u_char h = static_cast<u_char>(tm.tm_hour), mi = static_cast<u_char>(tm.tm_min),
                 s = static_cast<u_char>(tm.tm_sec);
    if (up->channels == 12) {
        const u_char gb[12] = {'G', 'b', mon, mday, yhi, ylo, h, mi, s, 0, 0, 0};
        oncore_sendmsg(up, gb, sizeof(gb));
    } else {
        const u_char ac[6] = {'A', 'c', mon, mday, yhi, ylo};
        const u_char aa[5] = {'A', 'a', h, mi, s};
        send(up, Ab);
        oncore_sendmsg(up, ac, sizeof(ac));
        oncore_sendmsg(up, aa, sizeof(aa));
    }
    oncore_log(up, LOG_INFO, "Setting Posn and Time after Loading Almanac");
}

void oncore_ss(oncore_unit *up) {
    const u_char *buf = up->last_fix_msg;
    if (up->survey_state == ONCORE_SS_HW) {
        bool ended;
        // A receiver clears the flag when its survey is finished. For 12 channels it is the same
        // bit whose appearance started this state in oncore_survey_test.
        if (up->channels == 8)
            ended = !(buf[37] & 0x20);
        else if (up->channels == 12)
            ended = !(buf[130] & 0x10);
        else
            return;  // no end test: stays in the hardware survey
        if (!ended) return;
        oncore_log(up, LOG_INFO, "Now in 0D mode");
        // Asks for the position that was found; its answer is printed by the Ga or As handler.
        if (up->channels == 12)
            send(up, Gax);
        else
            send(up, Asx);
        oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_DONE");
        up->survey_state = ONCORE_SS_DONE;
        return;
    }
    if (up->survey_state != ONCORE_SS_SW) return;
    // Only good fixes in mode 3 enter the average; others are passed over without being counted,
    // so the survey takes as long as it needs.
    if (up->bad_fix || up->fix_mode != 3) return;
    // The sums are doubles because a few angles of several hundred million milliarcseconds already
    // exceed 32 bits, while a double holds such whole numbers exactly.
    up->survey_lat += static_cast<double>(be32(buf + 15));
    up->survey_long += static_cast<double>(be32(buf + 19));
    up->survey_height += static_cast<double>(be32(buf + 23));
    if (++up->survey_count < ONCORE_SURVEY_FIXES) return;
    up->survey_lat /= ONCORE_SURVEY_FIXES;
    up->survey_long /= ONCORE_SURVEY_FIXES;
    up->survey_height /= ONCORE_SURVEY_FIXES;
    oncore_log_f(up, LOG_NOTICE, "Surveyed posn: lat %.3f (mas) long %.3f (mas) ht %.3f (cm)", up->survey_lat,
                 up->survey_long, up->survey_height);
    oncore_log_f(up, LOG_NOTICE, "Surveyed posn: lat %.7f (deg) long %.7f (deg) ht %.2f (m)",
                 up->survey_lat / 3600000, up->survey_long / 3600000, up->survey_height / 100);
    // Sends the mean to the receiver and ends in position hold, which brings the fix mode that
    // time stamps then require.
    oncore_set_posn(up);
    oncore_log(up, LOG_INFO, "Now in 0D mode");
    oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_DONE");
    up->survey_state = ONCORE_SS_DONE;
}

void oncore_shmem_get_3D(oncore_unit *up) {
    // In seconds 3, 18, 33 and 48 the receiver leaves position hold to produce a real fix for the
    // mirror. The next message, or any in which the mode is not 1, sends it back.
    if (up->clock->second % 15 == 3) {
        up->mirror_excursion = 1;
        if (up->saw_position_hold) {
            send(up, At0);
            if (up->mirror_fix_kind == 2) send(up, Av1);
        } else {
            send(up, Av0);
        }
    } else if (up->mirror_excursion || up->fix_mode != 1) {
        up->mirror_excursion = 0;
        if (up->saw_position_hold) {
            if (up->fix_mode == 2) send(up, Av0);
            send(up, At1);
        } else {
            send(up, Av1);
        }
    }
}

void oncore_compute_dH(oncore_unit *up) {
    const u_char *buf = up->last_fix_msg;
    // Marked as done at once, so the difference is worked out a single time.
    up->have_height_diff = 1;
    long e, s;
    if (up->channels == 12) {
        e = be32(buf + 39);
        s = be32(buf + 43);
    } else {
        e = be32(buf + 23);
        s = be32(buf + 27);
    }
    // Both heights are in centimetres: 12345 - 9876 gives 24.69 m.
    up->gps_msl_height = static_cast<double>(e - s) / 100;
    if (s != 0) oncore_log_f(up, LOG_INFO, "dH = (GPS - MSL) = %.2fm", up->gps_msl_height);
}

void oncore_print_posn(oncore_unit *up) {
    oncore_log(up, LOG_INFO, "Posn:");
    const long a = wire(up->survey_lat), o = wire(up->survey_long);
    const char ns = a < 0 ? 'S' : 'N', ew = o < 0 ? 'W' : 'E';
    // The sign moves into the letters N, S, E and W, because the remainder of a negative number
    // would be negative too. The range kept by wire makes the negation safe from overflow.
    const long aa = a < 0 ? -a : a, oo = o < 0 ? -o : o;
    const double h = up->survey_height / 100, ft = h / 0.3048;
    oncore_log_f(up, LOG_INFO, "Lat = %c %11.7fdeg,    Long = %c %11.7fdeg,    Alt = %5.2fm (%5.2fft) GPS", ns,
                 aa / 3600000.0, ew, oo / 3600000.0, h, ft);
    oncore_log_f(up, LOG_INFO, "Lat = %c %3lddeg %7.4fm,   Long = %c %3lddeg %8.5fm,  Alt = %7.2fm (%7.2fft) GPS",
                 ns, aa / 3600000, (aa % 3600000) / 60000.0, ew, oo / 3600000, (oo % 3600000) / 60000.0, h, ft);
    // 171030500 mas is 47 degrees with 1830500 left over, which is 30 minutes and 30500 mas, or
    // 30.5 seconds.
    oncore_log_f(up, LOG_INFO,
                 "Lat = %c %3lddeg %2ldm %5.2fs, Long = %c %3lddeg %2ldm %5.2fs, Alt = %7.2fm (%7.2fft) GPS", ns,
                 aa / 3600000, (aa % 3600000) / 60000, (aa % 60000) / 1000.0, ew, oo / 3600000,
                 (oo % 3600000) / 60000, (oo % 60000) / 1000.0, h, ft);
}

// The receive routine is not in this table; oncore_start installs it in the I/O record. Entries
// this driver does not provide are null.
const refclock_driver refclock_oncore = {oncore_start, oncore_shutdown, oncore_poll, nullptr,
                                         nullptr,      nullptr,         nullptr};
