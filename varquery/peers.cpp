// The peers billboards (see peers.h).
#include "peers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "assoc_cache.h"
#include "interp.h"
#include "logging.h"
#include "numtoa.h"
#include "ophandlers.h"
#include "socktoa.h"
#include "systime.h"
#include "transport.h"
#include "values.h"
#include "varquery.h"

// Queries a server's associations and prints them as a table, one row per association. The command
// handlers pick a layout, a filter and an address family and end in billboard, which loads the
// association list, widens the server column, prints the heading and calls dogetpeers for the rows
// that pass the filter. dogetpeers fetches one association's variables and hands them to
// doprintpeers, which parses the whole reply before it formats anything. A 0 handed back ends the
// table, a 1 lets it go on. The width held here must be raised before rows are printed, because
// heading and rows both pad with it.
int maxhostlen = 0;

void reset_peers(void) { maxhostlen = 0; }

// Tally characters by selection code, and by its low two bits for version 1.
static const char flash3[] = " x.-+#*o";
static const char flash2[] = " .+*    ";

long when(const l_fp *now, const l_fp *rec, const l_fp *reftime)
{
    const l_fp *ts;
    if (!L_ISZERO(rec))
        ts = rec;
    else if (!L_ISZERO(reftime))
        ts = reftime;
    else
        return 0;
    // The unsigned difference wraps modulo 2^32, so it stays right when the seconds counter rolls
    // over between the two stamps: now 5 and ts 4294967290 give 11. The signed cast turns a stamp
    // later than now into a negative number, which prettyinterval shows as "-".
    return static_cast<long>(static_cast<int32_t>(now->l_ui - ts->l_ui));
}

char *prettyinterval(char *buf, size_t size, long diff)
{
    if (diff <= 0) {
        std::snprintf(buf, size, "-");
        return buf;
    }
    // Each unit is kept well past its natural limit so that precision is lost late: seconds to
    // 2048, minutes to 300, hours to 96. The steps build on each other, since diff is converted in
    // place.
    if (diff <= 2048) {
        std::snprintf(buf, size, "%ld", diff);
        return buf;
    }
    // Adding 29 before dividing rounds to the nearest minute, with an exact half going down: 2070
    // gives 2099 / 60 = 34, and 2071 gives 2100 / 60 = 35.
    diff = (diff + 29) / 60;
    if (diff <= 300) {
        std::snprintf(buf, size, "%ldm", diff);
        return buf;
    }
    diff = (diff + 29) / 60;
    if (diff <= 96) {
        std::snprintf(buf, size, "%ldh", diff);
        return buf;
    }
    // Adding 11 rounds to the nearest day, again with the half going down: 97 hours give 108 / 24
    // = 4, so "4d".
    diff = (diff + 11) / 24;
    std::snprintf(buf, size, "%ldd", diff);
    return buf;
}

char decodeaddrtype(const sockaddr_u *sock)
{
    if (IS_IPV4(sock)) {
        const u_int32 a = SRCADR(sock);
        if ((a & 0xf0000000u) == 0xe0000000u)
            return 'm';
        if ((a & 0xff) == 0xff)
            return 'b';
        if (a == 0x7f000001u)
            return 'l';
        if (a <= 0x1fu)
            return '-';
        return 'u';
    }
    // IPv6 has no broadcast addresses, so multicast is the one special case here. A socket address
    // of neither family ends at '-'.
    if (IS_IPV6(sock))
        return IS_MCAST(sock) ? 'm' : 'u';
    return '-';
}

static bool is_refclock(const sockaddr_u *a)
{
    // Matches 127.127.x.x, the range NTP uses to name reference clocks instead of network hosts.
    return IS_IPV4(a) && (SRCADR(a) & 0xffff0000u) == 0x7f7f0000u;
}

// An address item: decoded, or "malformed" on the error stream.
static bool address_item(const char *name, const char *value, sockaddr_u *addr)
{
    if (value != nullptr && decodenetnum(value, addr))
        return true;
    std::fprintf(interp_stderr, "malformed %s=%s\n", name, value != nullptr ? value : "");
    return false;
}

