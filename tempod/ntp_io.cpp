// Sockets, packet input and output, the reference clock devices and the
// input handler.
#include "ntp_io.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alloc.h"
#include "cmn_assert.h"
#include "control.h"
#include "exit_hook.h"
#include "init_lib.h"
#include "interface.h"
#include "iosignal.h"
#include "logging.h"
#include "peer.h"
#include "receive.h"
#include "recvbuf.h"
#include "refclock.h"
#include "socktoa.h"
#include "systime.h"
#include "timer.h"
#include "watched_fds.h"
#include "worker.h"

#define NTP_PORT 123
#define SCRATCH_SIZE 1000 // what the handler reads data it throws away into
#define IPTOS_EXPEDITED 0xb8

u_long packets_received;
u_long packets_dropped;
u_long packets_ignored;
u_long packets_sent;
u_long packets_notsent;
u_long handler_calls;
u_long handler_pkts;
u_long io_timereset;
int broadcast_client_enabled;
int io_kernel_stamps;
clock_io *refio;

static u_char scratch[SCRATCH_SIZE]; // the input handler's only

// ---------------------------------------------------------------------
// What the handler leaves for the main loop

// Messages noted in the handler, logged by io_run_deferred. A slot is
// free while its kind (a lock-free atomic) is IOMSG_NONE; the handler fills
// a free slot and then publishes its kind; the main line reads and frees
// slots, and io_msgs_lost, only with SIGIO blocked.
enum io_msg_kind {
    IOMSG_NONE,
    IOMSG_SELECT_ERROR, // fd: the descriptor count given to poll
    IOMSG_BAD_FD,
    IOMSG_CLOCK_READ,
    IOMSG_CLOCK_EOF,
    IOMSG_RECVFROM,
    IOMSG_NOTHING_READ,
};
struct io_msg {
    std::atomic<int> kind; // IOMSG_NONE: free slot
    int fd;
    int err;
    const clock_io *clock; // device messages: the record, looked up again on refio
    u_long count;
};
static constexpr int IO_MSG_SLOTS = 32;
static io_msg io_msgs[IO_MSG_SLOTS];
static u_long io_msgs_lost;                // noted with the table full
static std::atomic<bool> io_msgs_pending;

// Reads of one descriptor in one handler call. A sender as fast as the
// handler would otherwise keep it draining one socket (into scratch once
// the pool is empty), and every signal raised meanwhile would run it again
// at once: the main loop would never run. So once a descriptor reaches the
// limit the handler reads nothing more (the kernel queues, then drops)
// until the main loop has worked off the full queue; the main loop then
// raises SIGIO for the rest, which gets an arrival time of its own. The
// hold lasts until the queue is empty, not merely until the next pass:
// the main loop admits signals around every buffer it runs, and a release
// there would let the handler read another round per buffer run, so that
// the queue (and the pool, which grows by every shortfall) would grow
// without bound under a flood while replies dwindled. For the same reason
// the handler also holds, reading nothing, once DRAIN_LIMIT buffers wait
// in the full queue: a flood that arrives a few datagrams per signal never
// reaches the per-descriptor limit, yet outruns the main loop all the same.
// So the queue stays below DRAIN_LIMIT plus one round per descriptor, and
// what the main loop cannot answer is dropped by the kernel, at no cost to
// the main loop.
static constexpr int DRAIN_LIMIT = 256;
static std::atomic<bool> input_left; // lock-free atomic: the handler sets, the main loop clears

// Ready asynchronous readers, by descriptor: lock-free atomics, the
// handler sets, the main loop takes.
static std::atomic<unsigned long long> reader_marks[ACTIVEFDS_SIZE / 64];
static std::atomic<bool> reader_marked;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<unsigned long long>::is_always_lock_free,
              "handler marks must be lock-free");

// Signal context.
static void note_msg(io_msg_kind kind, int fd, int err, const clock_io *clock = nullptr)
{
    for (io_msg &m : io_msgs) {
        int k = m.kind.load(std::memory_order_relaxed);
        if (k == kind && m.fd == fd && m.err == err && m.clock == clock) {
            m.count++;
            io_msgs_pending.store(true);
            return;
        }
    }
    for (io_msg &m : io_msgs) {
        if (m.kind.load(std::memory_order_relaxed) == IOMSG_NONE) {
            m.fd = fd;
            m.err = err;
            m.clock = clock;
            m.count = 1;
            m.kind.store(kind, std::memory_order_release);
            io_msgs_pending.store(true);
            return;
        }
    }
    io_msgs_lost++;
    io_msgs_pending.store(true);
}

static void note_bad_fd(int fd)
{
    note_msg(IOMSG_BAD_FD, fd, 0);
}

static void mark_reader(int fd)
{
    reader_marks[fd >> 6].fetch_or(1ULL << (fd & 63));
    reader_marked.store(true);
}

static bool take_reader_mark(int fd)
{
    if (fd < 0 || fd >= ACTIVEFDS_SIZE)
        return false;
    unsigned long long bit = 1ULL << (fd & 63);
    return (reader_marks[fd >> 6].fetch_and(~bit) & bit) != 0;
}

