// Local interfaces: one record per local address the daemon serves NTP on
// (one wildcard per address family and one per address of an interface
// that is up), the lists that hold the records, and the scan that creates,
// refreshes and deletes them.
//
// The socket of each record is opened by the socket layer (open_socket,
// ntp_io.h); the interface rules (nic_rules.h) decide which addresses are
// listened on, ignored or opened and silenced; choosing a record for a
// remote address is ifchoice.h.
//
// Concurrency: the input handler (inside the SIGIO handler) walks ep_list
// and reads each record's fd, bfd, flags and ignore_packets, and counts in
// received. Everything here runs on the main loop: records are linked and
// unlinked, and their sockets changed, only with SIGIO blocked (every scan
// and socket creation: io_open_sockets and interface_update block it
// themselves); the other fields the handler reads are written by the main
// line alone; received is written by the handler alone.
#pragma once

#include "ntp_types.h"
#include "sockaddr.h"

struct peer;
struct cmn_interface;

// Flag bits of local_interface::flags (management clients see them).
#define INT_UP 0x001        // interface up
#define INT_PPP 0x002       // point-to-point
#define INT_LOOPBACK 0x004  // loopback (127.0.0.0/8 or ::1 only)
#define INT_BROADCAST 0x008 // broadcast capable (IPv4 only)
#define INT_MULTICAST 0x010 // multicast capable
#define INT_BCASTOPEN 0x020 // broadcast receive socket bfd open
#define INT_MCASTOPEN 0x040 // multicast group joined on fd
#define INT_WILDCARD 0x080  // wildcard
#define INT_MCASTIF 0x100   // record made for one multicast group
#define INT_PRIVACY 0x200   // privacy (temporary) IPv6 address
#define INT_BCASTXMIT 0x400 // broadcast sending enabled on fd

// One local address endpoint.
struct local_interface {
    local_interface *link;    // next record of ep_list
    local_interface *mc_link; // next record of mc4_list / mc6_list
    int fd;                   // unicast socket; -1 when none
    int bfd;                  // broadcast receive socket; -1 when none
    u_int32 ifnum;            // instance number (from sys_ifnum, never reused)
    sockaddr_u sin;           // local address, NTP port
    sockaddr_u mask;          // netmask, same family and port
    sockaddr_u bcast;         // broadcast address (IPv4 broadcast / wildcard)
    char name[32];            // interface name, zero-terminated
    u_short family;           // AF_INET or AF_INET6
    u_short phase;            // scan phase last confirmed in
    u_int32 flags;            // INT_* bits
    int last_ttl;             // last multicast TTL / hop limit set on fd
    u_int32 addr_refid;       // reference id of sin (addr2refid)
    int num_mcast;            // multicast groups joined on this record
    u_long start_time;        // current_time at allocation
    long received;            // packets received
    long sent;                // packets sent
    long notsent;             // send failures
    u_int32 ifindex;          // operating system interface index
    int ignore_packets;       // listen and drop: arrivals are read and discarded
    struct peer *peers;       // associations bound here (association table)
    u_int32 peercnt;          // number of those
};

// Argument of interface callbacks.
#define IFS_EXISTS 1  // present
#define IFS_CREATED 2 // created
#define IFS_DELETED 3 // deleted
struct interface_info {
    local_interface *ep;
    u_char action;
};
// Callback: data given by the caller, then the record and action. The
// record stays valid during the call (also a deleted one, freed after it).
typedef void (*interface_receiver_t)(void *data, interface_info *info);

// One local address (or joined multicast group) and its record.
struct remoteaddr_entry {
    remoteaddr_entry *link;
    sockaddr_u addr;
    local_interface *ep;
};

// --- process-wide state
extern local_interface *ep_list;            // all records, creation order
extern u_int ninterfaces;                   // records on ep_list
extern local_interface *mc4_list;           // multicast-capable IPv4 records
extern local_interface *mc6_list;           // multicast-capable IPv6 records
extern local_interface *any_interface;      // IPv4 wildcard (wildipv4)
extern local_interface *any6_interface;     // IPv6 wildcard (wildipv6)
extern local_interface *loopback_interface; // first IPv4 loopback record, or null
extern u_short sys_interphase;              // scan phase, flips every scan
extern u_int32 sys_ifnum;                   // next instance number
extern remoteaddr_entry *remoteaddr_list;   // local address -> record, newest first
extern int interface_interval;              // seconds between rescans (init_io: 300)

// --- opening and scanning
// Once per process (never with --saveconfigquit): create_sockets(123)
// with SIGIO blocked, then the routing socket (init_async_notifications).
void io_open_sockets(void);
// Empties the watched set, makes the wildcards, scans, switches
// SO_REUSEADDR off on the per-address sockets; returns ninterfaces.
int create_sockets(u_short port);
// Rescan with SIGIO blocked; wakes the resolver when a record was created.
void interface_update(interface_receiver_t receiver, void *data);
// The scan; 1 when at least one record was created, else 0.
int update_interfaces(u_short port, interface_receiver_t receiver, void *data);
// Calls receiver for every record of ep_list with action IFS_EXISTS.
void interface_enumerate(interface_receiver_t receiver, void *data);
// The two wildcards (IPv6 first); a wildcard that cannot be bound ends
// the daemon with status 1.
void create_wildcards(u_short port);

// --- records
// Zeroes a record: fd and bfd -1, phase = sys_interphase.
void init_interface(local_interface *ep);
// Prototype record from an iterator entry (name, index, addresses, flags).
void convert_cmn_if(const cmn_interface *isc, local_interface *itf, u_short port);
// Allocates a record (copy of the prototype, or initialised), with the next
// ifnum and start_time = current_time.
local_interface *new_interface(const local_interface *protot);
void delete_interface(local_interface *ep);
// A new record with its socket for a scanned address, or null.
local_interface *create_interface(u_short port, const local_interface *protot);
// Appends to ep_list, sets addr_refid, keeps mc4_list / mc6_list.
void add_interface(local_interface *ep);
// Out of every list, sockets closed; the caller frees the record.
void remove_interface(local_interface *ep);

// --- helpers
// SO_REUSEADDR on (TRUE) / off on every non-wildcard record with a socket.
void set_reuseaddr(int flag);
// "Listen and drop on ..." / "Listen normally on ..." at info priority.
void log_listen_address(local_interface *ep);
// a and b agree under equal masks.
int addr_samesubnet(const sockaddr_u *a, const sockaddr_u *a_mask, const sockaddr_u *b,
                    const sockaddr_u *b_mask);
// (is_wildcard_addr: nic_rules.h)

// --- remoteaddr_list (equal: family, address, IPv6 scope id; ports ignored)
void add_addr_to_list(const sockaddr_u *addr, local_interface *ep);
void delete_addr_from_list(const sockaddr_u *addr);
void delete_interface_from_list(local_interface *ep);
local_interface *find_addr_in_list(const sockaddr_u *addr);
local_interface *find_flagged_addr_in_list(const sockaddr_u *addr, u_int32 flags);

// --- debug output (standard output)
void print_interface(const local_interface *ep, const char *pfx, const char *sfx);
void interface_dump(const local_interface *ep);

// Tests: frees every record and list entry (sockets are not closed) and
// puts the state back to its start values.
void interface_reset(void);
