// privctl's mode 7 transport (see transport.h).
#include "transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alloc.h"
#include "interp.h"
#include "keys.h"
#include "logging.h"
#include "query_host.h"
#include "socktoa.h"
#include "systime.h"

// havehost and sockfd change together: while havehost is set, sockfd is the connected socket that
// sendpkt and getresponse use. currenthost keeps its text after a close, so current_host tests
// havehost before handing it out.
int havehost = 0;
int sockfd = -1;
char currenthost[256];
// Kept in network byte order, as copied from the socket address.
u_short s_port = 0;
// doquery steps this down from REQ_LEN_NOMAC to REQ_LEN_OLD and then REQ_LEN_OLDEST when a server
// reports format errors. openhost and reset_transport set it back.
size_t req_pkt_size = REQ_LEN_NOMAC;
int impl_ver = IMPL_XNTPD;
int ai_fam_default = AF_UNSPEC;
int ai_fam_templ = AF_UNSPEC;
int numhosts = 0;

// tvout limits the wait for the first packet of a reply; tvsout limits the wait for each packet
// after it.
struct timeval tvout = {5, 0};
struct timeval tvsout = {2, 0};
l_fp delay_time;
// Zero means that no key id is set. have_request_key then asks for one, unless keyid_entered is
// set, in which case sendrequest sends the request without authentication.
keyid_t info_auth_keyid = 0;
int keyid_entered = 0;
// The key type and the digest length belong together: sendrequest refuses to send when the MAC is
// not info_auth_hashlen plus 4 octets long. MD5 has a 16-octet digest.
int info_auth_keytype = NID_md5;
size_t info_auth_hashlen = 16;
int showhostnames = 1;

// Holds the items of the latest reply, and the pointers that queries return lead into it. It is
// owned here, allocated by reset_transport and enlarged by growpktdata.
char *pktdata = nullptr;
size_t pktdatasize = 0;

// Puts the shared state back to its starting values. It also does what the initialisers above do
// not: it gives delay_time its non-zero value and allocates the reply buffer.
void reset_transport(void)
{
    // The socket is closed before sockfd is overwritten, since the descriptor would be lost
    // otherwise.
    if (havehost && sockfd >= 0)
        close(sockfd);
    havehost = 0;
    sockfd = -1;
    currenthost[0] = '\0';
    s_port = 0;
    req_pkt_size = REQ_LEN_NOMAC;
    impl_ver = IMPL_XNTPD;
    ai_fam_default = ai_fam_templ = AF_UNSPEC;
    numhosts = 0;
    tvout = {5, 0};
    tvsout = {2, 0};
    delay_time.l_ui = 0;
    // The fraction counts units of 2 to the power -32 seconds, so 0x051eb852, or 85899346, is
    // about 0.02 s.
    delay_time.l_uf = 0x051eb852;
    info_auth_keyid = 0;
    keyid_entered = 0;
    info_auth_keytype = NID_md5;
    info_auth_hashlen = 16;
    showhostnames = 1;
    // Freeing the buffer ends the life of result pointers from earlier queries.
    std::free(pktdata);
    pktdata = static_cast<char *>(emalloc_zero(INITDATASIZE));
    pktdatasize = INITDATASIZE;
}