// Clock devices that are terminals: a read of 0 octets there means no data.
// Read by the handler; written by the main line with SIGIO blocked.
static fd_bitmap tty_fds;

static void set_bit(fd_bitmap *s, int fd, bool on)
{
    if (fd < 0 || fd >= ACTIVEFDS_SIZE)
        return;
    if (on)
        s->words[fd >> 6] |= 1ULL << (fd & 63);
    else
        s->words[fd >> 6] &= ~(1ULL << (fd & 63));
}

// ---------------------------------------------------------------------
// Sockets

// The address without its scope id (the bind message prints it apart).
static const char *addr_noscope(const sockaddr_u *addr)
{
    sockaddr_u copy = *addr;
    if (IS_IPV6(&copy))
        SET_SCOPE(&copy, 0);
    return socktoa(&copy);
}

int open_socket(sockaddr_u *addr, int bcast, int turn_off_reuse, local_interface *interf)
{
    if (IS_IPV6(addr) && !ipv6_works)
        return -1;

    int fd = socket(AF(addr), SOCK_DGRAM, 0);
    if (fd == -1) {
        int err = errno;
        msyslog(LOG_ERR, "socket(AF_INET%s, SOCK_DGRAM, 0) failed on address %s: %m",
                IS_IPV6(addr) ? "6" : "", socktoa(addr));
        if (err == EPROTONOSUPPORT || err == EAFNOSUPPORT || err == EPFNOSUPPORT) {
            errno = err;
            return -1;
        }
        errno = err;
        msyslog(LOG_ERR,
                "unexpected socket() error %m code %d (not EPROTONOSUPPORT nor "
                "EAFNOSUPPORT nor EPFNOSUPPORT) - exiting",
                err);
        lib_exit(1);
    }
    fd = move_fd(fd);

    int on = 1;
    int reuse = turn_off_reuse ? 0 : 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        int err = errno;
        msyslog(LOG_ERR, "setsockopt SO_REUSEADDR %s fails for address %s: %m",
                turn_off_reuse ? "off" : "on", socktoa(addr));
        close(fd);
        errno = err;
        return -1;
    }

    if (IS_IPV6(addr)) {
        // Without it the IPv6 wildcard takes the IPv4 port as well.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0)
            msyslog(LOG_ERR, "setsockopt IPV6_V6ONLY on fails on address %s: %m",
                    socktoa(addr));
    } else if (IS_IPV4(addr)) {
        int tos = IPTOS_EXPEDITED;
        if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0)
            msyslog(LOG_ERR, "setsockopt IP_TOS (%02x) fails on address %s: %m", tos,
                    socktoa(addr));
        if (bcast)
            socket_broadcast_enable(interf, fd, addr);
    }

    if (bind(fd, &addr->sa, SOCKLEN(addr)) != 0) {
        int err = errno;
        if (!turn_off_reuse || debug > 1) {
            char scope[16] = "";
            if (IS_IPV6(addr) && SCOPE(addr) != 0)
                std::snprintf(scope, sizeof(scope), "%%%u", SCOPE(addr));
            msyslog(LOG_ERR, "bind(%d) AF_INET%s %s%s#%d%s flags 0x%x failed: %m", fd,
                    IS_IPV6(addr) ? "6" : "", addr_noscope(addr), scope, SRCPORT(addr),
                    IS_MCAST(addr) ? " (multicast)" : "",
                    interf != nullptr ? interf->flags : 0u);
        }
        close(fd);
        errno = err;
        return -1;
    }
    if (debug > 3)
        mprintf("bind(%d) AF_INET%s, addr %s%%%d#%d, flags 0x%x\n", fd,
                IS_IPV6(addr) ? "6" : "", addr_noscope(addr),
                IS_IPV6(addr) ? static_cast<int>(SCOPE(addr)) : 0, SRCPORT(addr),
                interf != nullptr ? interf->flags : 0u);

    if (turn_off_reuse) {
        // Bound exclusively: a second daemon's wildcard bind fails. Now let
        // the per-address sockets of this one share the port.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
            msyslog(LOG_ERR, "setsockopt SO_REUSEADDR %s fails for address %s: %m", "on",
                    socktoa(addr));
    }

    // The kernel stamps each datagram as it arrives: a datagram read late
    // in a burst keeps its own arrival time (read_socket_batch).
    if (io_kernel_stamps && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0)
        msyslog(LOG_ERR, "setsockopt SO_TIMESTAMPNS on fails on address %s: %m", socktoa(addr));

    make_socket_nonblocking(fd);
    init_socket_sig(fd);
    add_fd_to_list(fd, FD_TYPE_SOCKET);
    if (debug > 3)
        mprintf("flags for fd %d: 0x%x\n", fd, fcntl(fd, F_GETFL, 0));
    return fd;
}

// ---------------------------------------------------------------------
// Broadcast

int socket_broadcast_enable(local_interface *iface, int fd, sockaddr_u *addr)
{
    if (IS_IPV4(addr)) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
            msyslog(LOG_ERR, "setsockopt(SO_BROADCAST) enable failure on address %s: %m",
                    socktoa(addr));
        else if (debug > 1)
            mprintf("Broadcast enabled on socket %d for address %s\n", fd, socktoa(addr));
    }
    if (iface != nullptr)
        iface->flags |= INT_BCASTXMIT;
    return TRUE;
}

