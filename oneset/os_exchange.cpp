// oneset's servers, sockets, tick, requests and replies (see oneset.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "alloc.h"
#include "interval_timer.h"
#include "iosignal.h"
#include "keys.h"
#include "logging.h"
#include "ntp_packet.h"
#include "numtoa.h"
#include "oneset.h"
#include "os_trace.h"
#include "recvbuf.h"
#include "socktoa.h"
#include "systime.h"

// Sends client requests to a list of servers and turns their replies into samples of clock offset
// and delay. addserver fills the list, init_io opens the sockets and init_alarm starts a periodic
// signal that merely raises a flag. On each tick timer calls transmit for the servers that are
// due; input_handler queues arriving datagrams, and receive checks one and stores its sample
// through server_data. The two sides meet in event_time: it holds the tick at which a server is
// next due, and zero once its exchange is over. Servers must be listed before init_io, which sizes
// the receive buffers by their number.
constexpr int MODE_PASSIVE = 2;
constexpr int MODE_CLIENT = 3;
constexpr int MODE_SERVER = 4;
constexpr int REQUEST_POLL = 3;          // poll exponent of a request
// As a power of two in seconds: 2^-6 is about 16 ms.
constexpr int REQUEST_PRECISION = -6;
constexpr u_fp FP_SECOND = 0x10000;      // 1.0 s in 16.16
constexpr int DROP_READ = 100;           // octets read of a datagram that has no buffer

// transmit sends through this pointer, so a substitute sees the finished datagram and its
// destination in place of the socket.
sendpkt_fn xmit_sendpkt = sendpkt;

// Returns the former function so that a caller can put it back; null selects sendpkt again.
sendpkt_fn set_xmit_sendpkt(sendpkt_fn fn) {
    sendpkt_fn old = xmit_sendpkt;
    xmit_sendpkt = fn != nullptr ? fn : sendpkt;
    return old;
}

static timer_t tick_timer;

// ---- servers ---------------------------------------------------------------

server_record *add_server_record(const sockaddr_u *addr) {
    // The exchange relies on the zeroed record: no requests sent, no samples stored, and a null
    // link that ends the list.
    auto *server = static_cast<server_record *>(emalloc_zero(sizeof(server_record)));
    server->srcadr = *addr;
    // tail points at the link to be filled, so an empty list needs no case of its own and servers
    // keep the order in which they were added.
    server_record **tail = &sys_servers;
    while (*tail != nullptr)
        tail = &(*tail)->link;
    *tail = server;
    sys_numservers++;
    // Staggers the first requests by one tick each: the first server is due at tick 1, the second
    // at tick 2. The value must not be 0, which would mark the server as finished.
    server->event_time = static_cast<u_int64>(sys_numservers);
    return server;
}

// Ends a server's exchange; a server is counted complete once.
static void finish_server(server_record *server) {
    if (server->event_time == 0)
        return;
    server->event_time = 0;
    complete_servers++;
}

// Connecting a datagram socket sends nothing; it only makes the kernel look for a route and a
// source address. True therefore means that this host can address dst, not that a server answers
// there.
bool is_reachable(const sockaddr_u *dst) {
    int sockfd = socket(AF(dst), SOCK_DGRAM, 0);
    if (sockfd == -1)
        return false;
    bool ok = connect(sockfd, &dst->sa, SOCKLEN(dst)) == 0;
    close(sockfd);
    return ok;
}

// Lists the addresses of one name or numeric address. A name that does not resolve is skipped, so
// the run goes on with the others.
void addserver(const char *serv) {
    const char *service = "ntp";
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = ai_fam_templ;
    // Without a socket type the resolver could return the same address once for each type, and it
    // would be listed several times.
    hints.ai_socktype = SOCK_DGRAM;

    OS_TRACE(1, ("Looking for host %s and service %s\n", serv, service));
    struct addrinfo *addr_result = nullptr;
    int error = getaddrinfo(serv, service, &hints, &addr_result);
    if (error != 0) {
        // a resolver that cannot be used at all ends the run
        if (error == EAI_AGAIN || error == EAI_FAIL) {
            fprintf(stderr, "Exiting, name server cannot be used: %s (%d)", gai_strerror(error),
                    error);
            msyslog(LOG_ERR, "name server cannot be used: %s (%d)", gai_strerror(error), error);
            lib_exit(1);
        }
        fprintf(stderr, "Error resolving %s: %s (%d)\n", serv, gai_strerror(error), error);
        msyslog(LOG_ERR, "Can't find host %s: %s (%d)", serv, gai_strerror(error), error);
        return;
    }
    if (debug > 0 && addr_result != nullptr) {
        sockaddr_u first;
        ZERO_SOCK(&first);
        std::memcpy(&first, addr_result->ai_addr,
                    std::min<size_t>(addr_result->ai_addrlen, sizeof(first)));
        fprintf(stderr, "host found : %s\n", socktohost(&first));
    }
    // Each usable address becomes a server of its own: a name with three addresses, one of them
    // without a route, adds two records.
    for (struct addrinfo *ptr = addr_result; ptr != nullptr; ptr = ptr->ai_next) {
        sockaddr_u addr;
        ZERO_SOCK(&addr);
        std::memcpy(&addr, ptr->ai_addr, std::min<size_t>(ptr->ai_addrlen, sizeof(addr)));
        if (is_reachable(&addr))
            add_server_record(&addr);
    }
    freeaddrinfo(addr_result);
}

