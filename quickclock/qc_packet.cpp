// quickclock's request, the validation of replies, what a valid reply
// does, and the clock setting (see quickclock.h).
#include "quickclock.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quickclock-opts.h"

#include "calendar.h"
#include "kod_management.h"
#include "logging.h"
#include "ntp_packet.h"
#include "qc_trace.h"
#include "qc_utilities.h"
#include "socktoa.h"
#include "systime.h"

// Builds client requests, judges replies and turns a good reply into a printed offset and, if
// asked, a clock change. generate_pkt writes the request whose transmit time process_pkt later
// looks for in the reply. process_pkt yields the packet length or a negative code, and handle_pkt
// acts on either: a length leads through offset_calculation to the log line and set_time, a code
// to a KoD entry or just a result. time_adjusted is shared state that lets only the first
// successful adjustment count.
#define DIST_TEXT 32

// Packs the first header octet, replacing values too large for their bit fields so that they
// cannot spill into a neighbour. Leap 3, version 4 and mode 3 give 0xe3.
void set_li_vn_mode(u_char *spkt, int leap, int version, int mode) {
    if (leap > LEAP_NOTINSYNC) {
        msyslog(LOG_DEBUG, "set_li_vn_mode: leap > 3, using max. 3");
        leap = LEAP_NOTINSYNC;
    }
    if (version < 0 || version > 7) {
        msyslog(LOG_DEBUG, "set_li_vn_mode: version < 0 or > 7, using 4");
        version = NTP_VERSION;
    }
    if (mode > 7) {
        msyslog(LOG_DEBUG, "set_li_vn_mode: mode > 7, using client mode 3");
        mode = QC_MODE_CLIENT;
    }
    spkt[0] = PKT_LI_VN_MODE(leap, version, mode);
}

// The fraction of a time stamp for a microseconds count, rounded.
static u_int32 usec_to_frac(long usec) {
    // Adding half the divisor rounds to nearest: 1 microsecond gives 4295 and 500000 gives
    // 2147483648. The product needs 64 bits, and 999999 still stays below 2^32, so there is no
    // carry into the seconds.
    return static_cast<u_int32>((static_cast<u_int64>(usec) * 4294967296ULL + 500000) / 1000000);
}

// Fills x_pkt, which must hold QC_PKT_BUF octets, and returns how many to send. Fields not set
// here stay zero.
int generate_pkt(u_char *x_pkt, const struct timeval *tv_xmt, int key_id, const key_entry *pkey) {
    memset(x_pkt, 0, QC_PKT_BUF);
    set_li_vn_mode(x_pkt, LEAP_NOTINSYNC, ntpver, QC_MODE_CLIENT);
    x_pkt[1] = STRATUM_PKT_UNSPEC;
    x_pkt[2] = 8;
    l_fp xmt_fp;
    xmt_fp.l_ui = static_cast<u_int32>(tv_xmt->tv_sec);
    xmt_fp.l_uf = usec_to_frac(tv_xmt->tv_usec);
    // The server returns this stamp as the reply's origin, which is how process_pkt ties a reply
    // to its request.
    put_lfp(x_pkt + 40, xmt_fp);
    int pkt_len = LEN_PKT_NOMAC;
    if (pkey != nullptr) {
        put_be32(x_pkt + LEN_PKT_NOMAC, static_cast<u_int32>(key_id));
        // The digest covers only the 48 header octets, not the key id in front of it. A 16-octet
        // digest makes the packet 48 + 4 + 16 = 68 octets. If make_mac returns 0 the length stays
        // 48 and the key id is not sent.
        int mac_size = make_mac(x_pkt, pkt_len, QC_PKT_BUF - LEN_PKT_NOMAC - 4, pkey,
                                x_pkt + LEN_PKT_NOMAC + 4);
        if (mac_size > 0)
            pkt_len += 4 + mac_size;
    }
    return pkt_len;
}

// Step 1 and 2 failures share one message.
static int unusable_length(const char *func_name, int pkt_len) {
    msyslog(LOG_ERR, "%s: Incredible packet length: %d.  Discarding.", func_name, pkt_len);
    return -2;
}

// Without -a a reply starts as AUTH_NOT_ASKED and passes unless a known key's digest fails. With
// -a it starts as AUTH_BAD, so a reply lacking a matching MAC is refused.
enum auth_state { AUTH_NOT_ASKED, AUTH_OK, AUTH_BAD };