void enable_broadcast(local_interface *iface, sockaddr_u *baddr)
{
    socket_broadcast_enable(iface, iface->fd, baddr);
}

// Another record already receives broadcasts to this address (Linux lets
// two sockets with SO_REUSEADDR bind it; each broadcast is read once).
static bool bcast_held_elsewhere(const local_interface *ep)
{
    for (const local_interface *o = ep_list; o != nullptr; o = o->link)
        if (o != ep && (o->flags & INT_BCASTOPEN) && o->bfd != -1 &&
            ADDR_EQ(&o->bcast, &ep->bcast))
            return true;
    return false;
}

void io_setbclient(void)
{
    int nif = 0;
    set_reuseaddr(1);
    for (local_interface *interf = ep_list; interf != nullptr; interf = interf->link) {
        if (interf->flags & (INT_WILDCARD | INT_LOOPBACK))
            continue;
        if (interf->ignore_packets)
            continue;
        if (!(interf->flags & INT_BROADCAST))
            continue;
        if (!IS_IPV4(&interf->sin))
            cmn_assertion_failed("ntp_io", __LINE__, CMN_ASSERTIONTYPE_REQUIRE,
                                 "(2 == ((&interf->sin)->sa.sa_family))");
        if (interf->flags & INT_BCASTOPEN) {
            nif++;
            continue;
        }
        SET_AF(&interf->bcast, AF_INET);
        if (bcast_held_elsewhere(interf))
            continue;
        int fd = open_socket(&interf->bcast, 1, 0, interf);
        if (fd != -1) {
            sigio_guard masked;
            interf->bfd = fd;
            interf->flags |= INT_BCASTOPEN;
        }
        if (interf->bfd != -1) {
            nif++;
            msyslog(LOG_INFO, "Listen for broadcasts to %s on interface #%d %s",
                    socktoa(&interf->bcast), interf->ifnum, interf->name);
        } else if (errno != EADDRINUSE) {
            msyslog(LOG_INFO, "failed to listen for broadcasts to %s on interface #%d %s",
                    socktoa(&interf->bcast), interf->ifnum, interf->name);
        }
    }
    set_reuseaddr(0);
    if (nif > 0) {
        broadcast_client_enabled = TRUE;
        if (debug > 0)
            mprintf("io_setbclient: listening to %d broadcast addresses\n", nif);
    } else {
        broadcast_client_enabled = FALSE;
        msyslog(LOG_ERR, "Unable to listen for broadcasts, no broadcast interfaces available");
    }
}

void io_unsetbclient(void)
{
    for (local_interface *ep = ep_list; ep != nullptr; ep = ep->link) {
        if (ep->flags & INT_WILDCARD)
            continue;
        if (!(ep->flags & INT_BCASTOPEN) || ep->bfd == -1)
            continue;
        msyslog(LOG_INFO, "stop listening for broadcasts to %s on interface #%d %s",
                socktoa(&ep->bcast), ep->ifnum, ep->name);
        int fd = ep->bfd;
        {
            sigio_guard masked;
            ep->bfd = -1;
            ep->flags &= ~INT_BCASTOPEN;
        }
        close_and_delete_fd_from_list(fd);
    }
    broadcast_client_enabled = FALSE;
}

// ---------------------------------------------------------------------
// Multicast

int addr_ismulticast(sockaddr_u *maddr)
{
    bool yes = IS_MCAST(maddr);
    if (!yes && debug > 3)
        mprintf("address %s is not multicast\n", socktoa(maddr));
    return yes ? TRUE : FALSE;
}

void enable_multicast_if(local_interface *iface, sockaddr_u *maddr)
{
    REQUIRE(((maddr)->sa.sa_family) == ((&iface->sin)->sa.sa_family));
    if (IS_IPV4(maddr)) {
        u_char off = 0;
        if (setsockopt(iface->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) != 0)
            msyslog(LOG_ERR,
                    "setsockopt IP_MULTICAST_LOOP failed: %m on socket %d, addr %s for "
                    "multicast address %s",
                    iface->fd, socktoa(&iface->sin), socktoa(maddr));
    } else if (IS_IPV6(maddr)) {
        u_int off = 0;
        if (setsockopt(iface->fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off)) != 0)
            msyslog(LOG_ERR,
                    "setsockopt IPV6_MULTICAST_LOOP failed: %m on socket %d, addr %s for "
                    "multicast address %s",
                    iface->fd, socktoa(&iface->sin), socktoa(maddr));
    }
}