// Maps a reply's sender to its record. The first match wins, so when an address is listed twice
// the earlier record gets the replies.
server_record *findserver(const sockaddr_u *addr) {
    if (SRCPORT(addr) != NTP_PORT)
        return nullptr;
    for (server_record *server = sys_servers; server != nullptr; server = server->link)
        if (ADDR_EQ(addr, &server->srcadr))
            return server;
    return nullptr;
}

// The last listed multicast address, or null.
static server_record *multicast_server(void) {
    server_record *found = nullptr;
    for (server_record *server = sys_servers; server != nullptr; server = server->link)
        if (IS_MCAST(&server->srcadr))
            found = server;
    return found;
}

// ---- sockets and the tick ----------------------------------------------------

[[noreturn]] static void io_failure(const char *message) {
    msyslog(LOG_ERR, "%s", message);
    lib_exit(1);
}

void init_io(void) {
    // Taken from the list as it stands now: four listed servers ask for six buffers.
    init_recvbuff(sys_numservers + 2);

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = ai_fam_templ;
    // With a null host name this flag yields the wildcard addresses, which suit bind.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(nullptr, "ntp", &hints, &res) != 0) {
        msyslog(LOG_ERR, "getaddrinfo() failed: %m");
        lib_exit(1);
    }

    // nbsock is the common index of sock_family, fdmask and sock_fd; the bound keeps it inside
    // these arrays.
    for (struct addrinfo *ai = res; ai != nullptr && nbsock < MAX_AF; ai = ai->ai_next) {
        int sockfd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sockfd == -1) {
            // A kernel built without one of the families is no error; the other family's socket
            // can still do the work.
            if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT || errno == EPFNOSUPPORT)
                continue;
            msyslog(LOG_ERR, "socket() failed: %m");
            lib_exit(1);
        }
        int on = 1;
        if (setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1) {
            msyslog(LOG_ERR, "setsockopt() SO_REUSEADDR failed: %m");
            lib_exit(1);
        }
        // an IPv6 socket beside the IPv4 one: IPv6 only
        if (ai->ai_family == AF_INET6 &&
            setsockopt(sockfd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == -1) {
            msyslog(LOG_ERR, "setsockopt() IPV6_V6ONLY failed: %m");
            lib_exit(1);
        }
        sock_family[nbsock] = ai->ai_family;
        // Elsewhere the socket stays unbound and the kernel picks a free port at the first send.
        // That avoids both the privilege port 123 usually needs and a clash with a program that
        // already holds it.
        if (!debug && !simple_query && !unpriv_port) {
            if (bind(sockfd, ai->ai_addr, ai->ai_addrlen) < 0) {
                if (errno == EADDRINUSE)
                    io_failure("the NTP socket is in use, exiting");
                msyslog(LOG_ERR, "bind() fails: %m");
                lib_exit(1);
            }
        }
        fdmask[nbsock].fd = sockfd;
        fdmask[nbsock].events = POLLIN;
        fdmask[nbsock].revents = 0;
        // poll can report a datagram that is gone by the time it is read; a blocking socket would
        // then hang input_handler and stop the ticks from being served.
        int flags = fcntl(sockfd, F_GETFL, 0);
        if (flags == -1 || fcntl(sockfd, F_SETFL, flags | O_NONBLOCK) == -1) {
            msyslog(LOG_ERR, "fcntl(FNDELAY|FASYNC) fails: %m");
            lib_exit(1);
        }
        sock_fd[nbsock] = sockfd;
        // Counted last, so loops up to nbsock meet only entries that are completely filled.
        nbsock++;
    }
    freeaddrinfo(res);
}

