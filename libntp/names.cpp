// Names of codes, bits and reference clock types (see names.h).
#include "names.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stringbuf.h"

// Turns numeric codes, flag bits and packed status words into text by searching constant tables.
// getcode looks up single codes and decode_bitflags joins the names of set bits; the small
// functions after them choose a table and separator. statustoa sits on top, cutting a status word
// into fields and combining the results of the others. Listed codes give constant strings, while
// composed text goes into ring buffers that later calls reuse, so a caller that keeps a result
// must copy it.
const codestring leap_codes[] = {
    {0, "leap_none"},
    {1, "leap_add_sec"},
    {2, "leap_del_sec"},
    {3, "leap_alarm"},
    {-1, "leap"},
};

// A system status word has six bits for the source, so values 10 to 63 can arrive without a row;
// 10 then reads "sync_10".
const codestring sync_codes[] = {
    {0, "sync_unspec"},
    {1, "sync_pps"},
    {2, "sync_lf_radio"},
    {3, "sync_hf_radio"},
    {4, "sync_uhf_radio"},
    {5, "sync_local"},
    {6, "sync_ntp"},
    {7, "sync_other"},
    {8, "sync_wristwatch"},
    {9, "sync_telephone"},
    {-1, "sync"},
};

// The selection field has three bits and all eight values are listed, so a peer status word never
// needs the prefix row.
const codestring select_codes[] = {
    {0, "sel_reject"},
    {1, "sel_falsetick"},
    {2, "sel_excess"},
    {3, "sel_outlyer"},
    {4, "sel_candidate"},
    {5, "sel_backup"},
    {6, "sel_sys.peer"},
    {7, "sel_pps.peer"},
    {-1, "sel"},
};

// The 4-bit code field can also hold 7 to 15, which have no row here; 7 comes out as "clk_7".
const codestring clock_codes[] = {
    {0, "clk_unspec"},
    {1, "clk_no_reply"},
    {2, "clk_bad_format"},
    {3, "clk_fault"},
    {4, "clk_bad_signal"},
    {5, "clk_bad_date"},
    {6, "clk_bad_time"},
    {-1, "clk"},
};

// All sixteen values of the 4-bit event field have a row. A new event beyond 15 would not fit in a
// status word.
const codestring sys_codes[] = {
    {0, "unspecified"},
    {1, "freq_not_set"},
    {2, "freq_set"},
    {3, "spike_detect"},
    {4, "freq_mode"},
    {5, "clock_sync"},
    {6, "restart"},
    {7, "panic_stop"},
    {8, "no_sys_peer"},
    {9, "leap_armed"},
    {10, "leap_disarmed"},
    {11, "leap_event"},
    {12, "clock_step"},
    {13, "kern"},
    {14, "TAI"},
    {15, "stale_leapsecond_values"},
    {-1, ""},
};

// There is no row for 0: statustoa leaves the event name out when the code is 0.
const codestring peer_codes[] = {
    {1, "mobilize"},
    {2, "demobilize"},
    {3, "unreachable"},
    {4, "reachable"},
    {5, "restart"},
    {6, "no_reply"},
    {7, "rate_exceeded"},
    {8, "access_denied"},
    {9, "leap_armed"},
    {10, "sys_peer"},
    {11, "clock_event"},
    {12, "bad_auth"},
    {13, "popcorn"},
    {14, "interleave_mode"},
    {15, "interleave_error"},
    {-1, ""},
};

const codestring crypto_codes[] = {
    {0, "success"},
    {1, "bad_field_format_or_length"},
    {2, "bad_timestamp"},
    {3, "bad_filestamp"},
    {4, "bad_or_missing_public_key"},
    {5, "unsupported_digest_type"},
    {6, "unsupported_identity_type"},
    {7, "bad_signature_length"},
    {8, "signature_not_verified"},
    {9, "certificate_not_verified"},
    {10, "host_certificate_expired"},
    {11, "bad_or_missing_cookie"},
    {12, "bad_or_missing_leapseconds"},
    {13, "bad_or_missing_certificate"},
    {14, "bad_or_missing_group key"},
    {15, "protocol_error"},
    {-1, ""},
};