int socket_multicast_enable(local_interface *iface, sockaddr_u *maddr)
{
    if (IS_IPV4(maddr)) {
        struct ip_mreq mreq {};
        mreq.imr_multiaddr = maddr->sa4.sin_addr;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(iface->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
            msyslog(LOG_ERR,
                    "setsockopt IP_ADD_MEMBERSHIP failed: %m on socket %d, addr %s for "
                    "%x / %x (%s)",
                    iface->fd, socktoa(&iface->sin), ntohl(mreq.imr_multiaddr.s_addr),
                    ntohl(mreq.imr_interface.s_addr), socktoa(maddr));
            return FALSE;
        }
        if (debug > 3)
            mprintf("Added IPv4 multicast membership on socket %d, addr %s for %x / %x (%s)\n",
                    iface->fd, socktoa(&iface->sin), ntohl(mreq.imr_multiaddr.s_addr),
                    ntohl(mreq.imr_interface.s_addr), socktoa(maddr));
    } else if (IS_IPV6(maddr)) {
        struct ipv6_mreq mreq6 {};
        mreq6.ipv6mr_multiaddr = SOCK_ADDR6(maddr);
        mreq6.ipv6mr_interface = iface->ifindex;
        if (setsockopt(iface->fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq6, sizeof(mreq6)) != 0) {
            msyslog(LOG_ERR,
                    "setsockopt IPV6_JOIN_GROUP failed: %m on socket %d, addr %s for "
                    "interface %u (%s)",
                    iface->fd, socktoa(&iface->sin), mreq6.ipv6mr_interface, socktoa(maddr));
            return FALSE;
        }
        if (debug > 3)
            mprintf("Added IPv6 multicast group on socket %d, addr %s for interface %u (%s)\n",
                    iface->fd, socktoa(&iface->sin), mreq6.ipv6mr_interface, socktoa(maddr));
    } else {
        return FALSE;
    }
    iface->flags |= INT_MCASTOPEN;
    iface->num_mcast++;
    return TRUE;
}

int socket_multicast_disable(local_interface *iface, sockaddr_u *maddr)
{
    if (find_addr_in_list(maddr) == nullptr) {
        if (debug > 3)
            mprintf("socket_multicast_disable(%s): not found\n", socktoa(maddr));
        return TRUE;
    }
    if (IS_IPV4(maddr)) {
        // The leave names the interface the join named (any), else the
        // kernel finds no such membership and keeps it.
        struct ip_mreq mreq {};
        mreq.imr_multiaddr = maddr->sa4.sin_addr;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(iface->fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
            msyslog(LOG_ERR,
                    "setsockopt IP_DROP_MEMBERSHIP failed: %m on socket %d, addr %s for "
                    "%x / %x (%s)",
                    iface->fd, socktoa(&iface->sin), ntohl(mreq.imr_multiaddr.s_addr),
                    ntohl(mreq.imr_interface.s_addr), socktoa(maddr));
            return FALSE;
        }
    } else if (IS_IPV6(maddr)) {
        struct ipv6_mreq mreq6 {};
        mreq6.ipv6mr_multiaddr = SOCK_ADDR6(maddr);
        mreq6.ipv6mr_interface = iface->ifindex;
        if (setsockopt(iface->fd, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &mreq6, sizeof(mreq6)) != 0) {
            msyslog(LOG_ERR,
                    "setsockopt IPV6_LEAVE_GROUP failure: %m on socket %d, addr %s for %d (%s)",
                    iface->fd, socktoa(&iface->sin), static_cast<int>(iface->ifindex),
                    socktoa(maddr));
            return FALSE;
        }
    } else {
        return FALSE;
    }
    if (iface->num_mcast > 0)
        iface->num_mcast--;
    if (iface->num_mcast == 0)
        iface->flags &= ~INT_MCASTOPEN;
    return TRUE;
}

void io_multicast_add(sockaddr_u *addr)
{
    if (!addr_ismulticast(addr))
        return;
    if (find_flagged_addr_in_list(addr, INT_MCASTOPEN) != nullptr) {
        msyslog(LOG_INFO, "Duplicate request found for multicast address %s", socktoa(addr));
        return;
    }

    local_interface *ep = new_interface(nullptr);
    ep->sin = *addr;
    SET_PORT(&ep->sin, NTP_PORT);
    ep->family = static_cast<u_short>(AF(addr));
    ZERO_SOCK(&ep->mask);
    SET_AF(&ep->mask, AF(addr));
    SET_PORT(&ep->mask, NTP_PORT);
    if (IS_IPV4(addr))
        SET_ADDR4N(&ep->mask, 0xffffffffu);
    else
        std::memset(&SOCK_ADDR6(&ep->mask), 0xff, sizeof(struct in6_addr));

    set_reuseaddr(1);
    ep->bfd = -1;
    ep->fd = open_socket(&ep->sin, 0, 0, ep);
    set_reuseaddr(0);

    if (ep->fd != -1) {
        ep->ignore_packets = FALSE;
        ep->flags |= INT_MCASTIF;
        std::snprintf(ep->name, sizeof(ep->name), "%s", "multicast");
        if (debug > 1)
            print_interface(ep, "multicast add ", "\n");
        {
            sigio_guard masked;
            add_interface(ep);
        }
        log_listen_address(ep);
    } else {
        delete_interface(ep);
        ep = IS_IPV6(addr) ? any6_interface : any_interface;
        if (ep == nullptr) {
            msyslog(LOG_ERR, "No multicast socket available to use for address %s",
                    socktoa(addr));
            return;
        }
        ep->bcast = *addr;
        msyslog(LOG_ERR, "multicast address %s using wildcard interface #%d %s", socktoa(addr),
                ep->ifnum, ep->name);
    }

    if (socket_multicast_enable(ep, addr))
        msyslog(LOG_INFO, "Joined %s socket to multicast group %s", socktoa(&ep->sin),
                socktoa(addr));
    else
        msyslog(LOG_ERR, "Failed to join %s socket to multicast group %s", socktoa(&ep->sin),
                socktoa(addr));
    add_addr_to_list(addr, ep);
}