// A debug note on standard output when debug is set.
[[gnu::format(printf, 1, 2)]] static void note(const char *fmt, ...)
{
    if (debug == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(interp_stdout, fmt, ap);
    va_end(ap);
}

// Returns 1 with a connected socket, or 0 when the name cannot be resolved. Only the first address
// of the result list is used.
int openhost(const char *hname, int fam)
{
    // The name is resolved before anything else changes, so a failed lookup leaves the previous
    // host open and usable.
    struct addrinfo *ai = query_resolve_host(hname, fam);
    if (ai == nullptr)
        return 0;

    sockaddr_u addr;
    ZERO_SOCK(&addr);
    // The copy is limited by both lengths, so it neither reads past the resolver's address nor
    // writes past addr.
    std::memcpy(&addr, ai->ai_addr, std::min(static_cast<size_t>(ai->ai_addrlen), sizeof(addr)));
    char newhost[sizeof(currenthost)];
    // The canonical name is preferred and the numeric address stands in when there is none. A name
    // longer than 255 characters is cut to fit.
    std::snprintf(newhost, sizeof(newhost), "%s",
                  ai->ai_canonname != nullptr ? ai->ai_canonname : socktoa(&addr));
    if (debug > 2)
        std::fprintf(interp_stdout, "Opening host %s\n", newhost);
    if (havehost) {
        if (debug > 2)
            std::fprintf(interp_stdout, "Closing old host %s\n", currenthost);
        close(sockfd);
        sockfd = -1;
        havehost = 0;
    }
    std::memcpy(currenthost, newhost, sizeof(currenthost));
    s_port = addr.sa4.sin_port;

    sockfd = socket(ai->ai_family, SOCK_DGRAM, 0);
    if (sockfd == -1)
        error("socket");
    // Connecting a datagram socket sends nothing. It fixes the peer, so send and recv need no
    // address and the kernel passes on only datagrams from that address and port.
    if (connect(sockfd, ai->ai_addr, ai->ai_addrlen) == -1)
        error("connect");
    freeaddrinfo(ai);
    havehost = 1;
    // What doquery and query_with_fallback learned about the previous server need not hold for
    // this one, so the newest request size and implementation are tried first again.
    req_pkt_size = REQ_LEN_NOMAC;
    impl_ver = IMPL_XNTPD;
    return 1;
}

// Calling this with no host open does nothing, so it can be repeated.
void closehost(void)
{
    if (havehost) {
        close(sockfd);
        sockfd = -1;
        havehost = 0;
    }
}

const char *current_host(void) { return havehost ? currenthost : nullptr; }

int sendpkt(const void *xdata, size_t xdatalen)
{
    if (send(sockfd, xdata, xdatalen, 0) == -1) {
        warning("write to %s failed", currenthost);
        return -1;
    }
    return 0;
}

// The block may move, so pointers into the old one are stale afterwards; getresponse sets its
// result pointer again after growing.
void growpktdata(void)
{
    pktdata = static_cast<char *>(
        ereallocz(pktdata, pktdatasize + INCDATASIZE, pktdatasize, 1));
    pktdatasize += INCDATASIZE;
}

static void put16(u_char *p, unsigned v)
{
    p[0] = static_cast<u_char>(v >> 8);
    p[1] = static_cast<u_char>(v);
}

static void put32(u_char *p, u_int32 v)
{
    // The high half goes first and put16 does the same within each half, giving network byte order
    // on any machine: 0x12345678 is stored as 12 34 56 78.
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}

static unsigned get16(const u_char *p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

// Wipes a typed password once it is no longer needed.
static void wipe(char *text) { std::memset(text, 0, std::strlen(text)); }

// The key id, asked for when none is set, and its password when the key
// is not trusted yet; false (after its message, none when interrupted)
// when either is missing.
static bool have_request_key(void)
{
    if (info_auth_keyid == 0) {
        unsigned long id = getkeyid("Keyid: ");
        // The interrupt is tested before the number, so an abandoned prompt ends without the
        // message about an invalid identifier.
        if (interrupted)
            return false;
        // unsigned long may have 64 bits. Without the upper limit the cast below could turn a
        // mistyped number into a different key id, 0x100000001 into 1 for example.
        if (id == 0 || id > 0xffffffffUL) {
            std::fputs("Invalid key identifier\n", interp_stderr);
            return false;
        }
        // The id is kept for later requests, even if the password step below fails; the next
        // attempt then asks for the password alone.
        info_auth_keyid = static_cast<keyid_t>(id);
    }
    if (!authistrusted(info_auth_keyid)) {
        char *pass = getpass_keytype(info_auth_keytype);
        if (interrupted) {
            wipe(pass);
            return false;
        }
        if (pass[0] == '\0') {
            std::fputs("Invalid password\n", interp_stderr);
            return false;
        }
        // The key is stored first and trusted second, so the trust applies to a key that exists.
        // Once trusted, later requests skip the password prompt. The text is wiped only after
        // authusekey has used it.
        authusekey(info_auth_keyid, info_auth_keytype, reinterpret_cast<u_char *>(pass));
        authtrust(info_auth_keyid, 1);
        wipe(pass);
    }
    return true;
}

// Builds one request packet and sends it. Returns 0 when it is sent, -1 when sending fails, and
// REQ_REFUSED, after a message or an interrupted prompt, when nothing was sent.
int sendrequest(int implcode, int reqcode, int auth, size_t qitems, size_t qsize,
                const char *qdata)
{
    // the longest request and room behind it for any digest
    u_char qpkt[REQ_LEN_MAX + EVP_MAX_MD_SIZE] = {};
    const size_t octets = qitems * qsize;
    // This limit has to be checked before the memcpy below, which copies the items into the
    // fixed-size packet without a check of its own.
    if (qitems > 0 && qsize > 0 && qdata != nullptr && octets > REQ_ITEMS_MAX) {
        std::fprintf(interp_stderr, "***Request not sent: %lu octets of items, at most %lu\n",
                     static_cast<unsigned long>(octets),
                     static_cast<unsigned long>(REQ_ITEMS_MAX));
        return REQ_REFUSED;
    }
    qpkt[0] = 0x17;  // response 0, more 0, version 2, mode 7
    qpkt[2] = static_cast<u_char>(implcode);
    qpkt[3] = static_cast<u_char>(reqcode);
    size_t itemoctets = 0;
    if (octets != 0 && qdata != nullptr) {
        std::memcpy(qpkt + RESP_HEADER_SIZE, qdata, octets);
        // The count has the low 12 bits of its field; the upper four hold the error code in a
        // reply and stay zero in a request. Without items the field keeps the zero from the
        // initialiser.
        put16(qpkt + 4, static_cast<unsigned>(qitems & 0xfff));
        itemoctets = octets;
    }
    put16(qpkt + 6, static_cast<unsigned>(qsize & 0xfff));

    // An unauthenticated request is sent at the full req_pkt_size however few items it holds, with
    // zeros behind them. A key id that was entered as 0 also leads here, so the user is not asked
    // again.
    if (!auth || (keyid_entered && info_auth_keyid == 0))
        return sendpkt(qpkt, req_pkt_size);

    if (!have_request_key())
        return REQ_REFUSED;

    // The top bit of the second octet marks the request as authenticated.
    qpkt[1] = 0x80;
    size_t reqlen = req_pkt_size;
    if (info_auth_hashlen > 16) {
        // the time stamp right behind the items
        if (req_pkt_size != REQ_LEN_NOMAC) {
            std::fprintf(interp_stderr,
                         "***Request not sent: %lu octet digest needs the %lu-octet request\n",
                         static_cast<unsigned long>(info_auth_hashlen),
                         static_cast<unsigned long>(REQ_LEN_NOMAC));
            return REQ_REFUSED;
        }
        // 16 is the 8-octet header plus the 8-octet time stamp, and the sum is rounded up to a
        // multiple of four. With 5 octets of items, 16 + 5 + 3 = 24 stays 24: the items end at 13
        // and the time stamp fills 16 to 23.
        reqlen = (16 + itemoctets + 3) & ~static_cast<size_t>(3);
    }
    l_fp ts;
    get_systime(&ts);
    L_ADD(&ts, &delay_time);
    // The time stamp fills the last eight octets ahead of the MAC. It has to be in place before
    // authencrypt runs, because the digest covers it.
    put32(qpkt + reqlen - 8, ts.l_ui);
    put32(qpkt + reqlen - 4, ts.l_uf);

    const size_t maclen = authencrypt(info_auth_keyid, qpkt, reqlen);
    if (maclen == 0) {
        std::fputs("Key not found\n", interp_stderr);
        return REQ_REFUSED;
    }
    // The MAC is a 4-octet key id followed by the digest, so a 16-octet digest gives 20. Another
    // length means that the key and info_auth_hashlen disagree.
    if (maclen != info_auth_hashlen + 4) {
        std::fprintf(interp_stderr, "%d octet MAC, %lu expected with %lu octet digest\n",
                     static_cast<int>(maclen), static_cast<unsigned long>(info_auth_hashlen + 4),
                     static_cast<unsigned long>(info_auth_hashlen));
        return REQ_REFUSED;
    }
    return sendpkt(qpkt, reqlen + maclen);
}

static int poll_ms(const struct timeval &tv)
{
    // The division drops fractions of a millisecond, so 999 microseconds become 0. The lower clamp
    // matters because poll takes a negative timeout as a wait without end; the upper one keeps the
    // value within an int.
    long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    return static_cast<int>(std::clamp<long long>(ms, 0, 0x7fffffff));
}

// Collects the packets of one reply into pktdata. Returns INFO_OKAY, the server's own error code,
// ERR_TIMEOUT when nothing usable came, ERR_INCOMPLETE when packets are lacking, or -1 when
// waiting or reading fails.
int getresponse(int implcode, int reqcode, size_t *ritems, size_t *rsize, const char **rdata,
                size_t esize)
{
    bool seen[MAXSEQ + 1] = {};
    // 999 lies above every 7-bit sequence number, so the completion test at the end of the loop
    // cannot succeed before the final packet has been seen.
    int lastseq = 999;  // the final packet not yet seen
    int numrecv = 0;
    size_t firstsize = 0;
    size_t datapos = 0;  // write position in pktdata

    *ritems = 0;
    *rsize = 0;
    *rdata = pktdata;

    for (;;) {
        struct pollfd pfd = {sockfd, POLLIN, 0};
        // Each pass starts a fresh wait, also after a packet that was dropped, so the limit
        // applies to the gap between datagrams and not to the whole reply.
        int n = poll(&pfd, 1, poll_ms(numrecv == 0 ? tvout : tvsout));
        if (n == -1) {
            if (errno == EINTR && interrupted)
                return -1;
            warning("select fails");
            return -1;
        }
        if (n == 0) {
            if (numrecv == 0) {
                std::fprintf(interp_stderr, "%s: timed out, nothing received\n", currenthost);
                return ERR_TIMEOUT;
            }
            std::fprintf(interp_stderr, "%s: timed out with incomplete data\n", currenthost);
            if (debug) {
                std::fputs("Received sequence numbers", interp_stdout);
                for (int i = 0; i <= MAXSEQ; i++)
                    if (seen[i])
                        std::fprintf(interp_stdout, " %d,", i);
                std::fputs(lastseq != 999 ? " last frame received\n" : " last frame not received\n",
                           interp_stdout);
            }
            return ERR_INCOMPLETE;
        }

        u_char pkt[RESP_READ_LEN];
        ssize_t got = recv(sockfd, pkt, sizeof(pkt), 0);
        if (got == -1) {
            if (errno == EINTR && interrupted)
                return -1;
            warning("read");
            return -1;
        }
        const size_t len = static_cast<size_t>(got);

        if (len < RESP_HEADER_SIZE) {
            note("Short (%d byte) packet received\n", static_cast<int>(len));
            continue;
        }
        const int vn = (pkt[0] >> 3) & 7;
        const int mode = pkt[0] & 7;
        const bool response = (pkt[0] & 0x80) != 0;
        const bool more = (pkt[0] & 0x40) != 0;
        const int seq = pkt[1] & 0x7f;
        const unsigned err_items = get16(pkt + 4);
        const unsigned mbz_size = get16(pkt + 6);
        // The field shares its 16 bits between an error code in the upper four and the item count
        // in the lower twelve: 0x4003 means code 4 and count 3.
        const int errcode = static_cast<int>(err_items >> 12);
        const size_t count = err_items & 0xfff;
        const size_t size = mbz_size & 0xfff;

        if (vn < 1 || vn > 4) {
            note("Packet received with version %d\n", vn);
            continue;
        }
        if (mode != 7) {
            note("Packet received with mode %d\n", mode);
            continue;
        }
        if (pkt[1] & 0x80) {
            note("Encrypted packet received\n");
            continue;
        }
        if (!response) {
            note("Received request packet, wanted response\n");
            continue;
        }
        if (mbz_size >> 12) {
            note("Received packet with nonzero MBZ field!\n");
            continue;
        }
        // A late answer to a different request can still arrive on the same socket; it is dropped
        // here, before its error code or items could be taken for this one's.
        if (pkt[2] != implcode || pkt[3] != reqcode) {
            note("Received implementation/request of %d/%d, wanted %d/%d", pkt[2], pkt[3],
                 implcode, reqcode);
            continue;
        }
        // An error ends the collection at once, even if packets with data were already counted, so
        // the items are to be used only after INFO_OKAY.
        if (errcode != 0) {
            if (more)
                note("Error code %d received on not-final packet\n", errcode);
            return errcode;
        }

        // Items shorter than the caller expects are widened: with an expected size of 32 and a
        // received size of 24, each is followed by 8 zero octets and rsize reports 32. Items of
        // the expected size or longer are stored as they are.
        const size_t pad = esize > size ? esize - size : 0;
        // items of no octets carry nothing but their padding: dropped too
        if (count * size > len - RESP_HEADER_SIZE || (count > 0 && size == 0)) {
            note("Received items %d, size %d (total %d), data in packet is %lu\n",
                 static_cast<int>(count), static_cast<int>(size),
                 static_cast<int>(count * size),
                 static_cast<unsigned long>(len - RESP_HEADER_SIZE));
            continue;
        }
        // One size is reported for the whole reply, so packets with a different item size cannot
        // be mixed in.
        if (numrecv > 0 && size != firstsize) {
            note("Received itemsize %d, previous %d\n", static_cast<int>(size),
                 static_cast<int>(firstsize));
            continue;
        }
        // UDP may deliver a datagram twice. Taking it again would duplicate its items and raise
        // numrecv, ending the reply before it is complete.
        if (seen[seq]) {
            note("Received duplicate sequence number %d\n", seq);
            continue;
        }
        seen[seq] = true;
        if (!more) {
            if (lastseq != 999) {
                std::fputs("Received second end sequence packet\n", interp_stdout);
                continue;
            }
            lastseq = seq;
        }

        const size_t need = count * (size + pad);
        // More than one step may be needed for a large packet. Growing can move the buffer, which
        // is why the result pointer is set again right after.
        while (datapos + need > pktdatasize)
            growpktdata();
        *rdata = pktdata;
        const u_char *src = pkt + RESP_HEADER_SIZE;
        // Items are copied one at a time because the padding goes between them. They are stored in
        // the order of arrival; the sequence number does not decide their place.
        for (size_t i = 0; i < count; i++) {
            std::memcpy(pktdata + datapos, src, size);
            std::memset(pktdata + datapos + size, 0, pad);
            datapos += size + pad;
            src += size;
        }
        if (numrecv == 0) {
            firstsize = size;
            *rsize = size + pad;
        }
        *ritems += count;

        // Sequence numbers start at 0, so a final packet numbered 2 means three packets in all,
        // and the third one received makes 3 > 2 true. This works in whatever order they arrive.
        if (++numrecv > lastseq)
            return INFO_OKAY;
    }
}

// A datagram of an abandoned query waits: 1, none: 0, a failed wait: -1.
static int stale_datagram(void)
{
    // A timeout of 0 makes poll report the present state without waiting.
    struct pollfd pfd = {sockfd, POLLIN, 0};
    int n = poll(&pfd, 1, 0);
    if (n == -1) {
        if (!(errno == EINTR && interrupted))
            warning("polling select");
        return -1;
    }
    return n == 1 && (pfd.revents & POLLIN) ? 1 : 0;
}

void query_message(int res)
{
    FILE *err = interp_stderr;
    if (numhosts > 1)
        std::fprintf(err, "server=%s ", currenthost);
    switch (res) {
    case INFO_ERR_IMPL:
        std::fputs("***Server implementation incompatible with our own\n", err);
        break;
    case INFO_ERR_REQ:
        std::fputs("***Server doesn't implement this request\n", err);
        break;
    case INFO_ERR_FMT:
        std::fputs("***Server reports a format error in the received packet (shouldn't happen)\n",
                   err);
        break;
    case INFO_ERR_NODATA:
        std::fputs("***Server reports data not found\n", err);
        break;
    case INFO_ERR_AUTH:
        std::fputs("***Permission denied\n", err);
        break;
    case ERR_INCOMPLETE:
        std::fputs("***Response from server was incomplete\n", err);
        break;
    case ERR_TIMEOUT:
        std::fputs("***Request timed out\n", err);
        break;
    default:
        std::fprintf(err, "***Server returns unknown error code %d\n", res);
        break;
    }
}

// Runs one request and its reply on the open host, retrying with smaller packets when the server
// reports a format error. Returns 0 on success, the server's or getresponse's code, REQ_REFUSED,
// or -1 when no host is open or the socket fails.
int doquery(int implcode, int reqcode, int auth, size_t qitems, size_t qsize, const char *qdata,
            size_t *ritems, size_t *rsize, const char **rdata, int quiet_mask, size_t esize)
{
    if (!havehost) {
        std::fputs("***No host open, use `host' command\n", interp_stderr);
        return -1;
    }
    int res;
    for (;;) {
        int stale;
        // Leftovers of an earlier query are read and thrown away first, since an answer to the
        // same request code would otherwise pass for the new one.
        while ((stale = stale_datagram()) == 1) {
            char junk[512];
            // poll can announce a datagram that recv then does not deliver, so the read must not
            // block. The small buffer is enough because the rest of a longer datagram is discarded
            // with it.
            if (recv(sockfd, junk, sizeof(junk), MSG_DONTWAIT) == -1)
                break;  // nothing to drain after all; sending reports a bad socket
        }
        if (stale == -1)
            return -1;

        res = sendrequest(implcode, reqcode, auth, qitems, qsize, qdata);
        if (res != 0)
            return res;
        res = getresponse(implcode, reqcode, ritems, rsize, rdata, esize);
        if (res == INFO_ERR_FMT && req_pkt_size != REQ_LEN_OLDEST) {
            const size_t oldsize = req_pkt_size;
            // The first format error also gives up the newer implementation: returning
            // INFO_ERR_IMPL lets query_with_fallback switch impl_ver and rebuild the items for the
            // smaller size. A second one, with the older implementation in use, drops to
            // REQ_LEN_OLDEST and repeats the request here; a third is reported to the user.
            req_pkt_size = oldsize == REQ_LEN_NOMAC ? REQ_LEN_OLD : REQ_LEN_OLDEST;
            if (impl_ver == IMPL_XNTPD) {
                std::fputs("***Warning changing to older implementation\n", interp_stderr);
                return INFO_ERR_IMPL;
            }
            std::fprintf(interp_stderr, "***Warning changing the request packet size from %d to %d\n",
                         static_cast<int>(oldsize), static_cast<int>(req_pkt_size));
            continue;
        }
        break;
    }

    // Bit n of quiet_mask silences the message for code n, for callers that treat that answer as
    // normal. The code itself is returned either way.
    if (res > 0 && !(quiet_mask & (1 << res))) {
        if (res == INFO_ERR_IMPL && implcode == IMPL_XNTPD)
            return res;  // the caller falls back to the older implementation
        query_message(res);
    }
    return res;
}

int query_with_fallback(int reqcode, int auth, item_builder build, const void *ctx,
                        size_t *ritems, size_t *rsize, const char **rdata, int quiet_mask,
                        size_t esize)
{
    for (;;) {
        request_items items;
        // The builder gets the implementation number and a fresh item list on each pass, since the
        // items may look different for the older one.
        if (build != nullptr && !build(impl_ver, ctx, &items))
            return REQ_REFUSED;
        const int impl = impl_ver;
        int res = doquery(impl, reqcode, auth, items.count, items.size,
                          reinterpret_cast<const char *>(items.data), ritems, rsize, rdata,
                          quiet_mask, esize);
        if (res == INFO_ERR_IMPL && impl == IMPL_XNTPD) {
            // The change is made in the shared variable, so later requests to this host start with
            // the older implementation. The second pass fails the test above, so the loop runs at
            // most twice.
            impl_ver = IMPL_XNTPD_OLD;
            continue;
        }
        return res;
    }
}

int getnetnum(const char *hname, sockaddr_u *num, char *fullhost, int af)
{
    (void)af;  // addresses are looked up in any family
    return query_lookup_address(hname, num, fullhost, AF_UNSPEC);
}

const char *nntohost(const sockaddr_u *netnum)
{
    // With names switched off, or for an address without a family, the numeric form is used and no
    // name is looked up.
    if (!showhostnames || SOCK_UNSPEC(netnum))
        return socktoa(netnum);
    if (IS_IPV4(netnum) && (SRCADR(netnum) & 0xffff0000u) == 0x7f7f0000u)
        return refnumtoa(netnum);
    return socktohost(netnum);
}