int doprintpeers(int layout, associd_t associd, int rstatus, size_t datalen, const char *data,
                 FILE *fp, int af)
{
    (void)associd;
    // Variables missing from the reply keep these starting values, so a partial reply still gives
    // a complete row.
    long hmode = 0, hpoll = 0, ppoll = 0;
    unsigned long srcport = 0, stratum = 0, reach = 0;
    sockaddr_u srcadr, dstadr;
    ZERO_SOCK(&srcadr);
    ZERO_SOCK(&dstadr);
    bool have_dstadr = false, have_jitter = false;
    std::string refid_text = "0.0.0.0";  // or the local address
    std::string srchost;                 // the remote name when given
    char type = '?';
    l_fp estdelay{}, estoffset{}, estjitter{}, estdisp{}, rec{}, reftime{};
    l_fp now;
    get_systime(&now);

    char *name;
    char *value;
    while (nextvar(&datalen, &data, &name, &value)) {
        // Numbers and times are mostly decoded into these temporaries and copied on success, so an
        // item that fails to decode leaves the previous value in place.
        l_fp lfp;
        long ival;
        unsigned long uval;
        if (std::strcmp(name, "srcadr") == 0 || std::strcmp(name, "peeradr") == 0) {
            address_item(name, value, &srcadr);
        } else if (std::strcmp(name, "srchost") == 0) {
            if (layout == peervarlist && value != nullptr) {
                // Drops the first and last character, the places of the quotes around the name.
                // The minimum of 3 leaves at least one character; outside 3 to 255 srchost stays
                // as it was, and while it is empty the row shows the peer's address.
                const size_t len = std::strlen(value);
                if (len >= 3 && len <= 255)
                    srchost.assign(value + 1, len - 2);
            }
        } else if (std::strcmp(name, "dstadr") == 0) {
            if (address_item(name, value, &dstadr)) {
                have_dstadr = true;
                // A provisional letter from the local address. The hmode switch after the loop may
                // replace it; it has to wait until then because items can arrive in any order and
                // some modes also need srcadr.
                type = decodeaddrtype(&dstadr);
                if (layout == opeervarlist)
                    refid_text = trunc_left(socktoa(&dstadr), 15);
            }
        } else if (std::strcmp(name, "hmode") == 0) {
            if (value != nullptr && decodeint(value, &ival))
                hmode = ival;
        } else if (std::strcmp(name, "refid") == 0) {
            if (layout != peervarlist)
                continue;
            const size_t len = value != nullptr ? std::strlen(value) : 0;
            sockaddr_u refadr;
            // A value of up to four characters is taken as a clock or kiss code, since a dotted
            // IPv4 address needs at least seven. Longer values must decode as an address, or the
            // column is left blank.
            if (len == 0) {
                refid_text.clear();
            } else if (len <= 4) {
                // Starting from zero pads codes shorter than four characters: "GPS" fills three
                // bytes and leaves the fourth 0. memcpy keeps the characters in the order they
                // were received.
                u_int32 id = 0;
                std::memcpy(&id, value, len);
                refid_text = refid_str(id, 1);
            } else if (decodenetnum(value, &refadr)) {
                if (SOCK_UNSPEC(&refadr))
                    refid_text = "0.0.0.0";
                else if (is_refclock(&refadr))
                    refid_text = refnumtoa(&refadr);
                else
                    refid_text = socktoa(&refadr);
            } else {
                refid_text.clear();
            }
        } else if (std::strcmp(name, "stratum") == 0) {
            if (value != nullptr && decodeuint(value, &uval))
                stratum = uval;
        } else if (std::strcmp(name, "reach") == 0) {
            if (value != nullptr && decodeuint(value, &uval))
                reach = uval;
        } else if (std::strcmp(name, "hpoll") == 0 || std::strcmp(name, "ppoll") == 0) {
            // One branch serves both names, and the first letter picks the target. A negative
            // exponent is replaced by 3, which stands for 8 seconds.
            if (value != nullptr && decodeint(value, &ival))
                (name[0] == 'h' ? hpoll : ppoll) = ival < 0 ? 3 : ival;
        } else if (std::strcmp(name, "delay") == 0) {
            if (value != nullptr && decodetime(value, &lfp))
                estdelay = lfp;
        } else if (std::strcmp(name, "offset") == 0) {
            if (value != nullptr && decodetime(value, &lfp))
                estoffset = lfp;
        } else if (std::strcmp(name, "jitter") == 0) {
            // Jitter is accepted in the peervarlist layout alone. have_jitter records that it
            // came, so that a real jitter of zero is still shown instead of the dispersion.
            if (layout == peervarlist && value != nullptr && decodetime(value, &lfp)) {
                estjitter = lfp;
                have_jitter = true;
            }
        } else if (std::strcmp(name, "rootdisp") == 0 || std::strcmp(name, "dispersion") == 0) {
            if (value != nullptr && decodetime(value, &lfp))
                estdisp = lfp;
        } else if (std::strcmp(name, "rec") == 0) {
            if (value != nullptr && decodets(value, &lfp))
                rec = lfp;
        } else if (std::strcmp(name, "reftime") == 0) {
            // Decoded in place, so a failure has to clear it; when() then sees a zero stamp and
            // passes over it.
            if (value == nullptr || !decodets(value, &reftime))
                L_CLR(&reftime);
        } else if (std::strcmp(name, "srcport") == 0 || std::strcmp(name, "peerport") == 0) {
            if (value != nullptr && decodeuint(value, &uval))
                srcport = uval;
        }
    }
    (void)srcport;  // read, not shown

    // Runs after the whole reply is read. The modes listed override the letter taken from dstadr;
    // others, such as 4, keep that letter, or '?' when no local address was decoded.
    switch (hmode) {
    case 1:
        type = 's';
        break;
    case 2:
        type = 'S';
        break;
    case 3:
        if (is_refclock(&srcadr))
            type = 'l';
        else if (SOCK_UNSPEC(&srcadr))
            type = 'p';
        else if (IS_MCAST(&srcadr))
            type = 'a';
        else
            type = 'u';
        break;
    case 5:
        type = IS_MCAST(&srcadr) ? 'M' : 'B';
        break;
    case 6:
        type = 'b';
        break;
    default:
        break;
    }

    // The smaller of the two exponents sets the interval, and the clamp keeps the shift defined
    // for a 64-bit long. With hpoll 6 and ppoll 10 the result is 1 << 6 = 64 seconds; exponent 12
    // gives 4096, shown as "68m".
    const long pollexp = std::clamp<long>(std::min(hpoll, ppoll), 0, 62);
    const long poll_sec = 1L << pollexp;
    const unsigned statval = peer_statval(static_cast<unsigned>(rstatus));
    // The masks match the tables: three bits reach the eight entries of flash3, and two bits stay
    // within the first four of flash2.
    const char c = pktversion == 1 ? flash2[statval & 0x3] : flash3[statval & 0x7];

    // Returns 1, not 0, so a peer of another family is passed over without ending the billboard.
    // The test has to follow the parsing, because the family comes from srcadr.
    if (af != 0 && AF(&srcadr) != af)
        return 1;

    // The server column exists just when several hosts are configured, under the same condition as
    // in the heading; both must change together or the columns shift.
    if (numhosts > 1) {
        const size_t width = static_cast<size_t>(maxhostlen);
        if (layout == peervarlist && have_dstadr) {
            std::fprintf(fp, "%-*s ", maxhostlen,
                         nntohost_col(&dstadr, std::min<size_t>(width, 127), 1));
        } else if (currenthostisnum) {
            std::fprintf(fp, "%-*s ", maxhostlen, trunc_left(currenthost, width));
        } else {
            std::fprintf(fp, "%-*s ", maxhostlen, currenthost);
        }
    }
    std::fprintf(fp, "%c%-15.15s ", c, !srchost.empty() ? srchost.c_str() : nntohost(&srcadr));

    char visible[128];
    std::fprintf(fp, "%-15s",
                 atoascii(refid_text.c_str(), refid_text.size(), visible, sizeof(visible)));

    // Two buffers are needed because both pointers must stay valid until fprintf runs; one shared
    // buffer would show the same text in both columns.
    char whenbuf[32], pollbuf[32];
    const long lasttime = when(&now, &rec, &reftime);
    const l_fp &last = have_jitter ? estjitter : estdisp;
    // The reach register is printed in octal, one digit per three polls: the value 255, eight
    // answers in a row, appears as 377.
    std::fprintf(fp, " %2ld %c %4.4s %4.4s  %3lo  %7.7s %8.7s %7.7s\n",
                 static_cast<long>(stratum), type,
                 prettyinterval(whenbuf, sizeof(whenbuf), lasttime),
                 prettyinterval(pollbuf, sizeof(pollbuf), poll_sec), reach,
                 mfptoms(estdelay.l_ui, estdelay.l_uf, 3),
                 mfptoms(estoffset.l_ui, estoffset.l_uf, 3), mfptoms(last.l_ui, last.l_uf, 3));
    return 1;
}