// Returns pkt_len for a usable reply. Otherwise -1 means a wrong version or mode or an
// unsynchronised server, -2 a bad length or origin, -3 failed authentication, -4 a DENY or RSTR
// kiss and -5 a RATE kiss. handle_pkt depends on these values.
int process_pkt(const u_char *rpkt, const sockaddr_u *sender, int pkt_len, int mode,
                const u_char *spkt, const char *func_name) {
    // 1. length
    if (pkt_len < LEN_PKT_NOMAC || (pkt_len & 3) != 0)
        return unusable_length(func_name, pkt_len);

    // 2. extension fields: each counts (L + 7) / 4 words, at least 5
    int exten_words = (pkt_len - LEN_PKT_NOMAC) >> 2;
    int exten_word = LEN_PKT_NOMAC >> 2;
    // More than 6 words cannot be a MAC alone, so a field must come first. A 100-octet packet has
    // 13 words after the header; a field length of 28 takes (28 + 7) / 4 = 8 of them, leaving 5
    // for the MAC.
    while (exten_words > 6) {
        u_int32 first = get_be32(rpkt + 4 * exten_word);
        int exten_len = static_cast<int>(((first & 0xffff) + 7) >> 2);
        // The lower bound keeps the loop moving and the upper one keeps it inside the packet. A
        // length of 0 would give 1 word and is refused.
        if (exten_len < 5 || exten_len > exten_words)
            return unusable_length(func_name, pkt_len);
        exten_word += exten_len;
        exten_words -= exten_len;
    }

    // 3. what remains: nothing, a crypto-NAK or a MAC
    bool auth_asked = HAVE_OPT(AUTHENTICATION);
    long auth_keyid = auth_asked ? OPT_VALUE_AUTHENTICATION : -1;
    auth_state is_authentic = auth_asked ? AUTH_BAD : AUTH_NOT_ASKED;
    switch (exten_words) {
    case 0:
        break;
    // The word is only printed. With -a the state stays AUTH_BAD, so the reply ends as -3.
    case 1: {
        u_int32 nak = get_be32(rpkt + 4 * exten_word);
        printf("Crypto NAK = 0x%08x\n", nak);
        break;
    }
    case 5:
    case 6: {
        u_int32 key_id = get_be32(rpkt + 4 * exten_word);
        key_entry *pkt_key = nullptr;
        get_key(static_cast<int>(key_id), &pkt_key);
        if (pkt_key == nullptr) {
            printf("unrecognized key ID = 0x%08x\n", key_id);
            break;
        }
        // With -a only the -a key authenticates a reply.
        if (auth_asked && (auth_keyid < INT32_MIN || auth_keyid > INT32_MAX ||
                           static_cast<u_int32>(auth_keyid) != key_id)) {
            is_authentic = AUTH_BAD;
            break;
        }
        // Five words are the key id and a 16-octet digest, six the key id and a 20-octet one. The
        // digest covers everything in front of the key id, extension fields included.
        int mac_size = 4 * exten_words - 4;
        if (auth_md5(rpkt, pkt_len - 4 * exten_words, mac_size, pkt_key)) {
            is_authentic = AUTH_OK;
            QC_TRACE(1, ("quickclock %s: packet from %s authenticated using key id %d.\n",
                         func_name, socktoa(sender), static_cast<int>(key_id)));
        } else {
            is_authentic = AUTH_BAD;
        }
        break;
    }
    default:
        return unusable_length(func_name, pkt_len);
    }

    // 4. authentication
    if (is_authentic == AUTH_BAD)
        return -3;

    pkt r;
    pkt_decode(rpkt, &r);

    // 5. version
    int version = PKT_VERSION(r.li_vn_mode);
    if (version < NTP_OLDVERSION || version > NTP_VERSION) {
        msyslog(LOG_ERR, "%s: Packet shows wrong version (%d)", func_name, version);
        return -1;
    }

    // 6. mode
    int rmode = PKT_MODE(r.li_vn_mode);
    // Mode 2, symmetric passive, is accepted besides the mode the caller expects.
    if (rmode != mode && rmode != 2) {
        msyslog(LOG_ERR, "%s: mode %d stratum %d", func_name, rmode, r.stratum);
        return -1;
    }

    // The origin before anything a reply may ask of us: a kiss that does
    // not answer our request is no kiss.
    if (mode == QC_MODE_SERVER) {
        l_fp sent_xmt = get_lfp(spkt + 40);
        if (!L_ISEQU(&r.org, &sent_xmt)) {
            msyslog(LOG_ERR, "%s response org expected to match sent xmt", socktoa(sender));
            msyslog(LOG_ERR, "resp org: %s", prettydate(&r.org));
            msyslog(LOG_ERR, "sent xmt: %s", prettydate(&sent_xmt));
            return -2;
        }
    }

    // 7. kiss codes
    if (r.stratum == STRATUM_PKT_UNSPEC) {
        const char *ref_char = reinterpret_cast<const char *>(rpkt + 12);
        QC_TRACE(1, ("%s: Stratum unspecified, going to check for KOD (stratum: %d)\n",
                     func_name, r.stratum));
        QC_TRACE(1, ("%s: Packet refid: %c%c%c%c\n", func_name, ref_char[0], ref_char[1],
                     ref_char[2], ref_char[3]));
        // The code is four characters without a terminator, hence memcmp. Codes other than these
        // three fall through to the leap check.
        if (ref_char[0] != 'X') {
            if (memcmp(ref_char, "DENY", 4) == 0 || memcmp(ref_char, "RSTR", 4) == 0)
                return -4;
            if (memcmp(ref_char, "RATE", 4) == 0)
                return -5;
        }
    }

    // 8. leap
    if (PKT_LEAP(r.li_vn_mode) == LEAP_NOTINSYNC) {
        msyslog(LOG_ERR, "%s: %s not in sync, skipping this server", func_name, socktoa(sender));
        return -1;
    }

    // 9.-11.
    return pkt_len;
}