void io_multicast_del(sockaddr_u *addr)
{
    if (!addr_ismulticast(addr)) {
        msyslog(LOG_ERR, "invalid multicast address %s", socktoa(addr));
        return;
    }
    local_interface *ep = find_flagged_addr_in_list(addr, INT_MCASTOPEN);
    if (ep != nullptr)
        socket_multicast_disable(ep, addr);
    delete_addr_from_list(addr);

    // The group's own record holds no group any more: it goes as a record
    // whose address has gone, so that a later add starts afresh.
    if (ep != nullptr && (ep->flags & INT_MCASTIF) && !(ep->flags & INT_WILDCARD) &&
        ep->num_mcast == 0) {
        {
            sigio_guard masked;
            remove_interface(ep);
        }
        while (ep->peers != nullptr) {
            struct peer *first = ep->peers;
            set_peerdstadr(first, nullptr);
            if (ep->peers == first)
                break; // not unbound: do not spin
        }
        ctl_trap_interface_gone(ep);
        delete_interface(ep);
    }
}

// ---------------------------------------------------------------------
// Output

void sendpkt(sockaddr_u *dest, local_interface *src, int ttl, const void *pkt, int len)
{
    bool ismcast = IS_MCAST(dest);
    const char *pfx = ismcast ? "\tMCAST\t***** " : "";
    if (ismcast)
        src = IS_IPV6(dest) ? mc6_list : mc4_list;
    if (src == nullptr) {
        if (debug > 1)
            mprintf("%ssendpkt(dst=%s, ttl=%d, len=%d): no interface - IGNORED\n", pfx,
                    socktoa(dest), ttl, len);
        return;
    }
    for (local_interface *ep = src; ep != nullptr; ep = ismcast ? ep->mc_link : nullptr) {
        if (debug > 1)
            mprintf("%ssendpkt(%d, dst=%s, src=%s, ttl=%d, len=%d)\n", pfx, ep->fd,
                    socktoa(dest), socktoa(&ep->sin), ttl, len);
        if (ismcast && ttl > 0 && ttl != ep->last_ttl) {
            int rc;
            if (IS_IPV4(dest)) {
                u_char mttl = static_cast<u_char>(ttl);
                rc = setsockopt(ep->fd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof(mttl));
            } else {
                int hops = ttl;
                rc = setsockopt(ep->fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
            }
            if (rc == 0)
                ep->last_ttl = ttl;
            else
                msyslog(LOG_ERR,
                        "setsockopt IP_MULTICAST_TTL/IPV6_MULTICAST_HOPS fails on address %s: %m",
                        socktoa(&ep->sin));
        }
        ssize_t cc = sendto(ep->fd, pkt, static_cast<size_t>(len), 0, &dest->sa, SOCKLEN(dest));
        if (cc == -1) {
            ep->notsent++;
            packets_notsent++;
        } else {
            ep->sent++;
            packets_sent++;
        }
    }
}

// ---------------------------------------------------------------------
// Input (signal context from here to the main-loop part below)

// The receiver of device buffers whose driver filters its input: the filter
// runs here, on the main loop, and decides whether the driver sees it.
void refclock_filtered_recv(recvbuf *rb)
{
    clock_io *rp = refio;
    while (rp != nullptr && !(rp->fd == rb->fd && rp->srcclock == rb->recv_peer))
        rp = rp->next;
    if (rp == nullptr || rp->io_input == nullptr)
        return; // closed meanwhile
    if ((*rp->io_input)(rb) == 0)
        return; // consumed
    {
        sigio_guard masked;
        rp->recvcount++;
        packets_received++;
    }
    (*rp->clock_recv)(rb);
}

int read_refclock_packet(int fd, clock_io *rp, l_fp ts)
{
    recvbuf *rb = get_free_recv_buffer();
    if (rb == nullptr) {
        ssize_t n = read(fd, scratch, sizeof(scratch));
        if (n > 0)
            packets_dropped++;
        return static_cast<int>(n);
    }
    size_t buflen = (rp->datalen >= 1 && rp->datalen <= RX_BUFF_SIZE)
                        ? static_cast<size_t>(rp->datalen)
                        : static_cast<size_t>(RX_BUFF_SIZE);
    ssize_t i;
    do
        i = read(fd, rb->recv_buffer, buflen);
    while (i < 0 && errno == EINTR);
    if (i <= 0) {
        int saved = errno;
        freerecvbuf(rb);
        errno = saved;
        return static_cast<int>(i);
    }
    rb->recv_length = static_cast<int>(i);
    rb->recv_peer = rp->srcclock;
    rb->dstadr = nullptr;
    rb->fd = fd;
    rb->recv_time = ts;
    // a filtered buffer is counted once its filter has let it through
    if (indicate_refclock_packet(rp, rb) == 0 && rp->io_input == nullptr) {
        rp->recvcount++;
        packets_received++;
    }
    return static_cast<int>(i);
}

// A buffer filled with a datagram of len octets goes to the full list,
// counted for its record.
static void queue_datagram(recvbuf *rb, int len, local_interface *itf, int fd, l_fp arrival)
{
    rb->recv_length = len;
    rb->dstadr = itf;
    rb->fd = fd;
    rb->recv_time = arrival;
    rb->receiver = receive;
    add_full_recv_buffer(rb);
    itf->received++;
    packets_received++;
}

int read_network_packet(int fd, local_interface *itf, l_fp ts)
{
    recvbuf *rb = get_free_recv_buffer();
    if (rb == nullptr || itf->ignore_packets) {
        if (rb != nullptr)
            freerecvbuf(rb);
        sockaddr_u from;
        socklen_t fromlen = sizeof(from);
        ssize_t n = recvfrom(fd, scratch, sizeof(scratch), 0, &from.sa, &fromlen);
        // only a datagram that was there counts
        if (n > 0) {
            if (itf->ignore_packets)
                packets_ignored++;
            else
                packets_dropped++;
        }
        return static_cast<int>(n);
    }
    socklen_t fromlen = sizeof(rb->recv_srcadr);
    ssize_t n = recvfrom(fd, rb->recv_buffer, sizeof(rb->recv_buffer), 0, &rb->recv_srcadr.sa,
                         &fromlen);
    if (n == 0 || (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        int saved = errno;
        freerecvbuf(rb);
        errno = saved;
        return static_cast<int>(n);
    }
    if (n < 0) {
        int saved = errno;
        note_msg(IOMSG_RECVFROM, fd, saved);
        freerecvbuf(rb);
        errno = saved;
        return static_cast<int>(n);
    }
    queue_datagram(rb, static_cast<int>(n), itf, fd, ts);
    return static_cast<int>(n);
}

static int handler_reads; // reads of the current input_handler call (handler only)

static void mark_worker(int fd)
{
    handler_reads++;
    mark_blocking_resp_readable(fd);
}

// Datagrams taken by one recvmmsg, each into a pool buffer with room for
// its kernel time stamp (handler only: SIGIO is blocked while it runs).
static constexpr int READ_BATCH = 64;
static constexpr size_t STAMP_ROOM = CMSG_SPACE(sizeof(struct timespec)) + 64;
static mmsghdr batch_msgs[READ_BATCH];
static iovec batch_iov[READ_BATCH];
static recvbuf *batch_bufs[READ_BATCH];
alignas(cmsghdr) static u_char batch_ctl[READ_BATCH][STAMP_ROOM];

l_fp io_arrival_time(const msghdr *m, l_fp ts)
{
    if (m->msg_controllen == 0 || (m->msg_flags & MSG_CTRUNC))
        return ts;
    for (cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(m), c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len < CMSG_LEN(sizeof(struct timespec)))
            continue;
        struct timespec k;
        std::memcpy(&k, CMSG_DATA(c), sizeof(k));
        if (k.tv_sec == 0 && k.tv_nsec == 0)
            return ts;
        l_fp stamp;
        ostime_to_systime(k, &stamp);
        return stamp;
    }
    return ts;
}

// Up to want datagrams of a socket in one call, queued in the order read.
// Returns how many were read (a zero-length one included), 0 when the
// socket had none, -1 on an error (noted). *more is cleared when the
// socket is known to be empty (a short count) or to stop for this call (a
// zero-length datagram ends the draining, as with one read at a time).
static int read_socket_batch(int fd, local_interface *itf, l_fp ts, int want, bool *more)
{
    int k = 0;
    while (k < want && free_recvbufs > 0) {
        recvbuf *rb = get_free_recv_buffer_for_read();
        if (rb == nullptr)
            break;
        batch_bufs[k] = rb;
        batch_iov[k] = {rb->recv_buffer, sizeof(rb->recv_buffer)};
        msghdr &h = batch_msgs[k].msg_hdr;
        h.msg_name = &rb->recv_srcadr.sa;
        h.msg_namelen = sizeof(rb->recv_srcadr);
        h.msg_iov = &batch_iov[k];
        h.msg_iovlen = 1;
        h.msg_control = batch_ctl[k];
        h.msg_controllen = sizeof(batch_ctl[k]);
        h.msg_flags = 0;
        batch_msgs[k].msg_len = 0;
        k++;
    }
    int n = recvmmsg(fd, batch_msgs, static_cast<unsigned>(k), MSG_DONTWAIT, nullptr);
    int saved = errno;
    if (n < 0 && saved != EAGAIN && saved != EWOULDBLOCK)
        note_msg(IOMSG_RECVFROM, fd, saved);
    int got = n > 0 ? n : 0;
    if (got < k)
        *more = false;
    int i = 0;
    for (; i < got; i++) {
        recvbuf *rb = batch_bufs[i];
        int len = static_cast<int>(batch_msgs[i].msg_len);
        if (len == 0) {
            *more = false;
            freerecvbuf(rb);
            continue;
        }
        rb->recv_length = len;
        clear_recv_tail(rb);
        queue_datagram(rb, len, itf, fd, io_arrival_time(&batch_msgs[i].msg_hdr, ts));
    }
    for (; i < k; i++)
        freerecvbuf(batch_bufs[i]);
    errno = saved;
    return n < 0 ? -1 : n;
}

// Every queued datagram of a socket, at most DRAIN_LIMIT: several per call
// into free buffers, one at a time into scratch without them (or when the
// record drops its packets). A short count ends it, without a failing
// extra read.
static void drain_socket(int fd, local_interface *ep, l_fp ts)
{
    int n = 0;
    bool more = true;
    while (more && n < DRAIN_LIMIT) {
        handler_reads++;
        if (ep->ignore_packets || free_recvbufs == 0) {
            int r = read_network_packet(fd, ep, ts);
            if (r <= 0)
                return;
            n++;
            continue;
        }
        int want = DRAIN_LIMIT - n < READ_BATCH ? DRAIN_LIMIT - n : READ_BATCH;
        int r = read_socket_batch(fd, ep, ts, want, &more);
        if (r <= 0)
            return;
        n += r;
    }
    if (more)
        input_left.store(true);
}

void input_handler(l_fp *cts)
{
    handler_calls++;
    if (input_left.load())
        return; // held until the main loop has worked off the queue
    if (full_recvbufs >= DRAIN_LIMIT) {
        input_left.store(true); // a round's worth is waiting already
        return;
    }
    l_fp ts = *cts;

    int n = watched_poll(note_bad_fd);
    if (n < 0) {
        if (errno != EINTR)
            note_msg(IOMSG_SELECT_ERROR, maxactivefd + 1, errno);
        return;
    }
    if (n == 0)
        return;
    handler_pkts++;
    handler_reads = 0;

    // reference clock devices
    for (clock_io *rp = refio; rp != nullptr; rp = rp->next) {
        int fd = rp->fd;
        if (fd < 0 || !watched_ready(fd))
            continue;
        handler_reads++;
        int r, n = 0;
        do
            r = read_refclock_packet(fd, rp, ts);
        while (r > 0 && ++n < DRAIN_LIMIT);
        if (r > 0) {
            input_left.store(true);
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            note_msg(IOMSG_CLOCK_READ, fd, errno, rp);
            watched_drop(fd);
        } else if (r == 0 && (!fd_isset(&tty_fds, fd) || watched_hungup(fd))) {
            // end of file; a terminal reads 0 octets when idle, and also
            // when its line has gone (hung up, as a pty once its master
            // closes)
            note_msg(IOMSG_CLOCK_EOF, fd, 0, rp);
            watched_drop(fd);
        }
    }

    // sockets: every queued datagram of each ready one
    for (local_interface *ep = ep_list; ep != nullptr; ep = ep->link) {
        int fd = ep->fd;
        if (fd >= 0 && watched_ready(fd))
            drain_socket(fd, ep, ts);
        fd = ep->bfd;
        if ((ep->flags & INT_BCASTOPEN) && fd >= 0 && watched_ready(fd))
            drain_socket(fd, ep, ts);
    }

    // asynchronous readers: run by the main loop
    for (asyncio_reader *r = asyncio_reader_list, *next; r != nullptr; r = next) {
        next = r->link;
        if (r->fd >= 0 && watched_ready(r->fd)) {
            mark_reader(r->fd);
            handler_reads++;
        }
    }

    // worker responses: run by the main loop
    watched_ready_workers(mark_worker);

    watched_poll_done();
    if (handler_reads == 0 && debug != 0)
        note_msg(IOMSG_NOTHING_READ, -1, 0);
}

// ---------------------------------------------------------------------
// Main loop

int io_work_pending(void)
{
    return (io_msgs_pending.load() || reader_marked.load() || input_left.load() ||
            have_marked_blocking_resps())
               ? TRUE
               : FALSE;
}

int io_input_held(void)
{
    return input_left.load() ? TRUE : FALSE;
}

void io_handler(void)
{
    if (io_work_pending())
        return;
    wait_for_signal();
}

static const char *clock_name(const clock_io *noted)
{
    for (const clock_io *rp = refio; rp != nullptr; rp = rp->next)
        if (rp == noted && rp->srcclock != nullptr)
            return refnumtoa(&rp->srcclock->srcadr);
    return "refclock";
}

static void log_msgs(void)
{
    if (!io_msgs_pending.exchange(false))
        return;
    struct io_msg_copy {
        int kind, fd, err;
        const clock_io *clock;
        u_long count;
    } copy[IO_MSG_SLOTS];
    int ncopy = 0;
    u_long lost;
    // the watched set as it is now (the handler drops bad descriptors)
    char watched[256 + 2];
    {
        sigio_guard masked;
        std::snprintf(watched, sizeof(watched), "%s", fdbits(maxactivefd, &activefds));
        for (io_msg &m : io_msgs) {
            int k = m.kind.load();
            if (k == IOMSG_NONE)
                continue;
            copy[ncopy++] = {k, m.fd, m.err, m.clock, m.count};
            m.kind.store(IOMSG_NONE);
        }
        lost = io_msgs_lost;
        io_msgs_lost = 0;
    }
    for (int i = 0; i < ncopy; i++) {
        const io_msg_copy &m = copy[i];
        errno = m.err;
        char times[32] = "";
        if (m.count > 1)
            std::snprintf(times, sizeof(times), " (%lu times)", m.count);
        switch (m.kind) {
        case IOMSG_SELECT_ERROR:
            msyslog(LOG_ERR, "select(%d, %s, 0L, 0L, &0.0) error: %m%s", m.fd, watched, times);
            break;
        case IOMSG_BAD_FD:
            msyslog(LOG_ERR, "Removing bad file descriptor %d from select set", m.fd);
            break;
        case IOMSG_CLOCK_READ:
            msyslog(LOG_ERR, "%s read: %m", clock_name(m.clock));
            break;
        case IOMSG_CLOCK_EOF:
            msyslog(LOG_ERR, "%s read EOF", clock_name(m.clock));
            break;
        case IOMSG_RECVFROM: {
            sockaddr_u none;
            ZERO_SOCK(&none);
            msyslog(LOG_ERR, "recvfrom(%s) fd=%d: %m%s", socktoa(&none), m.fd, times);
            break;
        }
        case IOMSG_NOTHING_READ:
            msyslog(LOG_DEBUG, "input_handler: select() returned 0%s", times);
            break;
        default:
            break;
        }
    }
    if (lost != 0)
        msyslog(LOG_ERR, "input_handler: %lu messages lost", lost);
}

static bool reader_listed(const asyncio_reader *reader)
{
    for (const asyncio_reader *r = asyncio_reader_list; r != nullptr; r = r->link)
        if (r == reader)
            return true;
    return false;
}

static bool readable_now(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLERR | POLLHUP));
}

