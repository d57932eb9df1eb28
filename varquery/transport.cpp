// varquery's mode 6 transport (see transport.h).
#include "transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <netdb.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "assoc_cache.h"
#include "clock_seam.h"
#include "interp.h"
#include "keys.h"
#include "logging.h"
#include "query_host.h"
#include "socktoa.h"
#include "stringbuf.h"

// Sends mode 6 requests to one connected peer and rebuilds the fragmented reply in a shared static
// buffer. A host has to be opened first. A query then takes a new sequence number, builds and
// sends a packet (with a MAC when asked for), and collects fragments until they form one unbroken
// run from offset 0. The sequence number ties the two halves together: the sender writes it and
// the receiver drops packets that carry another. A first try that times out or stays incomplete is
// repeated once. The remaining functions turn result codes and addresses into display text.
int havehost = 0;
int sockfd = -1;
char currenthost[256];
int currenthostisnum = 0;
int ai_fam_default = AF_UNSPEC;
int ai_fam_templ = AF_UNSPEC;
int numhosts = 0;

// Raised before a query is sent and compared with the reply's copy. It is 16 bits wide, like the
// packet field, so it wraps from 65535 to 0.
u_short sequence = 0;
// The reply buffer that getresponse hands out through rdata. The next query writes over it, so a
// caller that needs the text longer must copy it.
char pktdata[DATASIZE];
// The wait for the first fragment of a reply; tvsout is the wait for a further one once some
// fragment has been accepted.
struct timeval tvout = {5, 0};
struct timeval tvsout = {3, 0};
l_fp delay_time;
// Goes into requests only; getresponse accepts replies of versions 1 to 4 whatever is set here.
int pktversion = 2;
int always_auth = 0;
// Zero means that no key is chosen yet, which makes sendrequest ask for one.
keyid_t info_auth_keyid = 0;
int info_auth_keytype = NID_md5;
// Digest octets without the 4 of the key id. It has to agree with info_auth_keytype, or
// sendrequest refuses the MAC that authencrypt produces.
size_t info_auth_hashlen = 16;
int showhostnames = 1;

// Restores the initial values by hand, so a changed initializer above must be changed here too.
// The contents of pktdata and the association count are left alone.
void reset_transport(void)
{
    // Both tests are needed before the close: sockfd starts as -1, and after closehost no socket
    // is held.
    if (havehost && sockfd >= 0)
        close(sockfd);
    havehost = 0;
    sockfd = -1;
    currenthost[0] = '\0';
    currenthostisnum = 0;
    ai_fam_default = ai_fam_templ = AF_UNSPEC;
    numhosts = 0;
    sequence = 0;
    tvout = {5, 0};
    tvsout = {3, 0};
    delay_time.l_ui = 0;
    delay_time.l_uf = 0x051eb852;
    pktversion = 2;
    always_auth = 0;
    info_auth_keyid = 0;
    info_auth_keytype = NID_md5;
    info_auth_hashlen = 16;
    showhostnames = 1;
}

// A debug note on standard output at the given level or above.
[[gnu::format(printf, 2, 3)]] static void note(int level, const char *fmt, ...)
{
    if (debug < level)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(interp_stdout, fmt, ap);
    va_end(ap);
}

static const char *family_name(int fam)
{
    switch (fam) {
    case AF_INET:
        return "AF_INET";
    case AF_INET6:
        return "AF_INET6";
    default:
        return "AF-???";
    }
}