// With origin 100.0, receive 100.6, transmit 100.7 and arrival 100.3, t21 is 0.6 and t34 is 0.4.
// The offset is their mean, 0.5, and the round trip delta their difference, 0.2.
void offset_calculation(const u_char *rpkt, int rpktl, const struct timeval *tv_dst,
                        double *offset, double *precision, double *synch_distance) {
    (void)rpktl;
    pkt r;
    pkt_decode(rpkt, &r);
    *precision = std::ldexp(1.0, r.precision);
    QC_TRACE(3, ("offset_calculation: LOGTOD(rpkt->precision): %f\n", *precision));

    l_fp p_rec = r.rec, p_org = r.org, p_xmt = r.xmt;
    l_fp dst;
    dst.l_ui = static_cast<u_int32>(tv_dst->tv_sec + JAN_1970);
    dst.l_uf = usec_to_frac(tv_dst->tv_usec);

    if (debug >= 4) {
        pkt_output(rpkt, rpktl, stdout);
        printf("quickclock offset_calculation: rpkt->reftime:\n");
        l_fp_output(&r.reftime, stdout);
        printf("quickclock offset_calculation: rpkt->org:\n");
        l_fp_output(&p_org, stdout);
        printf("quickclock offset_calculation: rpkt->rec:\n");
        l_fp_output(&p_rec, stdout);
        printf("quickclock offset_calculation: rpkt->xmt:\n");
        l_fp_output(&p_xmt, stdout);
    }

    // The stamps are subtracted as fixed-point numbers and only then converted, because a double
    // cannot hold all 64 bits of a full time stamp.
    l_fp tmp = p_rec;
    L_SUB(&tmp, &p_org);
    double t21 = lfptod(tmp);
    tmp = p_xmt;
    L_SUB(&tmp, &dst);
    double t34 = lfptod(tmp);

    *offset = (t21 + t34) / 2.;
    double delta = t21 - t34;
    QC_TRACE(3, ("quickclock offset_calculation:\trec - org t21: %.6f\n"
                 "\txmt - dst t34: %.6f\tdelta: %.6f\toffset: %.6f\n",
                 t21, t34, delta, *offset));

    // Root delay and dispersion are fixed-point with 16 fraction bits: 32768 stands for half a
    // second.
    double p_sdelay = static_cast<double>(r.rootdelay) / 65536.0;
    double p_sdisp = static_cast<double>(r.rootdisp) / 65536.0;
    *synch_distance = (std::fabs(t21 + t34) + p_sdelay) / 3. + p_sdisp + 0.000015;
    if (debug >= 4) {
        printf("quickclock rootdelay: %f\n", p_sdelay);
        printf("quickclock rootdisp: %f\n", p_sdisp);
        printf("quickclock syncdist: %f\n", *synch_distance);
    }
}

