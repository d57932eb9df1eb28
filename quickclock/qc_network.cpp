// quickclock's sockets, lookups, transmit queue, receiving and time-outs
// (see quickclock.h).
#include "quickclock.h"

#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quickclock-opts.h"

#include "alloc.h"
#include "clock_seam.h"
#include "cmn_assert.h"
#include "exit_hook.h"
#include "init_lib.h"
#include "iosignal.h"
#include "kod_management.h"
#include "logging.h"
#include "ntp_packet.h"
#include "qc_trace.h"
#include "qc_utilities.h"
#include "recvbuf.h"
#include "resolver.h"
#include "socktoa.h"

// The datagram being handled.
static u_char rbuf[QC_RBUF];

// ---- sockets

// One UDP socket of the family, non-blocking, bound to the wildcard
// address (port 123 with -r), with its event; the process ends when the
// socket cannot be made or bound.
static int open_socket(int family, struct event **ev, const char *name) {
    int sock = socket(family == AF_INET ? PF_INET : PF_INET6, SOCK_DGRAM, 0);
    if (sock == -1) {
        msyslog(LOG_ERR, "open_sockets: socket(%s) failed: %m",
                family == AF_INET ? "PF_INET" : "PF_INET6");
        lib_exit(1);
    }
    // With IPV6_V6ONLY the IPv6 wildcard does not cover IPv4 as well. Otherwise, with -r, both
    // sockets would claim port 123 and the second bind could fail.
    if (family == AF_INET6) {
        int on = 1;
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
    make_socket_nonblocking(sock);
    sockaddr_u name_addr;
    SET_ANYADDR(&name_addr, family);
    if (HAVE_OPT(USERESERVEDPORT))
        SET_PORT(&name_addr, NTP_PORT);
    if (bind(sock, &name_addr.sa, SOCKLEN(&name_addr)) == -1) {
        msyslog(LOG_ERR, "open_sockets: bind(%s) failed: %m", name);
        lib_exit(1);
    }
    *ev = event_new(base, sock, EV_TIMEOUT | EV_READ | EV_PERSIST, sock_cb, nullptr);
    if (*ev == nullptr)
        msyslog(LOG_ERR, "open_sockets: event_new(base, %s) failed!", name);
    else
        event_add(*ev, &wakeup_tv);
    return sock;
}

// A descriptor of -1 means not opened yet, so a repeated call leaves an existing socket and its
// event alone. IPv6 is tried only when ipv6_works, because open_socket ends the process on
// failure.
void open_sockets(void) {
    if (sock4 == -1)
        sock4 = open_socket(AF_INET, &ev_sock4, "sock4");
    if (sock6 == -1 && ipv6_works)
        sock6 = open_socket(AF_INET6, &ev_sock6, "sock6");
}

// ---- lookups

void handle_lookup(const char *name, int flags) {
    QC_TRACE(1, ("handle_lookup(%s,%#x)\n", name, flags));
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = ai_fam_pref;
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;

    // The context and its copy of the name share one block, with the name placed directly behind
    // the struct. Each sent_pkt made from this lookup points back to the context, so it must
    // outlive the lookup itself.
    size_t name_sz = strlen(name) + 1;
    auto *ctx = static_cast<lookup_ctx *>(emalloc_zero(sizeof(lookup_ctx) + name_sz));
    ctx->name = reinterpret_cast<char *>(ctx + 1);
    memcpy(ctx->name, name, name_sz);
    ctx->flags = flags;
    ctx->timeout = response_tv;
    ctx->key = nullptr;
    ctx->key_id = -1;
    if (HAVE_OPT(AUTHENTICATION)) {
        long id = OPT_VALUE_AUTHENTICATION;
        ctx->key_id = static_cast<int>(id);
        // The range is checked before the cast, so an id too big for an int cannot select another
        // key: 4294967301 would be cut to 5. With no matching entry, ctx->key stays null and
        // generate_pkt adds no MAC.
        if (id >= INT32_MIN && id <= INT32_MAX)
            get_key(static_cast<int>(id), &ctx->key);
    }
    // Counted before the lookup starts, because quickclock_name_resolved takes the count down
    // again when the answer arrives.
    ++n_pending_dns;
    getaddrinfo_sometime(name, "123", &hints, 0, &quickclock_name_resolved, ctx);
}

// Runs when a lookup ends, failed or not. Each usable address becomes a sent_pkt handed to
// queue_xmt, while a failed lookup only prints its reason. Both ways end by lowering n_pending_dns
// and checking whether there is anything left to wait for.
void quickclock_name_resolved(int rescode, int gai_errno, void *context, const char *name,
                              const char *service, const struct addrinfo *hints,
                              const struct addrinfo *addr) {
    (void)service;
    (void)hints;
    auto *dctx = static_cast<lookup_ctx *>(context);
    if (rescode != 0) {
        if (rescode == EAI_SYSTEM) {
            // The resolver passes its errno along as an argument, so it is put back here for %m to
            // print the right text.
            errno = gai_errno;
            mfprintf(stderr, "%s lookup error %m\n", dctx->name);
        } else {
            fprintf(stderr, "%s lookup error %s\n", dctx->name, gai_strerror(rescode));
        }
    } else {
        QC_TRACE(3, ("%s [%s]\n", name,
                     (addr != nullptr && addr->ai_canonname != nullptr) ? addr->ai_canonname
                                                                        : ""));
        // Each family has its own index, which queue_xmt turns into a delay. The first IPv4 and
        // the first IPv6 address are therefore both due at once, and addresses skipped by
        // check_kod take up no slot.
        u_int idx4 = 0, idx6 = 0;
        for (const struct addrinfo *ai = addr; ai != nullptr; ai = ai->ai_next) {
            if (check_kod(ai))
                continue;
            int sock;
            u_int xmt_idx;
            switch (ai->ai_family) {
            case AF_INET:
                sock = sock4;
                xmt_idx = idx4++;
                break;
            case AF_INET6:
                if (!ipv6_works)
                    continue;
                sock = sock6;
                xmt_idx = idx6++;
                break;
            default:
                msyslog(LOG_ERR, "quickclock_name_resolved: unexpected ai_family: %d",
                        ai->ai_family);
                lib_exit(1);
            }
            // Counted before queue_xmt, which lowers the count again through dec_pending_ntp when
            // it drops a duplicate address.
            ++n_pending_ntp;
            if (dctx->flags & CTX_UCST) {
                auto *spkt = static_cast<sent_pkt *>(emalloc_zero(sizeof(sent_pkt)));
                spkt->dctx = dctx;
                size_t len = ai->ai_addrlen < sizeof(spkt->addr) ? ai->ai_addrlen
                                                                : sizeof(spkt->addr);
                memcpy(&spkt->addr, ai->ai_addr, len);
                queue_xmt(sock, dctx, spkt, xmt_idx);
            }
        }
    }
    // The lookup is given up only after the loop has counted its requests, so
    // check_exit_conditions sees them as pending.
    --n_pending_dns;
    check_exit_conditions();
}

// Returns 1 when the address has an entry in the KoD list. The list is searched by the address
// text from socktoa, the same form under which handle_pkt adds entries. The entry handed back in
// reason is freed here, and free accepts the null left when none was found.
int check_kod(const struct addrinfo *ai) {
    char *hostname = addrinfo_to_str(ai);
    QC_TRACE(2, ("check_kod: checking <%s>\n", hostname));
    kod_entry *reason = nullptr;
    int found = search_entry(hostname, &reason) != 0;
    if (found)
        printf("prior KoD for %s, skipping.\n", hostname);
    free(reason);
    free(hostname);
    return found;
}

// ---- the transmit queue

static bool same_address(const sockaddr_u *a, const sockaddr_u *b) {
    return AF(a) == AF(b) && SRCPORT(a) == SRCPORT(b) && ADDR_EQ(a, b);
}

// Takes over spkt: it is either linked into its family's list, where sock_cb and timeout_queries
// find it, or freed as a duplicate. A new request also gets an xmt_ctx in xmt_q, which is kept
// sorted by due second and feeds the single transmit timer.
void queue_xmt(int sock, lookup_ctx *dctx, sent_pkt *spkt, u_int spkt_idx) {
    (void)dctx;  // spkt->dctx is the same
    // Index 0 holds IPv4 and index 1 everything else; sock_cb picks the list by socket and relies
    // on the same split.
    sent_pkt **pkt_listp = IS_IPV4(&spkt->addr) ? &fam_listheads[0] : &fam_listheads[1];
    for (sent_pkt *match = *pkt_listp; match != nullptr; match = match->link) {
        if (!same_address(&match->addr, &spkt->addr))
            continue;
        if (strcasecmp(spkt->dctx->name, match->dctx->name) != 0)
            printf("%s %s duplicate address from %s ignored.\n", sockporttoa(&match->addr),
                   match->dctx->name, spkt->dctx->name);
        else
            printf("%s %s, duplicate address ignored.\n", sockporttoa(&match->addr),
                   match->dctx->name);
        // The caller has already counted this request, so the count is taken back while spkt is
        // still there to supply the name and address.
        dec_pending_ntp(spkt->dctx->name, &spkt->addr);
        free(spkt);
        return;
    }
    spkt->link = *pkt_listp;
    *pkt_listp = spkt;

    auto *xctx = static_cast<xmt_ctx *>(emalloc_zero(sizeof(xmt_ctx)));
    xctx->sock = sock;
    xctx->spkt = spkt;
    struct timeval start_cb;
    gettimeofday_cached(base, &start_cb);
    // Addresses of one family are spread two seconds apart: indexes 0, 1 and 2 queued at second
    // 100 are due at 100, 102 and 104.
    xctx->sched = start_cb.tv_sec + 2 * static_cast<time_t>(spkt_idx);

    // Walking past entries with an equal due second keeps them in the order they were queued. With
    // 100 and 102 waiting, a new 100 goes between them.
    xmt_ctx **pp = &xmt_q;
    while (*pp != nullptr && (*pp)->sched <= xctx->sched)
        pp = &(*pp)->link;
    xctx->link = *pp;
    *pp = xctx;

    // The timer needs setting only when the new entry became the head; otherwise it is already set
    // for an earlier or equal one. event_add on a pending timer replaces its time-out, so a later
    // head is superseded.
    if (xmt_q == xctx) {
        if (ev_xmt_timer == nullptr) {
            ev_xmt_timer = event_new(base, -1, EV_TIMEOUT, &xmt_timer_cb, nullptr);
            if (ev_xmt_timer == nullptr) {
                msyslog(LOG_ERR, "queue_xmt: event_new(base, -1, EV_TIMEOUT) failed!");
                lib_exit(1);
            }
        }
        struct timeval delay = {0, 0};
        if (xctx->sched > start_cb.tv_sec)
            delay.tv_sec = xctx->sched - start_cb.tv_sec;
        event_add(ev_xmt_timer, &delay);
        QC_TRACE(2, ("queue_xmt: xmt timer for %u usec\n",
                     static_cast<u_int>(delay.tv_usec)));
    }
}

// Sends at most one due packet per call, then sets the timer for the next. The event is not
// persistent, so without the event_add at the end the rest of the queue would wait forever.
void xmt_timer_cb(evutil_socket_t fd, short what, void *ctx) {
    (void)fd;
    (void)ctx;
    REQUIRE(EV_TIMEOUT == what);
    if (xmt_q == nullptr || shutting_down)
        return;
    struct timeval start_cb;
    gettimeofday_cached(base, &start_cb);
    if (xmt_q->sched <= start_cb.tv_sec) {
        xmt_ctx *x = xmt_q;
        // The entry leaves the queue before it is sent and is freed afterwards. Its sent_pkt lives
        // on in the family list to await the reply.
        xmt_q = x->link;
        QC_TRACE(2, ("xmt_timer_cb: at .%6.6u -> %s\n", static_cast<u_int>(start_cb.tv_usec),
                     socktoa(&x->spkt->addr)));
        xmt(x);
        free(x);
        // The timer is left unset on an empty queue. The next queue_xmt puts its entry at the head
        // and so starts it again.
        if (xmt_q == nullptr)
            return;
    }
    struct timeval delay;
    // The next packet is due already, so only the short gap separates the two sends. Otherwise the
    // wait is in whole seconds: at 100.7 an entry due at 102 waits 2 seconds and goes out at about
    // 102.7.
    if (xmt_q->sched <= start_cb.tv_sec) {
        delay = gap;
        QC_TRACE(2, ("xmt_timer_cb: at .%6.6u gap %6.6u\n",
                     static_cast<u_int>(start_cb.tv_usec), static_cast<u_int>(gap.tv_usec)));
    } else {
        delay.tv_sec = xmt_q->sched - start_cb.tv_sec;
        delay.tv_usec = 0;
        QC_TRACE(2, ("xmt_timer_cb: at .%6.6u next %ld seconds\n",
                     static_cast<u_int>(start_cb.tv_usec), static_cast<long>(delay.tv_sec)));
    }
    event_add(ev_xmt_timer, &delay);
}

// Stamps, builds and sends one request. The time is read here rather than at queueing, since an
// entry may have waited for seconds and the stamp becomes the request's transmit time.
void xmt(xmt_ctx *xctx) {
    sent_pkt *spkt = xctx->spkt;
    lookup_ctx *dctx = spkt->dctx;
    struct timespec ts {};
    if (seam_clock_gettime(CLOCK_REALTIME, &ts) == -1) {
        msyslog(LOG_ERR, "xmt: gettimeofday() failed: %m");
        lib_exit(1);
    }
    struct timeval tv_xmt = {ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
    // Moves the seconds from the Unix epoch to the NTP epoch of 1900, as the packet needs.
    tv_xmt.tv_sec += JAN_1970;
    u_char x_pkt[QC_PKT_BUF];
    int pkt_len = generate_pkt(x_pkt, &tv_xmt, dctx->key_id, dctx->key);
    int sent = sendpkt(xctx->sock, &spkt->addr, x_pkt, pkt_len);
    if (sent) {
        // process_pkt later compares the reply's origin with the transmit time in this copy, so it
        // must hold exactly what was sent.
        memcpy(spkt->x_pkt, x_pkt, pkt_len < QC_PKT_BUF ? pkt_len : QC_PKT_BUF);
        // Back in Unix seconds, to be compared with the event loop's clock. A nonzero stime also
        // marks the request as sent; timeout_queries passes over those still at 0.
        spkt->stime = tv_xmt.tv_sec - JAN_1970;
        QC_TRACE(2, ("xmt: %lx.%6.6u %s %s\n", static_cast<unsigned long>(tv_xmt.tv_sec),
                     static_cast<u_int>(tv_xmt.tv_usec), dctx->name, socktoa(&spkt->addr)));
    } else {
        // No reply can be expected after a failed send, so the request no longer counts as
        // pending.
        dec_pending_ntp(dctx->name, &spkt->addr);
    }
}

int sendpkt(int rsock, const sockaddr_u *dest, const void *pkt, int len) {
    QC_TRACE(1, ("quickclock sendpkt: Sending packet to %s ...\n", sockporttoa(dest)));
    if (debug >= 3) {
        printf("quickclock sendpkt: Packet data:\n");
        pkt_output(pkt, len, stdout);
    }
    ssize_t cc = sendto(rsock, pkt, static_cast<size_t>(len), 0, &dest->sa, SOCKLEN(dest));
    if (cc == -1) {
        msyslog(LOG_ERR, "Send to %s failed, %m", sockporttoa(dest));
        return FALSE;
    }
    QC_TRACE(1, ("Packet sent.\n"));
    return TRUE;
}

// ---- receiving

int recvdata(int rsock, sockaddr_u *sender, void *rdata, int rdata_length) {
    socklen_t slen = sizeof(*sender);
    ssize_t recvc = recvfrom(rsock, rdata, static_cast<size_t>(rdata_length), 0, &sender->sa,
                             &slen);
    if (recvc < 0)
        return -1;
    if (debug >= 3) {
        printf("Received %d bytes from %s:\n", static_cast<int>(recvc), sockporttoa(sender));
        pkt_output(rdata, static_cast<int>(recvc), stdout);
    }
    return static_cast<int>(recvc);
}

// Shared by both sockets. A datagram is matched to its request by address, validated by
// process_pkt and acted on by handle_pkt; a wake-up without data only looks for overdue requests.
void sock_cb(evutil_socket_t fd, short what, void *ptr) {
    (void)ptr;
    REQUIRE(fd == sock4 || fd == sock6);
    QC_TRACE(3, ("sock_cb: event on sock%s:%s%s%s%s\n", fd == sock6 ? "6" : "4",
                 (what & EV_TIMEOUT) ? " timeout" : "", (what & EV_READ) ? " read" : "",
                 (what & EV_WRITE) ? " write" : "", (what & EV_SIGNAL) ? " signal" : ""));
    // Reading comes first: when both flags are set the datagram is handled, and the time-out check
    // waits for a later wake-up.
    if (!(what & EV_READ)) {
        if (what & EV_TIMEOUT)
            timeout_queries();
        return;
    }

    sockaddr_u sender;
    ZERO_SOCK(&sender);
    int rpktl = recvdata(fd, &sender, rbuf, sizeof(rbuf));
    if (rpktl < 0) {
        msyslog(LOG_DEBUG, "recvfrom error %m");
        return;
    }

    sent_pkt *spkt = fd == sock6 ? fam_listheads[1] : fam_listheads[0];
    // Only the address is compared here, not the port, unlike the duplicate check in queue_xmt.
    for (; spkt != nullptr; spkt = spkt->link)
        if (ADDR_EQ(&spkt->addr, &sender))
            break;
    if (spkt == nullptr) {
        msyslog(LOG_WARNING, "Packet from unexpected source %s dropped", sockporttoa(&sender));
        return;
    }

    QC_TRACE(1, ("sock_cb: %s %s\n", spkt->dctx->name, sockporttoa(&sender)));
    // From here on rpktl is either the accepted length or one of process_pkt's negative codes,
    // which handle_pkt tells apart.
    rpktl = process_pkt(rbuf, &sender, rpktl, QC_MODE_SERVER, spkt->x_pkt, "sock_cb");
    QC_TRACE(2, ("sock_cb: process_pkt returned %d\n", rpktl));

    // The done flag lets a request lower the pending count only once, even if more datagrams come
    // from the same address, and keeps timeout_queries from expiring it afterwards.
    if (!spkt->done && (spkt->dctx->flags & CTX_UCST)) {
        dec_pending_ntp(spkt->dctx->name, &spkt->addr);
        spkt->done = TRUE;
    }
    int rc = handle_pkt(rpktl, rbuf, &spkt->addr, spkt->dctx->name);
    if (rc != 0)
        QC_TRACE(1, ("sock_cb: handle_pkt() returned %d\n", rc));
    check_exit_conditions();
}

// ---- time-outs

void timeout_query(sent_pkt *spkt) {
    spkt->done = TRUE;
    char xcst = '?';
    // Exactly one of the two bits must be set. With neither or both, the default branch is taken,
    // whose condition is a negated string literal and so always false.
    switch (spkt->dctx->flags & (CTX_BCST | CTX_UCST)) {
    case CTX_BCST:
        xcst = 'B';
        break;
    case CTX_UCST:
        xcst = 'U';
        break;
    default:
        INSIST(!"spkt->dctx->flags neither UCST nor BCST");
    }
    msyslog(LOG_INFO, "%s no %cCST response after %d seconds",
            hostnameaddr(spkt->dctx->name, &spkt->addr), xcst, response_timeout);
    dec_pending_ntp(spkt->dctx->name, &spkt->addr);
}

// Expires single requests by their own age, then ends the event loop once the whole run has lasted
// too long.
void timeout_queries(void) {
    struct timeval start_cb;
    gettimeofday_cached(base, &start_cb);
    QC_TRACE(3, ("timeout_queries: called to check %u items\n",
                 static_cast<u_int>(COUNTOF(fam_listheads))));
    for (sent_pkt *head : fam_listheads) {
        for (sent_pkt *spkt = head; spkt != nullptr; spkt = spkt->link) {
            if (spkt->stime == 0 || spkt->done)
                continue;
            long age = static_cast<long>(start_cb.tv_sec - spkt->stime);
            QC_TRACE(3, ("%s %s %cCST age %ld\n", socktoa(&spkt->addr), spkt->dctx->name,
                         (spkt->dctx->flags & CTX_BCST) ? 'B' : 'U', age));
            // Ages are whole seconds and must exceed the limit: with a response_timeout of 5, an
            // age of 5 still waits and 6 expires.
            if (age > response_timeout)
                timeout_query(spkt);
        }
    }
    long didsomething = static_cast<long>(start_cb.tv_sec - start_tv.tv_sec);
    QC_TRACE(3, ("timeout_queries: didsomething is %d, age is %ld\n",
                 didsomething > response_timeout, didsomething));
    if (didsomething > response_timeout) {
        QC_TRACE(3, ("timeout_queries: bail!\n"));
        // loopexit lets the callbacks already active finish before the loop ends. shutting_down
        // makes xmt_timer_cb return without sending if it is among them.
        event_base_loopexit(base, nullptr);
        shutting_down = TRUE;
    }
}