// Replaces the open host by hname. The name is resolved before anything else is touched, so a
// failed lookup returns 0 with the old host still open and usable.
int openhost(const char *hname, int fam)
{
    struct addrinfo *ai = query_resolve_host(hname, fam);
    if (ai == nullptr)
        return 0;

    sockaddr_u addr;
    ZERO_SOCK(&addr);
    // The copy is bounded by both sizes, so an address longer than sockaddr_u cannot run past it.
    std::memcpy(&addr, ai->ai_addr, std::min(static_cast<size_t>(ai->ai_addrlen), sizeof(addr)));
    // currenthost is overwritten before the old socket is closed, so the old name is kept for the
    // closing note.
    char oldhost[sizeof(currenthost)];
    std::memcpy(oldhost, currenthost, sizeof(oldhost));
    // A canonical name from the resolver marks the host as named; without one the numeric address
    // serves as the name, and currenthostisnum records that.
    if (ai->ai_canonname != nullptr) {
        std::snprintf(currenthost, sizeof(currenthost), "%s", ai->ai_canonname);
        currenthostisnum = 0;
    } else {
        std::snprintf(currenthost, sizeof(currenthost), "%s", socktoa(&addr));
        currenthostisnum = 1;
    }
    note(3, "Opening host %s (%s)\n", currenthost, family_name(ai->ai_family));

    if (havehost) {
        note(3, "Closing old host %s\n", oldhost);
        close(sockfd);
        havehost = 0;
    }
    sockfd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sockfd == -1)
        error("socket");
    // Connecting fixes the peer, which is why sendpkt and getresponse can use send and recv
    // without an address.
    if (connect(sockfd, ai->ai_addr, ai->ai_addrlen) == -1)
        error("connect");
    freeaddrinfo(ai);
    havehost = 1;
    // Associations counted so far belong to the previous host and must not be taken for this
    // one's.
    numassoc = 0;
    return 1;
}

// Leaves currenthost filled in, so havehost and not the name tells whether a host is open. A
// second call does nothing.
void closehost(void)
{
    if (havehost) {
        close(sockfd);
        sockfd = -1;
        havehost = 0;
    }
}

// Null when no host is open, even though currenthost may still hold the last name.
const char *current_host(void) { return havehost ? currenthost : nullptr; }

// Writes rows of 16 octets, hex first and then text. Zero length prints nothing.
void dump_hex_printable(const void *data, size_t len)
{
    const u_char *cdata = static_cast<const u_char *>(data);
    while (len > 0) {
        size_t n = std::min<size_t>(len, 16);
        for (size_t i = 0; i < n; i++)
            std::fprintf(interp_stdout, "%02x ", cdata[i]);
        // A short last row gets three blanks per absent octet, the width of one hex entry, so that
        // its text lines up with the rows above.
        for (size_t i = n; i < 16; i++)
            std::fputs("   ", interp_stdout);
        // Octets outside 0x20 to 0x7e become dots, which keeps control characters off the
        // terminal.
        for (size_t i = 0; i < n; i++)
            std::fputc(cdata[i] >= 0x20 && cdata[i] < 0x7f ? cdata[i] : '.', interp_stdout);
        std::fputc('\n', interp_stdout);
        cdata += n;
        len -= n;
    }
}

// Returns 0 once the packet is handed to the socket, or -1 after a warning. The dump for debug
// level 4 comes after the send, so a failed send shows none.
int sendpkt(const void *xdata, size_t xdatalen)
{
    note(3, "Sending %lu octets\n", static_cast<unsigned long>(xdatalen));
    if (send(sockfd, xdata, xdatalen, 0) == -1) {
        warning("write to %s failed", currenthost);
        return -1;
    }
    if (debug >= 4) {
        std::fputs("Request packet:\n", interp_stdout);
        dump_hex_printable(xdata, xdatalen);
    }
    return 0;
}

// Packet fields are big-endian: 0x0102 is stored as 01 02. Higher bits of v are dropped.
static void put16(u_char *p, unsigned v)
{
    p[0] = static_cast<u_char>(v >> 8);
    p[1] = static_cast<u_char>(v);
}

