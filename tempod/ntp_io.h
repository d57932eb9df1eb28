// Sockets, packet input and output: the UDP socket of each local address
// (interface.h), broadcast and multicast reception and sending, sendpkt,
// the reference clock devices (clock_io), and the input handler that the
// SIGIO handler runs.
//
// Signal context: input_handler, read_refclock_packet and
// read_network_packet run inside the SIGIO handler. They poll the watched
// descriptors (watched_fds.h), read into pool buffers (or into scratch
// space, counted as dropped or ignored), stamp them with the one arrival
// time, queue them and count; everything else they find (ready readers and
// worker responses, messages to log) is marked for io_run_deferred()
// (io_handler.h), which the main loop runs. No debug output is printed
// from the handler. One call reads at most 256 times from a descriptor;
// when a descriptor had more, the handler reads nothing until the main
// loop has run, which then raises SIGIO for the rest (a flood cannot hold
// the main loop off). Everything else here runs on the main loop.
#pragma once

#include "io_handler.h"
#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

struct peer;
struct recvbuf;
struct local_interface;

// --- I/O counters (management servers; zeroed by io_clr_stats)
// Counted by the input handler; the main line writes them only with SIGIO
// blocked (the resets, a filtered device buffer) and reads them whole.
extern u_long packets_received; // datagrams and device reads queued
extern u_long packets_dropped;  // thrown away for want of a free buffer
extern u_long packets_ignored;  // arrived on a record that drops its packets
extern u_long handler_calls;    // input handler calls
extern u_long handler_pkts;     // ... that found a ready descriptor
// Main line only.
extern u_long packets_sent;     // successful sends
extern u_long packets_notsent;  // failed sends
extern u_long io_timereset;     // current_time of the last reset

extern int broadcast_client_enabled; // broadcast reception is on

// A reference clock device, filled by its driver and registered with
// io_addclock.
struct clock_io {
    clock_io *next;                   // next on refio
    void (*clock_recv)(recvbuf *);    // the driver's receive routine
    int (*io_input)(recvbuf *);       // optional filter; 0: consumed (run on the main loop)
    struct peer *srcclock;            // the clock's association
    int datalen;                      // octets per read; outside 1..2120: 2120
    int fd;                           // the device; -1 once closed
    u_long recvcount;                 // buffers queued for the driver
    int active;                       // registered
};
// Registered devices, newest first: read by the input handler; the main
// line links and unlinks records, and changes their fd, only with SIGIO
// blocked (io_addclock, io_closeclock). recvcount: as the counters above.
extern clock_io *refio;

// --- sockets
// A bound, non-blocking, SIGIO-driven UDP socket on addr (port included)
// for the record, watched as a socket; -1 on failure. IPv6 sockets are
// IPv6 only. With turn_off_reuse (the wildcards) the bind is done with
// SO_REUSEADDR off, which is switched on right after it, so that the
// per-address sockets can share the port while another process's wildcard
// bind still fails. A socket() failure other than "not supported" ends the
// daemon (status 1).
int open_socket(sockaddr_u *addr, int bcast, int turn_off_reuse, struct local_interface *interf);

// --- broadcast
void enable_broadcast(local_interface *iface, sockaddr_u *baddr);
// SO_BROADCAST for IPv4; sets INT_BCASTXMIT on the record; TRUE.
int socket_broadcast_enable(local_interface *iface, int fd, sockaddr_u *addr);
// A broadcast receive socket (bfd) on every eligible record; a broadcast
// address that another record already listens on is not opened twice.
void io_setbclient(void);
void io_unsetbclient(void);

// --- multicast
int addr_ismulticast(sockaddr_u *maddr);
// Multicast loopback off on the record's socket.
void enable_multicast_if(local_interface *iface, sockaddr_u *maddr);
// Join / leave on the record's socket (IPv4: any interface; IPv6: the
// record's index; the leave names the interface the join named).
int socket_multicast_enable(local_interface *iface, sockaddr_u *maddr);
int socket_multicast_disable(local_interface *iface, sockaddr_u *maddr);
// Starts receiving a group: a record of its own (flag INT_MCASTIF) bound to
// the group, or the family's wildcard.
void io_multicast_add(sockaddr_u *addr);
// Stops it; a group record left with no group is removed and freed.
void io_multicast_del(sockaddr_u *addr);

// --- output (main loop only)
// Sends len octets to dest from src (a multicast destination goes out from
// every record of the family's multicast list); counted, never logged.
void sendpkt(sockaddr_u *dest, local_interface *src, int ttl, const void *pkt, int len);

// --- input (signal context)
void input_handler(l_fp *cts);
// One read from a device, handed to indicate_refclock_packet (refclock.h);
// the read's result.
int read_refclock_packet(int fd, clock_io *rp, l_fp ts);
// Main loop: the receiver of the buffers of a device with an input filter
// (io_input), which runs here before clock_recv.
void refclock_filtered_recv(recvbuf *rb);
// One datagram from a socket; recvfrom's result.
int read_network_packet(int fd, local_interface *itf, l_fp ts);

// --- devices (main loop)
int io_addclock(clock_io *rio);   // TRUE, or FALSE when SIGIO cannot be armed
void io_closeclock(clock_io *rio); // unregisters, purges its buffers, closes it

void io_clr_stats(void);

// Tests: counters, refio, the handler's marks and message table back to
// their start values (nothing is closed).
void io_reset(void);