// Runs in signal context, where few calls are permitted, so it leaves the tick's work to code
// outside the handler.
void alarming(int sig) {
    (void)sig;
    alarm_flag = 1;
}

void init_alarm(void) {
    struct sigevent sev;
    std::memset(&sev, 0, sizeof(sev));
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGALRM;
    alarm_flag = 0;
    // Without the tick nothing is ever sent: no reason to go on.
    if (interval_timer_calls.timer_create(CLOCK_REALTIME, &sev, &tick_timer) == -1) {
        fprintf(stderr, "init_alarm(): timer_create (...) FAILED\n");
        lib_exit(1);
    }
    // The handler must be in place before the timer is armed, because the default action of
    // SIGALRM ends the process.
    signal_no_reset(SIGALRM, alarming);
    struct itimerspec its;
    its.it_value.tv_sec = 0;
    // A zero first value would leave the timer disarmed. Nanoseconds must stay below 1000000000,
    // so TIMER_HZ has to be at least 2: a value of 1 would make the interval below invalid.
    its.it_value.tv_nsec = 1000000000L / (TIMER_HZ << 1);  // the first tick after 0.1 s
    its.it_interval.tv_sec = 0;
    its.it_interval.tv_nsec = 1000000000L / TIMER_HZ;      // then every 0.2 s
    if (interval_timer_calls.timer_settime(tick_timer, 0, &its, nullptr) == -1) {
        fprintf(stderr, "init_alarm(): timer_settime (...) FAILED\n");
        lib_exit(1);
    }
}

void timer(void) {
    // Advanced before the scan, so a server with event_time 1 is served by the first call.
    // Time-outs are counted in these ticks, not in seconds.
    current_time++;
    for (server_record *server = sys_servers; server != nullptr; server = server->link)
        if (server->event_time != 0 && server->event_time <= current_time)
            transmit(server);
}

// ---- requests ------------------------------------------------------------------

void server_data(server_record *server, s_fp d, const l_fp *c, u_fp e) {
    // A full filter ignores further samples, which keeps the index within the arrays.
    if (server->filter_nextpt >= NTP_SHIFT)
        return;
    u_short i = server->filter_nextpt;
    // One index serves all four arrays, so the entries at i belong to one sample; the count moves
    // on when they are complete.
    server->filter_delay[i] = d;
    server->filter_offset[i] = *c;
    server->filter_soffset[i] = lfp_to_sfp(c);
    server->filter_error[i] = e;
    server->filter_nextpt++;
}

// Books a missing sample, then either ends the server's exchange or sends the next request. Called
// by timer when a server is due, and by multicast_reply for a new one.
void transmit(server_record *server) {
    OS_TRACE(1, ("transmit(%s)\n", socktoa(&server->srcadr)));

    // the last request got no usable reply: an empty sample
    if (server->filter_nextpt < server->xmtcnt) {
        // Gives each unanswered request a sample, so a silent server finishes too. With
        // sys_samples 4, calls one to four send; the fifth stores the fourth empty sample and
        // finishes. sys_samples must not exceed NTP_SHIFT, where server_data stops counting, or
        // the test below would never hold.
        l_fp ts;
        L_CLR(&ts);
        server_data(server, 0, &ts, 0);
    }
    if (static_cast<int>(server->filter_nextpt) >= sys_samples) {
        finish_server(server);
        return;
    }

    pkt xpkt;
    std::memset(&xpkt, 0, sizeof(xpkt));
    xpkt.li_vn_mode = PKT_LI_VN_MODE(LEAP_NOTINSYNC, sys_version, MODE_CLIENT);
    xpkt.stratum = STRATUM_TO_PKT(STRATUM_UNSPEC);
    xpkt.ppoll = REQUEST_POLL;
    xpkt.precision = REQUEST_PRECISION;
    xpkt.rootdelay = FP_SECOND;
    xpkt.rootdisp = FP_SECOND;

    // Room for the header, a 4-octet key id and up to 64 octets of digest.
    u_char buf[LEN_PKT_NOMAC + 4 + 64];
    std::memset(buf, 0, sizeof(buf));
    if (sys_authenticate) {
        get_systime(&server->xmt);
        // Computing the MAC takes time after the clock was read, so the stamp is moved ahead by
        // sys_authdelay, a fraction of a second.
        l_fp delay;
        delay.l_ui = 0;
        delay.l_uf = sys_authdelay;
        L_ADD(&server->xmt, &delay);
        // The record keeps exactly the stamp that is sent, delay included, because origin_matches
        // compares the server's echo bit for bit.
        xpkt.xmt = server->xmt;
        pkt_encode(&xpkt, buf);
        // The key id goes right behind the header, where reply_authentic looks for it in a reply.
        // The length given to authencrypt covers the header alone.
        put_be32(buf + LEN_PKT_NOMAC, sys_authkey);
        // no MAC (0) for a key without a secret
        size_t maclen = authencrypt(sys_authkey, buf, LEN_PKT_NOMAC);
        xmit_sendpkt(&server->srcadr, buf, static_cast<int>(LEN_PKT_NOMAC + maclen));
        OS_TRACE(2, ("transmit auth to %s\n", socktoa(&server->srcadr)));
    } else {
        get_systime(&server->xmt);
        xpkt.xmt = server->xmt;
        pkt_encode(&xpkt, buf);
        xmit_sendpkt(&server->srcadr, buf, LEN_PKT_NOMAC);
        OS_TRACE(2, ("transmit to %s\n", socktoa(&server->srcadr)));
    }
    // If no sample arrives by this tick, timer calls transmit again, and that call books the empty
    // one.
    server->event_time = current_time + sys_timeout;
    server->xmtcnt++;
}