int io_run_deferred(void)
{
    int handled = 0;
    // The handler adds nothing to the queue while the hold is on, so the
    // queue seen empty here stays empty until the raise.
    if (input_left.load() && !has_full_recv_buffer() && input_left.exchange(false))
        raise(SIGIO); // the rest of a long burst, with a time of its own
    log_msgs();
    drain_sigio_messages();

    if (reader_marked.exchange(false)) {
        for (asyncio_reader *r = asyncio_reader_list, *next; r != nullptr; r = next) {
            next = r->link;
            int fd = r->fd;
            if (!take_reader_mark(fd))
                continue;
            // One signal may announce several datagrams: read while there
            // is more (bounded), as long as the reader stays.
            for (int round = 0; round < 64; round++) {
                (*r->receiver)(r);
                handled++;
                if (!reader_listed(r) || r->fd != fd || !readable_now(fd))
                    break;
            }
        }
    }
    if (have_marked_blocking_resps())
        handled += process_marked_blocking_resps();
    return handled;
}

// ---------------------------------------------------------------------
// Devices, start-up and statistics (main loop)

int io_addclock(clock_io *rio)
{
    block_sigio();
    rio->active = TRUE;
    int flags = fcntl(rio->fd, F_GETFL, 0);
    if (flags == -1 || fcntl(rio->fd, F_SETFL, flags | O_NONBLOCK) == -1 ||
        init_clock_sig(rio->fd) != 0) {
        unblock_sigio();
        return FALSE;
    }
    set_bit(&tty_fds, rio->fd, isatty(rio->fd) != 0);
    rio->next = refio;
    refio = rio;
    add_fd_to_list(rio->fd, FD_TYPE_FILE);
    unblock_sigio();
    return TRUE;
}