// These five bits fill the upper part of the byte. The lower three hold the selection code, which
// statustoa looks up separately.
const bittab peer_st_bits[] = {
    {0x80, "conf"},
    {0x40, "authenb"},
    {0x20, "auth"},
    {0x10, "reach"},
    {0x08, "bcast"},
};
const size_t peer_st_bits_count = COUNTOF(peer_st_bits);

// Row order sets the output order, whatever the bit values: 0x5000 gives "interface source".
const bittab res_match_bits[] = {
    {0x2000, "ntpport"},
    {0x1000, "interface"},
    {0x4000, "source"},
};
const size_t res_match_bits_count = COUNTOF(res_match_bits);

// Rows are not sorted by value, and reordering them would change the text: 0x0050 reads "noquery
// nopeer". A set bit without a row, such as 0x0800, is passed over silently.
const bittab res_access_bits[] = {
    {0x0001, "ignore"},
    {0x0002, "noserve"},
    {0x0004, "notrust"},
    {0x0040, "noquery"},
    {0x0080, "nomodify"},
    {0x0010, "nopeer"},
    {0x0100, "notrap"},
    {0x0200, "lptrap"},
    {0x0020, "limited"},
    {0x0008, "version"},
    {0x0400, "kod"},
    {0x1000, "flake"},
};
const size_t res_access_bits_count = COUNTOF(res_access_bits);

// Bits above 0x1000 have no row and leave no trace in the text. For example, 0x0041 gives "pll
// unsync".
const bittab k_st_bits[] = {
    {0x0001, "pll"},
    {0x0002, "ppsfreq"},
    {0x0004, "ppstime"},
    {0x0008, "fll"},
    {0x0010, "ins"},
    {0x0020, "del"},
    {0x0040, "unsync"},
    {0x0080, "freqhold"},
    {0x0100, "ppssignal"},
    {0x0200, "ppsjitter"},
    {0x0400, "ppswander"},
    {0x0800, "ppserror"},
    {0x1000, "clockerr"},
};
const size_t k_st_bits_count = COUNTOF(k_st_bits);

