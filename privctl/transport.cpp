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
#include "ntp_packet.h"
#include "query_host.h"
#include "socktoa.h"
#include "systime.h"

u_short s_port = 0;
size_t req_pkt_size = REQ_LEN_NOMAC;
int impl_ver = IMPL_XNTPD;
int keyid_entered = 0;

char *pktdata = nullptr;
size_t pktdatasize = 0;

void reset_transport(void)
{
    reset_query_transport({2, 0});
    s_port = 0;
    req_pkt_size = REQ_LEN_NOMAC;
    impl_ver = IMPL_XNTPD;
    keyid_entered = 0;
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

int openhost(const char *hname, int fam)
{
    sockaddr_u addr;
    if (!query_openhost(hname, fam, false, &addr, nullptr))
        return 0;
    s_port = addr.sa4.sin_port;
    req_pkt_size = REQ_LEN_NOMAC;
    impl_ver = IMPL_XNTPD;
    return 1;
}

int sendpkt(const void *xdata, size_t xdatalen) { return query_send(xdata, xdatalen); }

void growpktdata(void)
{
    pktdata = static_cast<char *>(
        ereallocz(pktdata, pktdatasize + INCDATASIZE, pktdatasize, 1));
    pktdatasize += INCDATASIZE;
}

int sendrequest(int implcode, int reqcode, int auth, size_t qitems, size_t qsize,
                const char *qdata)
{
    // the longest request and room behind it for any digest
    u_char qpkt[REQ_LEN_MAX + EVP_MAX_MD_SIZE] = {};
    const size_t octets = qitems * qsize;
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
        put_be16(qpkt + 4, static_cast<u_short>(qitems & 0xfff));
        itemoctets = octets;
    }
    put_be16(qpkt + 6, static_cast<u_short>(qsize & 0xfff));

    if (!auth || (keyid_entered && info_auth_keyid == 0))
        return sendpkt(qpkt, req_pkt_size);

    if (!query_request_key(0xffffffffUL))  // a key id is 32 bits on the wire
        return REQ_REFUSED;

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
        reqlen = (16 + itemoctets + 3) & ~static_cast<size_t>(3);
    }
    l_fp ts;
    get_systime(&ts);
    L_ADD(&ts, &delay_time);
    put_lfp(qpkt + reqlen - 8, ts);

    const size_t maclen = query_mac(qpkt, reqlen);
    if (maclen == 0)
        return REQ_REFUSED;
    return sendpkt(qpkt, reqlen + maclen);
}

int getresponse(int implcode, int reqcode, size_t *ritems, size_t *rsize, const char **rdata,
                size_t esize)
{
    bool seen[MAXSEQ + 1] = {};
    int lastseq = 999;  // the final packet not yet seen
    int numrecv = 0;
    size_t firstsize = 0;
    size_t datapos = 0;  // write position in pktdata

    *ritems = 0;
    *rsize = 0;
    *rdata = pktdata;

    for (;;) {
        const int n = query_wait(numrecv == 0 ? tvout : tvsout, false);
        if (n == -1)
            return -1;
        if (n == 0) {
            query_timeout_message(numrecv == 0);
            if (numrecv == 0)
                return ERR_TIMEOUT;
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
        const ssize_t got = query_recv(pkt, sizeof(pkt));
        if (got == -1)
            return -1;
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
        const unsigned err_items = get_be16(pkt + 4);
        const unsigned mbz_size = get_be16(pkt + 6);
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
        if (pkt[2] != implcode || pkt[3] != reqcode) {
            note("Received implementation/request of %d/%d, wanted %d/%d", pkt[2], pkt[3],
                 implcode, reqcode);
            continue;
        }
        if (errcode != 0) {
            if (more)
                note("Error code %d received on not-final packet\n", errcode);
            return errcode;
        }

        const size_t pad = esize > size ? esize - size : 0;
        // items of no octets carry nothing but their padding: dropped too
        if (count * size > len - RESP_HEADER_SIZE || (count > 0 && size == 0)) {
            note("Received items %d, size %d (total %d), data in packet is %lu\n",
                 static_cast<int>(count), static_cast<int>(size),
                 static_cast<int>(count * size),
                 static_cast<unsigned long>(len - RESP_HEADER_SIZE));
            continue;
        }
        if (numrecv > 0 && size != firstsize) {
            note("Received itemsize %d, previous %d\n", static_cast<int>(size),
                 static_cast<int>(firstsize));
            continue;
        }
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
        while (datapos + need > pktdatasize)
            growpktdata();
        *rdata = pktdata;
        const u_char *src = pkt + RESP_HEADER_SIZE;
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

        if (++numrecv > lastseq)
            return INFO_OKAY;
    }
}

// A datagram of an abandoned query waits: 1, none: 0, a failed wait: -1.
static int stale_datagram(void)
{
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
    static const query_result_text texts[] = {
        {INFO_ERR_IMPL, "***Server implementation incompatible with our own\n"},
        {INFO_ERR_REQ, "***Server doesn't implement this request\n"},
        {INFO_ERR_FMT, "***Server reports a format error in the received packet (shouldn't happen)\n"},
        {INFO_ERR_NODATA, "***Server reports data not found\n"},
        {INFO_ERR_AUTH, "***Permission denied\n"},
        {ERR_INCOMPLETE, "***Response from server was incomplete\n"},
        {ERR_TIMEOUT, "***Request timed out\n"},
        {0, nullptr},
    };
    query_result_message(res, texts);
}

int doquery(int implcode, int reqcode, int auth, size_t qitems, size_t qsize, const char *qdata,
            size_t *ritems, size_t *rsize, const char **rdata, int quiet_mask, size_t esize)
{
    if (!query_have_host())
        return -1;
    int res;
    for (;;) {
        int stale;
        while ((stale = stale_datagram()) == 1) {
            char junk[512];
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
        if (build != nullptr && !build(impl_ver, ctx, &items))
            return REQ_REFUSED;
        const int impl = impl_ver;
        int res = doquery(impl, reqcode, auth, items.count, items.size,
                          reinterpret_cast<const char *>(items.data), ritems, rsize, rdata,
                          quiet_mask, esize);
        if (res == INFO_ERR_IMPL && impl == IMPL_XNTPD) {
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

const char *nntohost(const sockaddr_u *netnum) { return query_addr_name(netnum); }