// Sends over the first socket of the destination's family. A missing socket ends the program; a
// failed send does not, and the request then simply times out.
void sendpkt(sockaddr_u *dest, const void *pkt, int len) {
    int sock = -1;
    for (int i = 0; i < nbsock; i++) {
        if (AF(dest) == sock_family[i]) {
            sock = sock_fd[i];
            break;
        }
    }
    if (sock == -1) {
        msyslog(LOG_ERR, "cannot find family compatible socket to send ntp packet");
        lib_exit(1);
    }
    if (sendto(sock, pkt, static_cast<size_t>(len), 0, &dest->sa, SOCKLEN(dest)) == -1) {
        // These report a passing shortage of buffer space, so the datagram is dropped without a
        // log entry.
        if (errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOBUFS) {
            // Finding the host name may change errno, and %m prints the value errno has at the
            // time of the log call.
            int err = errno;
            const char *host = socktohost(dest);
            errno = err;
            msyslog(LOG_ERR, "sendto(%s): %m", host);
        }
    }
}

// ---- input -----------------------------------------------------------------------

void input_handler(void) {
    // Takes one datagram per round until poll, which does not wait here, finds nothing more.
    for (;;) {
        for (int i = 0; i < nbsock; i++)
            fdmask[i].revents = 0;
        int n = poll(fdmask, static_cast<nfds_t>(nbsock), 0);
        if (n == 0)
            return;
        if (n == -1) {
            // A signal such as the tick can interrupt the call; that says nothing about the
            // sockets, so ask again.
            if (errno == EINTR)
                continue;
            msyslog(LOG_ERR, "poll() error: %m");
            return;
        }

        int fd = -1;
        for (int i = 0; i < nbsock; i++) {
            // The first readable socket is served; another one that is ready too is found again in
            // a later round.
            if (fdmask[i].revents & POLLIN) {
                fd = fdmask[i].fd;
                break;
            }
            // An error pending on a socket (a port unreachable, say) would
            // make every poll return at once: take it off.
            if (fdmask[i].revents & POLLERR) {
                int soerr = 0;
                socklen_t len = sizeof(soerr);
                // Reading SO_ERROR also clears it; the value itself is not needed.
                getsockopt(fdmask[i].fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
            }
        }
        if (fd < 0)
            return;  // nothing to read: an error or hang-up alone

        l_fp ts;
        // Read before any buffer work, since time spent between arrival and this stamp would count
        // as network delay.
        get_systime(&ts);

        recvbuf *rb = initializing ? nullptr : get_free_recv_buffer();
        if (rb == nullptr) {
            // The datagram must be consumed even when it cannot be kept, or poll would report it
            // again without end. A short read is enough: the kernel discards the rest of a
            // datagram.
            char junk[DROP_READ];
            if (read(fd, junk, sizeof(junk)) < 0) {
                // nothing there after all
            }
            continue;
        }

        socklen_t fromlen = sizeof(rb->recv_srcadr);
        ssize_t got = recvfrom(fd, rb->recv_buffer, sizeof(rb->recv_buffer), 0,
                               &rb->recv_srcadr.sa, &fromlen);
        if (got < 0) {
            // No datagram came of it, so the buffer goes back instead of being lost to later
            // rounds.
            freerecvbuf(rb);
            continue;
        }
        rb->recv_length = static_cast<int>(got);
        rb->fd = fd;
        rb->recv_time = ts;
        // From here the queue holds the buffer; its datagram is not evaluated in this function.
        add_full_recv_buffer(rb);
    }
}

// ---- replies -----------------------------------------------------------------------

// The reply's MAC (behind the 48-octet header) checks under sys_authkey;
// without -a every reply counts as authentic.
static bool reply_authentic(const recvbuf *rbufp, int has_mac) {
    if (!sys_authenticate)
        return true;
    bool is_authentic = false;
    // has_mac counts the octets behind the header; fewer than four cannot hold the key id read
    // next.
    if (has_mac >= 4) {
        keyid_t keyid = get_be32(rbufp->recv_buffer + LEN_PKT_NOMAC);
        // A reply under a different key id fails without its digest being computed.
        bool decrypt = keyid == sys_authkey &&
                       authdecrypt(sys_authkey, rbufp->recv_buffer, LEN_PKT_NOMAC,
                                   static_cast<size_t>(has_mac));
        OS_TRACE(4, ("receive: rpkt keyid=%ld sys_authkey=%ld decrypt=%ld\n",
                     static_cast<long>(keyid), static_cast<long>(sys_authkey),
                     static_cast<long>(decrypt)));
        is_authentic = decrypt;
    }
    OS_TRACE(1, ("receive: authentication %s\n", is_authentic ? "passed" : "failed"));
    return is_authentic;
}

// The reply answers the request last sent (there must be one).
static bool origin_matches(const pkt *rpkt, const server_record *server) {
    // Before the first request xmt is still zero, and a reply with a zero origin would match it.
    return server->xmtcnt > 0 && L_ISEQU(&rpkt->org, &server->xmt);
}

// A reply from an unlisted port-123 sender while a multicast address is
// listed: when it answers that address's request (and authenticates under
// -a), the sender becomes a server of its own and is asked at once. The
// reply itself gives no sample.
static void multicast_reply(const recvbuf *rbufp, const pkt *rpkt, int has_mac) {
    server_record *mc = multicast_server();
    if (mc == nullptr || SRCPORT(&rbufp->recv_srcadr) != NTP_PORT ||
        mc->mcast_servers >= MAX_MCAST_SERVERS || !origin_matches(rpkt, mc) ||
        !reply_authentic(rbufp, has_mac)) {
        OS_TRACE(1, ("receive: server not found\n"));
        return;
    }
    // Stops further requests to the multicast address. Its xmt stays as it was, so other
    // responders to the same request can still be added, up to MAX_MCAST_SERVERS; finish_server
    // counts the address once however many come.
    finish_server(mc);
    mc->mcast_servers++;
    // Sending now replaces the waiting tick given by add_server_record with a normal time-out.
    transmit(add_server_record(&rbufp->recv_srcadr));
}

// Evaluates one datagram in stages: form, sender, match with the request, authentication, then the
// sample. A datagram dropped before the match leaves the server's record as it was, and its
// time-out keeps running.
void receive(recvbuf *rbufp) {
    OS_TRACE(1, ("receive(%s)\n", socktoa(&rbufp->recv_srcadr)));

    int has_mac;
    if (rbufp->recv_length == LEN_PKT_NOMAC) {
        has_mac = 0;
    } else if (rbufp->recv_length < LEN_PKT_NOMAC) {
        OS_TRACE(1, ("receive: packet length %d\n", rbufp->recv_length));
        return;
    } else {
        // For example, 68 octets leave 20: a 4-octet key id and a 16-octet digest.
        has_mac = rbufp->recv_length - LEN_PKT_NOMAC;
    }

    pkt rpkt;
    pkt_decode(rbufp->recv_buffer, &rpkt);
    int version = PKT_VERSION(rpkt.li_vn_mode);
    if (version < NTP_OLDVERSION || version > NTP_VERSION)
        return;
    int mode = PKT_MODE(rpkt.li_vn_mode);
    // Stratum is still the wire value here. Zero must pass, because the rate-limit reply handled
    // below carries it.
    if ((mode != MODE_SERVER && mode != MODE_PASSIVE) || rpkt.stratum >= STRATUM_UNSPEC) {
        OS_TRACE(1, ("receive: mode %d stratum %d\n", mode, rpkt.stratum));
        return;
    }

    server_record *server = findserver(&rbufp->recv_srcadr);
    if (server == nullptr) {
        multicast_reply(rbufp, &rpkt, has_mac);
        return;
    }
    // A finished server takes no more replies (a late or repeated one would
    // count it complete twice).
    if (server->event_time == 0) {
        OS_TRACE(1, ("receive: server finished\n"));
        return;
    }
    // A late answer to an earlier request fails here, since xmt has been overwritten by the newer
    // one.
    if (!origin_matches(&rpkt, server)) {
        OS_TRACE(1, ("receive: pkt.org and peer.xmt differ\n"));
        return;
    }

    bool is_authentic = reply_authentic(rbufp, has_mac);
    // A history of the last eight replies, newest in the lowest bit, with 1 for a failed check:
    // starting from 0, fail, pass, pass gives 1, 2, 4.
    server->trust = static_cast<u_char>(server->trust << 1);
    if (!is_authentic)
        server->trust |= 1;

    // The server asks for fewer requests, so none follow; samples taken so far stay in the filter.
    if (PKT_LEAP(rpkt.li_vn_mode) == LEAP_NOTINSYNC && rpkt.stratum == STRATUM_PKT_UNSPEC &&
        refid_is(rpkt.refid, "RATE")) {
        msyslog(LOG_ERR, "%s rate limit response from server.", socktoa(&rbufp->recv_srcadr));
        finish_server(server);
        return;
    }

    server->leap = PKT_LEAP(rpkt.li_vn_mode);
    server->stratum = static_cast<u_char>(PKT_TO_STRATUM(rpkt.stratum));
    server->precision = rpkt.precision;
    server->rootdelay = rpkt.rootdelay;
    server->rootdisp = rpkt.rootdisp;
    server->refid = rpkt.refid;
    server->reftime = rpkt.reftime;
    // org receives the reply's transmit stamp, not its origin stamp.
    server->org = rpkt.xmt;

    // an insane reply: wait for the time-out and ask again
    if (L_ISZERO(&rpkt.rec) || L_ISGTU(&rpkt.rec, &rpkt.xmt)) {
        // No sample is stored, so the next transmit finds the count behind xmtcnt and books an
        // empty one.
        server->event_time = current_time + sys_timeout;
        return;
    }

    // t0 arrival, t1 the server's transmit, t2 its receive, t3 our transmit
    l_fp t10 = rpkt.xmt;
    // Example: sent at 100.0, received by the server at 100.6, answered at 100.7, arrived at
    // 100.3. t10 is 0.4 and t23 is 0.6, so the offset is their mean, 0.5, and the delay their
    // difference, 0.2: the 0.3 round trip less 0.1 inside the server. Halving before adding keeps
    // the sum of two large differences from overflowing.
    L_SUB(&t10, &rbufp->recv_time);
    l_fp t23 = rpkt.rec;
    L_SUB(&t23, &rpkt.org);
    // each half by an arithmetic shift of the 64-bit value
    l_fp offset = u64_to_lfp(static_cast<u_int64>(static_cast<int64>(lfp_to_u64(t10)) >> 1) +
                             static_cast<u_int64>(static_cast<int64>(lfp_to_u64(t23)) >> 1));
    l_fp dtmp = t23;
    L_SUB(&dtmp, &t10);
    s_fp delay = lfp_to_sfp(&dtmp);
    OS_TRACE(4, ("offset: %s, delay %s\n", mfptoa(offset.l_ui, offset.l_uf, 6), fptoa(delay, 5)));

    // Summed in 64 bits, since a delay near the 32-bit limit would overflow; the result is then
    // clamped to fit s_fp.
    int64 sdelay = static_cast<int64>(delay) + precision_fp(server->precision) + DELAY_FLOOR;
    if (sdelay > INT32_MAX)
        sdelay = INT32_MAX;
    // A delay that is still not positive makes the measurement unusable; it is stored with the
    // same zeros as a request without a reply.
    if (sdelay <= 0) {
        L_CLR(&offset);
        sdelay = 0;
    } else if (sdelay < NTP_MINDIST) {
        // Raises a tiny positive delay to the minimum, which also keeps it apart from the zero of
        // an empty sample.
        sdelay = NTP_MINDIST;
    }
    server_data(server, static_cast<s_fp>(sdelay), &offset, 0);

    // The last sample ends the exchange at once; otherwise the next request waits for the
    // time-out, which spaces the requests.
    if (static_cast<int>(server->filter_nextpt) >= sys_samples)
        finish_server(server);
    else
        server->event_time = current_time + sys_timeout;
}