// Unused types keep their place in the table but carry code 0, so a search for 15 finds nothing. A
// search for 0 stops at the first row and gives "UNKNOWN".
const clktype clktypes[] = {
    {0, "unspecified type (0)", "UNKNOWN"},
    {1, "Undisciplined local clock (1)", "LOCAL"},
    {2, "TRAK 8810 GPS Receiver (2)", "GPS_TRAK"},
    {3, "PSTI/Traconex WWV/WWVH Receiver (3)", "WWV_PST"},
    {4, "Spectracom (generic) Receivers (4)", "SPECTRACOM"},
    {5, "TrueTime (generic) Receivers (5)", "TRUETIME"},
    {6, "IRIG Audio Decoder (6)", "IRIG_AUDIO"},
    {7, "CHU Audio Demodulator/Decoder (7)", "CHU_AUDIO"},
    {8, "Generic reference clock driver (8)", "GENERIC"},
    {9, "Magnavox MX4200 GPS Receiver (9)", "GPS_MX4200"},
    {10, "Austron 2201A GPS Receiver (10)", "GPS_AS2201"},
    {11, "Arbiter 1088A/B GPS Receiver (11)", "GPS_ARBITER"},
    {12, "KSI/Odetics TPRO/S IRIG Interface (12)", "IRIG_TPRO"},
    {13, "Leitch CSD 5300 Master Clock Controller (13)", "ATOM_LEITCH"},
    {14, "EES M201 MSF Receiver (14)", "MSF_EES"},
    {0, "not used (15)", "NOT_USED"},
    {16, "Bancomm GPS/IRIG Receiver (16)", "GPS_BANC"},
    {17, "Datum Precision Time System (17)", "GPS_DATUM"},
    {18, "Automated Computer Time Service (18)", "ACTS_MODEM"},
    {19, "Heath WWV/WWVH Receiver (19)", "WWV_HEATH"},
    {20, "Generic NMEA GPS Receiver (20)", "GPS_NMEA"},
    {21, "TrueTime GPS-VME Interface (21)", "GPS_VME"},
    {22, "PPS Clock Discipline (22)", "PPS"},
    {0, "not used (23)", "NOT_USED"},
    {0, "not used (24)", "NOT_USED"},
    {0, "not used (25)", "NOT_USED"},
    {26, "HP 58503A GPS Time & Frequency Receiver (26)", "GPS_HP"},
    {27, "ARCRON MSF (and DCF77) Receiver (27)", "MSF_ARCRON"},
    {28, "Clock attached thru shared Memory (28)", "SHM"},
    {29, "Trimble Navigation Palisade GPS (29)", "GPS_PALISADE"},
    {30, "Motorola UT Oncore GPS (30)", "GPS_ONCORE"},
    {31, "Rockwell Jupiter GPS (31)", "GPS_JUPITER"},
    {32, "Chrono-log K (32)", "CHRONOLOG"},
    {33, "Dumb generic hh:mm:ss local clock (33)", "DUMBCLOCK"},
    {34, "Ultralink M320 WWVB receiver (34)", "ULINK_M320"},
    {35, "Conrad parallel port radio clock (35)", "PCF"},
    {36, "WWV/H Audio Demodulator/Decoder (36)", "WWV_AUDIO"},
    {37, "Forum Graphic GPS Dating Station (37)", "GPS_FG"},
    {38, "hopf Elektronic serial line receiver (38)", "HOPF_S"},
    {39, "hopf Elektronic PCI receiver (39)", "HOPF_P"},
    {40, "JJY receiver (40)", "JJY"},
    {41, "TrueTime 560 IRIG-B decoder (41)", "TT_IRIG"},
    {42, "Zyfer GPStarplus receiver (42)", "GPS_ZYFER"},
    {43, "Quor Vex Trimble driver (43)", "GPS_QUORVEX"},
    {44, "NeoClock4X DCF77 / TDF receiver (44)", "NEOCLK4X"},
    {45, "Spectracom TSYNC PCI timing board (45)", "PCI_TSYNC"},
    {-1, nullptr, nullptr},
};

// Lets the LIB_GETBUF macro be used as an expression. Each call takes another buffer from the
// ring, so call it once for each result.
static char *ring_buffer()
{
    char *buf;
    LIB_GETBUF(buf);
    return buf;
}

const char *getcode(int code, const codestring *table)
{
    for (; table->code != -1; table++)
        if (table->code == code)
            return table->string;
    // The loop has stopped on the -1 row, whose string now serves as the prefix. Without that row
    // the search would run off the table. A code of -1 is never matched as an entry and lands here
    // too.
    char *buf = ring_buffer();
    snprintf(buf, LIB_BUFLENGTH, "%s_%d", table->string, code);
    return buf;
}

const char *getevents(int cnt)
{
    if (cnt == 0)
        return "no events";
    char *buf = ring_buffer();
    snprintf(buf, LIB_BUFLENGTH, "%d event%s", cnt, (cnt == 1) ? "" : "s");
    return buf;
}

const char *decode_bitflags(int bits, const char *sep, const bittab *tab,
                            size_t tab_ct)
{
    // Formatting may change errno. Keeping it lets a caller use the result in a message that also
    // reports the error with "%m".
    const int saved_errno = errno;
    char *buf = ring_buffer();
    char *pch = buf;
    char *const lim = buf + LIB_BUFLENGTH;
    // Empty before the first name, then sep, so that the text neither starts nor ends with a
    // separator.
    const char *sep_now = "";

    for (size_t i = 0; i < tab_ct; i++) {
        if ((tab[i].code & static_cast<u_int32>(bits)) == 0)
            continue;
        const int rc = snprintf(pch, static_cast<size_t>(lim - pch), "%s%s",
                                sep_now, tab[i].string);
        // snprintf returns the length it wanted to write. A value equal to the space left already
        // means a cut name, because the zero needs a byte too.
        if (rc < 0 || rc >= lim - pch) {
            // The table is recognised by its address, so a copy of a known table would get no
            // label.
            const char *label = (tab == peer_st_bits) ? "peer_st"
                                : (tab == k_st_bits)  ? "kern_st"
                                                      : "";
            // Written from the start of the buffer, replacing the names collected so far: a
            // partial list could pass for the complete one.
            snprintf(buf, LIB_BUFLENGTH,
                     "decode_bitflags(%s) can't decode 0x%x in %d bytes", label,
                     static_cast<unsigned>(bits), static_cast<int>(LIB_BUFLENGTH));
            break;
        }
        pch += rc;
        sep_now = sep;
    }
    errno = saved_errno;
    return buf;
}