static unsigned get16(const u_char *p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

static u_int32 get32(const u_char *p)
{
    return (static_cast<u_int32>(p[0]) << 24) | (static_cast<u_int32>(p[1]) << 16) |
           (static_cast<u_int32>(p[2]) << 8) | p[3];
}

// Builds the packet in a zeroed local buffer and sends it with the current sequence, which
// doqueryex must have set. Returns 0 when sent, 1 when no request could be built, and -1 when the
// send failed.
int sendrequest(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata)
{
    if (qsize > CTL_MAX_DATA_LEN) {
        std::fprintf(interp_stderr, "***Internal error!  qsize (%zu) too large\n", qsize);
        return 1;
    }
    // header, data padded to 8, key id and the longest digest
    u_char qpkt[CTL_HEADER_LEN + CTL_MAX_DATA_LEN + 8 + 4 + EVP_MAX_MD_SIZE] = {};
    // Three bits of version above three bits of mode: version 2 gives (2 << 3) | 6 = 0x16.
    qpkt[0] = static_cast<u_char>(((pktversion & 7) << 3) | 6);
    // The mask keeps the response, error and more bits clear, which marks the packet as a request.
    qpkt[1] = static_cast<u_char>(opcode & 0x1f);
    put16(qpkt + 2, sequence);
    put16(qpkt + 4, 0);
    put16(qpkt + 6, associd);
    put16(qpkt + 8, 0);
    // The count field holds the data length without padding, so the receiver can tell the data
    // from the zeros that follow.
    put16(qpkt + 10, static_cast<unsigned>(qsize));
    if (qsize > 0)
        std::memcpy(qpkt + CTL_HEADER_LEN, qdata, qsize);
    // Rounds up to a multiple of 4: 5 octets of data make 12 + 5 = 17, sent as 20. The padding is
    // already zero from the initializer.
    size_t pktsize = (CTL_HEADER_LEN + qsize + 3) & ~static_cast<size_t>(3);

    if (!auth && !always_auth)
        return sendpkt(qpkt, pktsize);

    // The MAC starts on a multiple of 8, so an authenticated packet of 20 octets grows to 24
    // before the digest is computed.
    pktsize = (pktsize + 7) & ~static_cast<size_t>(7);
    if (info_auth_keyid == 0) {
        unsigned long id = getkeyid("Keyid: ");
        if (interrupted)
            return 1;
        if (id == 0 || id > NTP_MAXKEY) {
            std::fputs("Invalid key identifier\n", interp_stderr);
            return 1;
        }
        // Stored before the password is asked for, so after a failed password the next request
        // asks for the password alone.
        info_auth_keyid = static_cast<keyid_t>(id);
    }
    // A key not yet trusted needs its password. authtrust below marks it, so later requests with
    // the same key go straight to the MAC.
    if (!authistrusted(info_auth_keyid)) {
        char *pass = getpass_keytype(info_auth_keytype);
        if (interrupted || pass[0] == '\0') {
            if (!interrupted)
                std::fputs("Invalid password\n", interp_stderr);
            // The typed password is overwritten on this path as well as after authusekey, so the
            // text does not stay in the buffer.
            std::memset(pass, 0, std::strlen(pass));
            return 1;
        }
        authusekey(info_auth_keyid, info_auth_keytype, reinterpret_cast<u_char *>(pass));
        authtrust(info_auth_keyid, 1);
        std::memset(pass, 0, std::strlen(pass));
    }
    // authencrypt appends the MAC behind the first pktsize octets and returns its length, 0 when
    // it has none to give. The buffer reserves room for the key id and the longest digest.
    size_t maclen = authencrypt(info_auth_keyid, qpkt, pktsize);
    if (maclen == 0) {
        std::fputs("Key not found\n", interp_stderr);
        return 1;
    }
    // The MAC is the 4 octet key id plus the digest: with a 16 octet digest, 20 is expected.
    // Another length means that key type and digest length disagree, and nothing is sent.
    if (maclen != info_auth_hashlen + 4) {
        std::fprintf(interp_stderr, "%d octet MAC, %lu expected with %lu octet digest\n",
                     static_cast<int>(maclen), static_cast<unsigned long>(info_auth_hashlen + 4),
                     static_cast<unsigned long>(info_auth_hashlen));
        return 1;
    }
    return sendpkt(qpkt, pktsize + maclen);
}

// The monotonic clock keeps the deadlines in getresponse independent of changes to the system
// time.
static long long monotonic_ms(void)
{
    struct timespec ts {};
    seam_clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Turns a setting into poll's argument: {5, 0} gives 5000. The lower clamp matters because poll
// takes a negative value as an endless wait; the upper one keeps the result within int.
static int poll_ms(const struct timeval &tv)
{
    long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    return static_cast<int>(std::clamp<long long>(ms, 0, 0x7fffffff));
}

// Collects fragments until the reply is whole. Packets that do not belong to the query or do not
// fit are dropped with continue, and the loop waits again; errors return at once. timeo decides
// whether timeouts are reported on the error stream. rsize stays 0 unless the result is 0, and
// rstatus is set from the final fragment.
int getresponse(int opcode, associd_t associd, u_short *rstatus, size_t *rsize,
                const char **rdata, int timeo)
{
    u_short offsets[MAXFRAGS];
    u_short counts[MAXFRAGS];
    int numfrags = 0;
    int seenlastfrag = 0;

    *rsize = 0;
    if (rstatus != nullptr)
        *rstatus = 0;
    *rdata = pktdata;

    for (;;) {
        struct pollfd pfd = {sockfd, POLLIN, 0};
        // The limit applies to one wait and not to the whole reply: tvout while nothing has been
        // accepted, then tvsout.
        const int wait_ms = poll_ms(numfrags == 0 ? tvout : tvsout);
        const long long deadline = monotonic_ms() + wait_ms;
        int n = poll(&pfd, 1, wait_ms);
        // a signal that is no interrupt of the command (the MRU retrieval's
        // own SIGINT hook) leaves the wait going for the rest of its time
        while (n == -1 && errno == EINTR && !interrupted)
            n = poll(&pfd, 1, static_cast<int>(std::max(0LL, deadline - monotonic_ms())));
        if (n == -1) {
            if (errno == EINTR && interrupted)
                return -1;
            warning("select fails");
            return -1;
        }
        if (n == 0) {
            if (numfrags == 0) {
                if (timeo)
                    std::fprintf(interp_stderr, "%s: timed out, nothing received\n", currenthost);
                return ERR_TIMEOUT;
            }
            if (timeo)
                std::fprintf(interp_stderr, "%s: timed out with incomplete data\n", currenthost);
            if (debug) {
                std::fputs("ERR_INCOMPLETE: Received fragments:\n", interp_stdout);
                for (int f = 0; f < numfrags; f++)
                    std::fprintf(interp_stdout, "%2u: %5d %5d\t%3d octets\n",
                                 static_cast<unsigned>(f), offsets[f], offsets[f] + counts[f],
                                 counts[f]);
                std::fprintf(interp_stdout, "last fragment %sreceived\n",
                             seenlastfrag ? "" : "not ");
            }
            // Some fragments came but not all. doqueryex treats this differently from plain
            // silence when it retries.
            return ERR_INCOMPLETE;
        }

        // zero beyond the datagram: the authentication note may show words past its end
        u_char pkt[RESP_READ_LEN + 12] = {};
        ssize_t got = recv(sockfd, pkt, RESP_READ_LEN, 0);
        if (got == -1) {
            if (errno == EINTR && interrupted)
                return -1;
            warning("read");
            return -1;
        }
        const long len = static_cast<long>(got);
        if (debug >= 4) {
            std::fputs("Response packet:\n", interp_stdout);
            dump_hex_printable(pkt, static_cast<size_t>(len));
        }

        // The header fields below are read without further length checks, so at least 12 octets
        // must be present.
        if (len < static_cast<long>(CTL_HEADER_LEN)) {
            note(1, "Short (%d byte) packet received\n", static_cast<int>(len));
            continue;
        }
        const int vn = (pkt[0] >> 3) & 7;
        const int mode = pkt[0] & 7;
        const int r_m_e_op = pkt[1];
        const unsigned seq = get16(pkt + 2);
        const unsigned status = get16(pkt + 4);
        const unsigned rassoc = get16(pkt + 6);
        const unsigned offset = get16(pkt + 8);
        const unsigned count = get16(pkt + 10);
        // In the second octet 0x80 marks a response, 0x40 an error and 0x20 that more fragments
        // follow; the low five bits are the opcode.
        const bool more = (r_m_e_op & 0x20) != 0;

        if (vn < 1 || vn > 4) {
            note(1, "Packet received with version %d\n", vn);
            continue;
        }
        if (mode != 6) {
            note(1, "Packet received with mode %d\n", mode);
            continue;
        }
        if (!(r_m_e_op & 0x80)) {
            note(1, "Received request packet, wanted response\n");
            continue;
        }
        // Drops late replies to earlier queries. This and the opcode check come before the error
        // bit is looked at, so an error meant for another query cannot end this one.
        if (seq != sequence) {
            note(1, "Received sequnce number %d, wanted %d\n", static_cast<int>(seq),
                 static_cast<int>(sequence));
            continue;
        }
        if ((r_m_e_op & 0x1f) != opcode) {
            note(1, "Received opcode %d, wanted %d (sequence number okay)\n", r_m_e_op & 0x1f,
                 opcode);
            continue;
        }
        // The high octet of the status is the error code: status 0x0400 returns 4, an unknown
        // association. Code 0 becomes CERR_UNSPEC, since 0 would read as success.
        if (r_m_e_op & 0x40) {
            int errcode = static_cast<int>((status >> 8) & 0xff);
            if (more)
                note(1, "Error code %d received on not-final packet\n", errcode);
            return errcode == 0 ? CERR_UNSPEC : errcode;
        }
        if (rassoc != associd)
            note(1, "Association ID %d doesn't match expected %d\n", static_cast<int>(rassoc),
                 static_cast<int>(associd));
        if (len & 3) {
            note(1, "Response packet not padded, size = %d\n", static_cast<int>(len));
            continue;
        }
        // Header plus data rounded up to 4: a count of 5 needs 20 octets. A shorter packet ends
        // the query as incomplete, which allows the retry.
        const long shouldbesize = static_cast<long>((CTL_HEADER_LEN + count + 3) & ~3u);
        if (len < shouldbesize) {
            std::fprintf(interp_stdout, "Response packet claims %u octets payload, above %ld received\n",
                         count, len - static_cast<long>(CTL_HEADER_LEN));
            return ERR_INCOMPLETE;
        }
        // Octets beyond the padded data may be a MAC, which starts at the next multiple of 8: data
        // ending at 20 in a packet of 44 leaves 44 - 24 = 20. This block serves the debug output.
        if (debug >= 3 && shouldbesize < len) {
            const long dlen = (shouldbesize + 7) & ~7L;
            const long maclen = len - dlen;
            if (maclen >= 4) {
                std::fprintf(interp_stdout,
                             "Packet shows signs of authentication (total %d, data %d, mac %d)\n",
                             static_cast<int>(len), static_cast<int>(dlen), static_cast<int>(maclen));
                // The six words reach from 12 octets before the MAC to 12 after its start. dlen is
                // at least 16, and at most 512 because maclen is at least 4, so the reads end by
                // octet 524 of the 528 in pkt.
                const u_char *lpkt = pkt + dlen;
                std::fprintf(interp_stdout, "%08lx %08lx %08lx %08lx %08lx %08lx\n",
                             static_cast<unsigned long>(get32(lpkt - 12)),
                             static_cast<unsigned long>(get32(lpkt - 8)),
                             static_cast<unsigned long>(get32(lpkt - 4)),
                             static_cast<unsigned long>(get32(lpkt)),
                             static_cast<unsigned long>(get32(lpkt + 4)),
                             static_cast<unsigned long>(get32(lpkt + 8)));
                const keyid_t key = get32(lpkt);
                std::fprintf(interp_stdout, "Authenticated with keyid %lu\n",
                             static_cast<unsigned long>(key));
                if (key != 0 && key != info_auth_keyid) {
                    std::fputs("We don't know that key\n", interp_stdout);
                } else if (authdecrypt(key, pkt, static_cast<size_t>(dlen),
                                       static_cast<size_t>(maclen))) {
                    std::fputs("Auth okay!\n", interp_stdout);
                } else {
                    std::fputs("Auth failed!\n", interp_stdout);
                }
            }
        }
        note(2, "Got packet, size = %d\n", static_cast<int>(len));
        if (static_cast<long>(count) > len - static_cast<long>(CTL_HEADER_LEN)) {
            note(1, "Received count of %u octets, data in packet is %ld\n", count,
                 len - static_cast<long>(CTL_HEADER_LEN));
            continue;
        }
        // An empty fragment adds nothing, so it makes sense only as the end of a reply.
        if (count == 0 && more) {
            note(1, "Received count of 0 in non-final fragment\n");
            continue;
        }
        // Guards the copy into pktdata and keeps the ends within u_short. A reply may fill the
        // buffer exactly, leaving no room for a closing zero, so callers must go by rsize.
        if (offset + count > DATASIZE) {
            note(1, "Offset %u, count %u, too big for buffer\n", offset, count);
            return ERR_TOOMUCH;
        }
        if (seenlastfrag && !more) {
            note(1, "Received second last fragment packet\n");
            continue;
        }
        note(2, "Packet okay\n");
        // Keeps the insertion below inside offsets and counts, which hold MAXFRAGS entries.
        if (numfrags >= MAXFRAGS) {
            note(2, "Number of fragments exceeds maximum %d\n", MAXFRAGS - 1);
            return ERR_TOOMUCH;
        }

        // offsets and counts stay sorted by offset without overlaps. f is the place for the new
        // fragment: with 0+468 and 936+100 held, one at 468 gets f = 1.
        int f = 0;
        while (f < numfrags && offsets[f] < offset)
            f++;
        if (f < numfrags && offset == offsets[f]) {
            note(1, "duplicate %u octets at %u ignored, prior %u at %u\n", count, offset,
                 static_cast<unsigned>(counts[f]), static_cast<unsigned>(offsets[f]));
            continue;
        }
        // Since the list is sorted and free of overlaps, the two neighbours are the only ones to
        // compare. Ending exactly where the next begins is allowed: 468 + 468 = 936 fits before a
        // fragment at 936.
        if (f > 0 && static_cast<unsigned>(offsets[f - 1]) + counts[f - 1] > offset) {
            note(1, "received frag at %u overlaps with %u octet frag at %u\n", offset,
                 static_cast<unsigned>(counts[f - 1]), static_cast<unsigned>(offsets[f - 1]));
            continue;
        }
        if (f < numfrags && offset + count > offsets[f]) {
            note(1, "received %u octet frag at %u overlaps with frag at %u\n", count, offset,
                 static_cast<unsigned>(offsets[f]));
            continue;
        }
        // Shifts from the end downwards so that no entry is overwritten before it has been moved.
        for (int k = numfrags; k > f; k--) {
            offsets[k] = offsets[k - 1];
            counts[k] = counts[k - 1];
        }
        offsets[f] = static_cast<u_short>(offset);
        counts[f] = static_cast<u_short>(count);
        numfrags++;
        if (!more) {
            seenlastfrag = 1;
            if (rstatus != nullptr)
                *rstatus = static_cast<u_short>(status);
        }
        // Copied after all the checks, so a dropped packet cannot damage data already accepted.
        std::memcpy(pktdata + offset, pkt + CTL_HEADER_LEN, count);

        // Fragments may arrive in any order, so completeness is tested after each accepted one:
        // the final fragment is in, the first starts at 0, and each begins where the one before
        // ends. With a hole, k stops short of numfrags and the wait goes on.
        if (seenlastfrag && offsets[0] == 0) {
            int k = 1;
            while (k < numfrags && offsets[k - 1] + counts[k - 1] == offsets[k])
                k++;
            if (k == numfrags) {
                *rsize = static_cast<size_t>(offsets[numfrags - 1]) + counts[numfrags - 1];
                note(1, "%lu packets reassembled into response\n",
                     static_cast<unsigned long>(numfrags));
                return 0;
            }
        }
    }
}

// Runs one query with at most one repeat. Positive results from getresponse are reported through
// show_error_msg unless quiet is set; negative ones are passed on without that text.
int doqueryex(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata,
              u_short *rstatus, size_t *rsize, const char **rdata, int quiet)
{
    if (!havehost) {
        std::fputs("***No host open, use `host' command\n", interp_stderr);
        return -1;
    }
    int done = 0;
    sequence++;
    for (;;) {
        int res = sendrequest(opcode, associd, auth, qsize, qdata);
        // Returned without show_error_msg: sendrequest's 1 is a local failure it has handled
        // itself, and the text for code 1 would blame the server.
        if (res != 0)
            return res;
        // done doubles as the timeo flag, so the first timeout stays silent and the second is
        // reported.
        res = getresponse(opcode, associd, rstatus, rsize, rdata, done);
        if (res > 0) {
            // After a timeout the repeat keeps its sequence number, so a slow answer to the first
            // try still counts. After an incomplete reply it takes a new one, because getresponse
            // starts over with an empty fragment list.
            if (!done && (res == ERR_INCOMPLETE || res == ERR_TIMEOUT) && !interrupted) {
                if (res == ERR_INCOMPLETE)
                    sequence++;  // late fragments of the first try are dropped
                done = 1;
                continue;
            }
            if (!quiet)
                show_error_msg(res, associd);
        }
        return res;
    }
}

int doquery(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata,
            u_short *rstatus, size_t *rsize, const char **rdata)
{
    return doqueryex(opcode, associd, auth, qsize, qdata, rstatus, rsize, rdata, 0);
}

// Takes the positive result codes; 1 to 6 come from the server's status, and those without a text
// of their own print as a number. The server is named only when several hosts are in use.
void show_error_msg(int m6resp, associd_t associd)
{
    FILE *err = interp_stderr;
    if (numhosts > 1)
        std::fprintf(err, "server=%s ", currenthost);
    switch (m6resp) {
    case 1:
        std::fputs("***Server disallowed request (authentication?)\n", err);
        break;
    case 2:
        std::fputs("***Server reports a bad format request packet\n", err);
        break;
    case 3:
        std::fputs("***Server reports a bad opcode in request\n", err);
        break;
    case 4:
        std::fprintf(err, "***Association ID %d unknown to server\n", static_cast<int>(associd));
        break;
    case 5:
        std::fputs("***A request variable unknown to the server\n", err);
        break;
    case 6:
        std::fputs("***Server indicates a request variable was bad\n", err);
        break;
    case CERR_UNSPEC:
        std::fputs("***Server returned an unspecified error\n", err);
        break;
    case ERR_INCOMPLETE:
        std::fputs("***Response from server was incomplete\n", err);
        break;
    case ERR_TIMEOUT:
        std::fputs("***Request timed out\n", err);
        break;
    case ERR_TOOMUCH:
        std::fputs("***Buffer size exceeded for returned data\n", err);
        break;
    default:
        std::fprintf(err, "***Server returns unknown error code %d\n", m6resp);
        break;
    }
}

int getnetnum(const char *hname, sockaddr_u *num, char *fullhost, int af)
{
    return query_lookup_address(hname, num, fullhost, af);
}

// True for IPv4 addresses whose first two octets are both 127. The family is tested first because
// SRCADR reads the IPv4 part.
static bool is_refclock_addr(const sockaddr_u *a)
{
    return IS_IPV4(a) && (SRCADR(a) & 0xffff0000u) == 0x7f7f0000u;
}

// Keeps the first width characters: "abcdef" at 4 gives "abcd". A text that fits, or a width of 0
// or too large for the library buffer, returns src itself, so the result may share the caller's
// storage.
const char *trunc_right(const char *src, size_t width)
{
    if (std::strlen(src) > width && width > 0 && width < LIB_BUFLENGTH - 1) {
        char *out = lib_getbuf();
        std::memcpy(out, src, width);
        out[width] = '\0';
        return out;
    }
    return src;
}

// Keeps the end of the text behind a "_" mark: "abcdef" at 4 gives "_def". The width must exceed 1
// to leave room for something besides the mark; otherwise src comes back unchanged.
const char *trunc_left(const char *src, size_t width)
{
    const size_t len = std::strlen(src);
    if (len > width && width > 1 && width < LIB_BUFLENGTH - 1) {
        char *out = lib_getbuf();
        out[0] = '_';
        std::memcpy(out + 1, src + len - (width - 1), width - 1);
        out[width] = '\0';
        return out;
    }
    return src;
}

// Numeric addresses can be cut on the left, which preserves the low-order part that tells
// neighbours apart; names are cut on the right. Clock addresses are recognised before the host
// name lookup, so they skip it.
const char *nntohost_col(const sockaddr_u *addr, size_t width, int preserve_lowaddrbits)
{
    if (!showhostnames || SOCK_UNSPEC(addr)) {
        if (preserve_lowaddrbits)
            return trunc_left(socktoa(addr), width);
        return trunc_right(socktoa(addr), width);
    }
    if (is_refclock_addr(addr))
        return trunc_right(refnumtoa(addr), width);
    return trunc_right(socktohost(addr), width);
}

const char *nntohost(const sockaddr_u *netnum) { return nntohost_col(netnum, 127, 0); }

// Adds the port in both forms: sockporttoa does so for numeric output, while names get ":port"
// appended in a library buffer that cuts off overlong text.
const char *nntohostp(const sockaddr_u *netnum)
{
    if (!showhostnames || SOCK_UNSPEC(netnum))
        return sockporttoa(netnum);
    const char *name = is_refclock_addr(netnum) ? refnumtoa(netnum) : socktohost(netnum);
    char *out = lib_getbuf();
    std::snprintf(out, LIB_BUFLENGTH, "%s:%u", name, static_cast<unsigned>(SRCPORT(netnum)));
    return out;
}