int dogetpeers(int layout, associd_t associd, FILE *fp, int af)
{
    u_short rstatus;
    size_t dsize;
    const char *datap;
    if (doquery(CTL_OP_READVAR, associd, 0, 0, nullptr, &rstatus, &dsize, &datap) != 0)
        return 0;
    // An empty but successful reply counts as a failure here: the 0 returned ends the billboard at
    // this association.
    if (dsize == 0) {
        if (numhosts > 1)
            std::fprintf(interp_stderr, "server=%s ", currenthost);
        std::fprintf(interp_stderr, "***No information returned for association %u\n",
                     static_cast<unsigned>(associd));
        return 0;
    }
    return doprintpeers(layout, associd, rstatus, dsize, datap, fp, af);
}

// Both billboards: the heading, then a line per association.
static void billboard(int layout, int showall, FILE *fp, int af)
{
    // Has to succeed first, as the loop at the end walks the association list by numassoc.
    if (!dogetassoc(fp))
        return;
    for (int i = 0; i < numhosts; i++) {
        sockaddr_u netnum;
        char fullname[256];
        if (getnetnum(chosts[i].name, &netnum, fullname, 0)) {
            // Measures the text that the rows of this layout show: the host's address or name
            // through nntohost, or the full name. A host that fails to resolve adds nothing. As
            // max is taken against the old width, names of 12 and 20 characters give 20, and a
            // later list of shorter names leaves it there.
            const size_t len =
                layout == peervarlist ? std::strlen(nntohost(&netnum)) : std::strlen(fullname);
            maxhostlen = std::max(maxhostlen, static_cast<int>(len));
        }
    }
    if (numhosts > 1)
        std::fprintf(fp, "%-*.*s ", maxhostlen, maxhostlen,
                     layout == peervarlist ? "server (local)" : "server");
    if (layout == peervarlist)
        std::fputs("     remote           refid      st t when poll reach   delay   offset  jitter\n",
                   fp);
    else
        std::fputs("     remote           local      st t when poll reach   delay   offset    disp\n",
                   fp);
    // The inclusive bound draws maxhostlen + 1 characters, covering the column and the blank after
    // it.
    if (numhosts > 1)
        for (int i = 0; i <= maxhostlen; i++)
            std::fputc('=', fp);
    std::fputs("==============================================================================\n",
               fp);

    for (int i = 0; i < numassoc; i++) {
        if (interrupted)
            return;
        const unsigned statval = peer_statval(assoc_cache[i].status);
        // Without showall, an association needs to be configured or reachable to get a row; the
        // others cost no query.
        if (showall || (statval & (PST_CONFIG | PST_REACH))) {
            if (!dogetpeers(layout, assoc_cache[i].assid, fp, af))
                return;
        } else if (debug && layout == peervarlist) {
            std::fprintf(interp_stderr, "eliding [%d]\n", static_cast<int>(assoc_cache[i].assid));
        }
    }
}

void dopeers(int showall, FILE *fp, int af) { billboard(peervarlist, showall, fp, af); }

void doopeers(int showall, FILE *fp, int af) { billboard(opeervarlist, showall, fp, af); }

// The family of an optional "-4"/"-6" argument, 0 without one.
static int family_arg(const parsed_command *pcmd)
{
    if (pcmd->nargs == 0)
        return 0;
    return pcmd->argval[0].ival == 6 ? AF_INET6 : AF_INET;
}

// The l forms pass showall as 1 and so also list associations that are neither configured nor
// reachable.
void peers(parsed_command *pcmd, FILE *fp) { dopeers(0, fp, family_arg(pcmd)); }
void lpeers(parsed_command *pcmd, FILE *fp) { dopeers(1, fp, family_arg(pcmd)); }
void opeers(parsed_command *pcmd, FILE *fp) { doopeers(0, fp, family_arg(pcmd)); }
void lopeers(parsed_command *pcmd, FILE *fp) { doopeers(1, fp, family_arg(pcmd)); }