int set_time(double offset) {
    if (time_adjusted)
        return 0;
    int rc;
    // With both options on, steplimit decides: at 0.5, an offset of 0.8 is stepped and one of 0.2
    // slewed. With only STEP every offset is stepped, with only SLEW every offset is slewed.
    if (ENABLED_OPT(STEP) && (!ENABLED_OPT(SLEW) || std::fabs(offset) > steplimit))
        rc = step_systime(offset);
    else if (ENABLED_OPT(SLEW))
        rc = adj_systime(offset);
    else
        return QC_EXIT_SOFTWARE;
    if (rc == 1)
        time_adjusted = TRUE;
    return time_adjusted ? 0 : 1;
}

// Decimals of the offset: one for each power of ten the precision is
// below 0.1, at most six.
static int precision_digits(double precision) {
    int digits = 0;
    // A precision of 2^-10, about 0.00098, starts at 0.0098 and passes 1 after three rounds,
    // giving 3 decimals. 0.125 starts at 1.25 and gives none.
    for (double f = precision * 10; f < 1. && digits < 6; f *= 10.)
        digits++;
    return digits;
}

int handle_pkt(int rpktl, const u_char *rpkt, const sockaddr_u *host, const char *hostname) {
    if (rpktl > 0) {
        QC_TRACE(3, ("handle_pkt: %d bytes from %s %s\n", rpktl, socktoa(host), hostname));
        struct timeval tv_dst;
        gettimeofday_cached(base, &tv_dst);
        const char *pretend = getenv("QUICKCLOCK_PRETEND_TIME");
        if (pretend != nullptr) {
            long long pretend_time = 0;
            // Only the seconds are replaced; the microseconds remain those of the real time.
            // Whenever the variable is set, even to something unusable, the function returns
            // before touching the clock.
            if (sscanf(pretend, "%lld", &pretend_time) == 1 && pretend_time != 0)
                tv_dst.tv_sec = static_cast<time_t>(pretend_time);
        }
        double offset, precision, synch_distance;
        offset_calculation(rpkt, rpktl, &tv_dst, &offset, &precision, &synch_distance);
        time_derived = TRUE;

        int digits = precision_digits(precision);
        char *ts_str = tv_to_str(&tv_dst);
        int stratum = rpkt[1] == 0 ? STRATUM_UNSPEC : rpkt[1];

        char disptxt[DIST_TEXT] = "";
        if (synch_distance > 0.) {
            // snprintf returns the length the full text needs without its NUL, so a count of
            // DIST_TEXT or more means it was cut; an error text then replaces it.
            int cnt = snprintf(disptxt, sizeof(disptxt), " +/- %f", synch_distance);
            if (cnt >= DIST_TEXT)
                snprintf(disptxt, sizeof(disptxt), "ERROR %d >= %d", cnt, DIST_TEXT);
        }
        msyslog(LOG_INFO, "%s %+.*f%s %s s%d%s", ts_str, digits, offset, disptxt,
                hostnameaddr(hostname, host), stratum, time_adjusted ? " [excess]" : "");
        free(ts_str);

        if (pretend != nullptr)
            return 0;
        if (!time_adjusted && (ENABLED_OPT(STEP) || ENABLED_OPT(SLEW)))
            return set_time(offset);
        return 0;
    }
    switch (rpktl) {
    case -4: {
        const char *ref = reinterpret_cast<const char *>(rpkt + 12);
        char code[5];
        memcpy(code, ref, 4);
        code[4] = '\0';
        // Stored under the socktoa text, which check_kod searches for before an address is queued.
        add_entry(socktoa(host), code);
        msyslog(LOG_WARNING, "KOD code %c%c%c%c from %s %s", ref[0], ref[1], ref[2], ref[3],
                socktoa(host), hostname);
        return 1;
    }
    case -1:
        return -1;
    default:  // -2 unusable, -3 not authentic, -5 rate
        return 1;
    }
}