void io_closeclock(clock_io *rio)
{
    block_sigio();
    rio->active = FALSE;
    bool listed = false;
    for (clock_io **pp = &refio; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == rio) {
            *pp = rio->next;
            rio->next = nullptr;
            listed = true;
            break;
        }
    }
    if (listed) {
        purge_recv_buffers_for_fd(rio->fd);
        set_bit(&tty_fds, rio->fd, false);
        close_and_delete_fd_from_list(rio->fd);
    }
    rio->fd = -1;
    unblock_sigio();
}

void kill_asyncio(int fd)
{
    (void)fd;
    block_sigio();
    maxactivefd = 0;
    while (fd_list != nullptr)
        close_and_delete_fd_from_list(fd_list->fd);
    unblock_sigio();
}

void io_clr_stats(void)
{
    sigio_guard masked;
    packets_dropped = 0;
    packets_ignored = 0;
    packets_received = 0;
    packets_sent = 0;
    packets_notsent = 0;
    handler_calls = 0;
    handler_pkts = 0;
    io_timereset = current_time;
}

void init_io(void)
{
    init_recvbuff(10);
    io_kernel_stamps = TRUE;
    interface_interval = 300;
    addremove_io_fd = tempod_addremove_io_fd;
    set_signal(input_handler);
}

void io_reset(void)
{
    sigio_guard masked;
    packets_received = packets_dropped = packets_ignored = 0;
    packets_sent = packets_notsent = handler_calls = handler_pkts = 0;
    io_timereset = 0;
    broadcast_client_enabled = FALSE;
    io_kernel_stamps = FALSE;
    refio = nullptr;
    for (io_msg &m : io_msgs)
        m.kind.store(IOMSG_NONE);
    io_msgs_lost = 0;
    io_msgs_pending.store(false);
    input_left.store(false);
    for (auto &w : reader_marks)
        w.store(0);
    reader_marked.store(false);
    std::memset(&tty_fds, 0, sizeof(tty_fds));
}
