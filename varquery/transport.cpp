// varquery's mode 6 transport (see transport.h).
#include "transport.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <openssl/evp.h>

#include "assoc_cache.h"
#include "interp.h"
#include "keys.h"
#include "logging.h"
#include "ntp_packet.h"
#include "query_host.h"
#include "socktoa.h"
#include "stringbuf.h"

int currenthostisnum = 0;

u_short sequence = 0;
char pktdata[DATASIZE];
int pktversion = 2;
int always_auth = 0;

void reset_transport(void)
{
    reset_query_transport({3, 0});
    currenthostisnum = 0;
    sequence = 0;
    pktversion = 2;
    always_auth = 0;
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

int openhost(const char *hname, int fam)
{
    sockaddr_u addr;
    if (!query_openhost(hname, fam, true, &addr, &currenthostisnum))
        return 0;
    numassoc = 0;
    return 1;
}

void dump_hex_printable(const void *data, size_t len)
{
    const u_char *cdata = static_cast<const u_char *>(data);
    while (len > 0) {
        size_t n = std::min<size_t>(len, 16);
        for (size_t i = 0; i < n; i++)
            std::fprintf(interp_stdout, "%02x ", cdata[i]);
        for (size_t i = n; i < 16; i++)
            std::fputs("   ", interp_stdout);
        for (size_t i = 0; i < n; i++)
            std::fputc(cdata[i] >= 0x20 && cdata[i] < 0x7f ? cdata[i] : '.', interp_stdout);
        std::fputc('\n', interp_stdout);
        cdata += n;
        len -= n;
    }
}

int sendpkt(const void *xdata, size_t xdatalen)
{
    note(3, "Sending %lu octets\n", static_cast<unsigned long>(xdatalen));
    if (query_send(xdata, xdatalen) == -1)
        return -1;
    if (debug >= 4) {
        std::fputs("Request packet:\n", interp_stdout);
        dump_hex_printable(xdata, xdatalen);
    }
    return 0;
}

int sendrequest(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata)
{
    if (qsize > CTL_MAX_DATA_LEN) {
        std::fprintf(interp_stderr, "***Internal error!  qsize (%zu) too large\n", qsize);
        return 1;
    }
    // header, data padded to 8, key id and the longest digest
    u_char qpkt[CTL_HEADER_LEN + CTL_MAX_DATA_LEN + 8 + 4 + EVP_MAX_MD_SIZE] = {};
    qpkt[0] = static_cast<u_char>(((pktversion & 7) << 3) | 6);
    qpkt[1] = static_cast<u_char>(opcode & 0x1f);
    put_be16(qpkt + 2, sequence);
    put_be16(qpkt + 4, 0);
    put_be16(qpkt + 6, static_cast<u_short>(associd));
    put_be16(qpkt + 8, 0);
    put_be16(qpkt + 10, static_cast<u_short>(qsize));
    if (qsize > 0)
        std::memcpy(qpkt + CTL_HEADER_LEN, qdata, qsize);
    size_t pktsize = (CTL_HEADER_LEN + qsize + 3) & ~static_cast<size_t>(3);

    if (!auth && !always_auth)
        return sendpkt(qpkt, pktsize);

    pktsize = (pktsize + 7) & ~static_cast<size_t>(7);
    if (!query_request_key(NTP_MAXKEY))
        return 1;
    const size_t maclen = query_mac(qpkt, pktsize);
    if (maclen == 0)
        return 1;
    return sendpkt(qpkt, pktsize + maclen);
}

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
        // a signal that is no interrupt of the command (the MRU retrieval's
        // own SIGINT hook) leaves the wait going for the rest of its time
        const int n = query_wait(numfrags == 0 ? tvout : tvsout, true);
        if (n == -1)
            return -1;
        if (n == 0) {
            if (timeo)
                query_timeout_message(numfrags == 0);
            if (numfrags == 0)
                return ERR_TIMEOUT;
            if (debug) {
                std::fputs("ERR_INCOMPLETE: Received fragments:\n", interp_stdout);
                for (int f = 0; f < numfrags; f++)
                    std::fprintf(interp_stdout, "%2u: %5d %5d\t%3d octets\n",
                                 static_cast<unsigned>(f), offsets[f], offsets[f] + counts[f],
                                 counts[f]);
                std::fprintf(interp_stdout, "last fragment %sreceived\n",
                             seenlastfrag ? "" : "not ");
            }
            return ERR_INCOMPLETE;
        }

        // zero beyond the datagram: the authentication note may show words past its end
        u_char pkt[RESP_READ_LEN + 12] = {};
        const ssize_t got = query_recv(pkt, RESP_READ_LEN);
        if (got == -1)
            return -1;
        const long len = static_cast<long>(got);
        if (debug >= 4) {
            std::fputs("Response packet:\n", interp_stdout);
            dump_hex_printable(pkt, static_cast<size_t>(len));
        }

        if (len < static_cast<long>(CTL_HEADER_LEN)) {
            note(1, "Short (%d byte) packet received\n", static_cast<int>(len));
            continue;
        }
        const int vn = (pkt[0] >> 3) & 7;
        const int mode = pkt[0] & 7;
        const int r_m_e_op = pkt[1];
        const unsigned seq = get_be16(pkt + 2);
        const unsigned status = get_be16(pkt + 4);
        const unsigned rassoc = get_be16(pkt + 6);
        const unsigned offset = get_be16(pkt + 8);
        const unsigned count = get_be16(pkt + 10);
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
        const long shouldbesize = static_cast<long>((CTL_HEADER_LEN + count + 3) & ~3u);
        if (len < shouldbesize) {
            std::fprintf(interp_stdout, "Response packet claims %u octets payload, above %ld received\n",
                         count, len - static_cast<long>(CTL_HEADER_LEN));
            return ERR_INCOMPLETE;
        }
        if (debug >= 3 && shouldbesize < len) {
            const long dlen = (shouldbesize + 7) & ~7L;
            const long maclen = len - dlen;
            if (maclen >= 4) {
                std::fprintf(interp_stdout,
                             "Packet shows signs of authentication (total %d, data %d, mac %d)\n",
                             static_cast<int>(len), static_cast<int>(dlen), static_cast<int>(maclen));
                const u_char *lpkt = pkt + dlen;
                std::fprintf(interp_stdout, "%08lx %08lx %08lx %08lx %08lx %08lx\n",
                             static_cast<unsigned long>(get_be32(lpkt - 12)),
                             static_cast<unsigned long>(get_be32(lpkt - 8)),
                             static_cast<unsigned long>(get_be32(lpkt - 4)),
                             static_cast<unsigned long>(get_be32(lpkt)),
                             static_cast<unsigned long>(get_be32(lpkt + 4)),
                             static_cast<unsigned long>(get_be32(lpkt + 8)));
                const keyid_t key = get_be32(lpkt);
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
        if (count == 0 && more) {
            note(1, "Received count of 0 in non-final fragment\n");
            continue;
        }
        if (offset + count > DATASIZE) {
            note(1, "Offset %u, count %u, too big for buffer\n", offset, count);
            return ERR_TOOMUCH;
        }
        if (seenlastfrag && !more) {
            note(1, "Received second last fragment packet\n");
            continue;
        }
        note(2, "Packet okay\n");
        if (numfrags >= MAXFRAGS) {
            note(2, "Number of fragments exceeds maximum %d\n", MAXFRAGS - 1);
            return ERR_TOOMUCH;
        }

        int f = 0;
        while (f < numfrags && offsets[f] < offset)
            f++;
        if (f < numfrags && offset == offsets[f]) {
            note(1, "duplicate %u octets at %u ignored, prior %u at %u\n", count, offset,
                 static_cast<unsigned>(counts[f]), static_cast<unsigned>(offsets[f]));
            continue;
        }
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
        std::memcpy(pktdata + offset, pkt + CTL_HEADER_LEN, count);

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

int doqueryex(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata,
              u_short *rstatus, size_t *rsize, const char **rdata, int quiet)
{
    if (!query_have_host())
        return -1;
    int done = 0;
    sequence++;
    for (;;) {
        int res = sendrequest(opcode, associd, auth, qsize, qdata);
        if (res != 0)
            return res;
        res = getresponse(opcode, associd, rstatus, rsize, rdata, done);
        if (res > 0) {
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

void show_error_msg(int m6resp, associd_t associd)
{
    static const query_result_text texts[] = {
        {1, "***Server disallowed request (authentication?)\n"},
        {2, "***Server reports a bad format request packet\n"},
        {3, "***Server reports a bad opcode in request\n"},
        {5, "***A request variable unknown to the server\n"},
        {6, "***Server indicates a request variable was bad\n"},
        {CERR_UNSPEC, "***Server returned an unspecified error\n"},
        {ERR_INCOMPLETE, "***Response from server was incomplete\n"},
        {ERR_TIMEOUT, "***Request timed out\n"},
        {ERR_TOOMUCH, "***Buffer size exceeded for returned data\n"},
        {0, nullptr},
    };
    if (m6resp == 4) {  // the only text that names the request
        query_server_prefix();
        std::fprintf(interp_stderr, "***Association ID %d unknown to server\n",
                     static_cast<int>(associd));
        return;
    }
    query_result_message(m6resp, texts);
}

int getnetnum(const char *hname, sockaddr_u *num, char *fullhost, int af)
{
    return query_lookup_address(hname, num, fullhost, af);
}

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

const char *nntohost_col(const sockaddr_u *addr, size_t width, int preserve_lowaddrbits)
{
    if (preserve_lowaddrbits && (!showhostnames || SOCK_UNSPEC(addr)))
        return trunc_left(socktoa(addr), width);
    return trunc_right(query_addr_name(addr), width);
}

const char *nntohost(const sockaddr_u *netnum) { return nntohost_col(netnum, 127, 0); }

const char *nntohostp(const sockaddr_u *netnum)
{
    if (!showhostnames || SOCK_UNSPEC(netnum))
        return sockporttoa(netnum);
    const char *name = query_addr_name(netnum);
    char *out = lib_getbuf();
    std::snprintf(out, LIB_BUFLENGTH, "%s:%u", name, static_cast<unsigned>(SRCPORT(netnum)));
    return out;
}