const char *peer_st_flags(u_char pst)
{
    return decode_bitflags(pst, ", ", peer_st_bits, peer_st_bits_count);
}

const char *res_match_flags(u_short mf)
{
    return decode_bitflags(mf, " ", res_match_bits, res_match_bits_count);
}

const char *res_access_flags(u_short af)
{
    return decode_bitflags(af, " ", res_access_bits, res_access_bits_count);
}

const char *k_st_flags(u_int32 st)
{
    // The conversion to int is undone by the cast in decode_bitflags, so all 32 bits arrive
    // unchanged.
    return decode_bitflags(static_cast<int>(st), " ", k_st_bits, k_st_bits_count);
}

const char *eventstr(int num)
{
    // The marker bit picks the table and is removed before the search: 0x83 becomes 3,
    // "unreachable", while 0x101 becomes 1 in crypto_codes. 0x80 is tested first and decides if
    // both are set.
    if (num & 0x80)
        return getcode(num & ~0x80, peer_codes);
    if (num & 0x100)
        return getcode(num & ~0x100, crypto_codes);
    return getcode(num, sys_codes);
}

const char *ceventstr(int num)
{
    return getcode(num, clock_codes);
}

const char *statustoa(int type, int st)
{
    // Taken before the nested calls, which use at most two more ring buffers in any case below, so
    // this one is not recycled while it is being filled.
    char *buf = ring_buffer();
    const int hi = (st >> 8) & 0xff;
    const int cnt = (st >> 4) & 0xf;
    const int code = st & 0xf;

    switch (type) {
    case 1:
        // 0x0615 splits into leap 0, source 6, count 1 and code 5: "leap_none, sync_ntp, 1 event,
        // clock_sync".
        snprintf(buf, LIB_BUFLENGTH, "%s, %s, %s, %s",
                 getcode((st >> 14) & 0x3, leap_codes),
                 getcode((st >> 8) & 0x3f, sync_codes), getevents(cnt),
                 getcode(code, sys_codes));
        break;
    case 2: {
        // In 0x963a the high byte 0x96 holds the flags 0x80 and 0x10 and selection 6. With count 3
        // and code 10 the text is "conf, reach, sel_sys.peer, 3 events, sys_peer".
        const int n = snprintf(buf, LIB_BUFLENGTH, "%s, %s, %s",
                               peer_st_flags(static_cast<u_char>(hi)),
                               getcode(hi & 0x7, select_codes), getevents(cnt));
        // Append only when the first part fitted; otherwise n would lie past the buffer and the
        // remaining size would not be positive.
        if (code != 0 && n >= 0 && n < LIB_BUFLENGTH)
            snprintf(buf + n, LIB_BUFLENGTH - n, ", %s", getcode(code, peer_codes));
        break;
    }
    case 3:
        // The high byte is not used for clocks: 0x0011 reads "1 event, clk_no_reply".
        snprintf(buf, LIB_BUFLENGTH, "%s, %s", getevents(cnt),
                 getcode(code, clock_codes));
        break;
    // Nothing is written for other types; the buffer goes back as the ring delivered it.
    default:
        break;
    }
    return buf;
}

const char *clockname(int num)
{
    // Searched by code instead of indexed, so any number is accepted, including negative and too
    // large ones.
    for (const clktype *clk = clktypes; clk->code != -1; clk++)
        if (clk->code == num)
            return clk->abbrev;
    return nullptr;
}
