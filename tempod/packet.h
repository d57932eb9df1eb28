// The NTP packet on the wire as the daemon handles it: the header, its
// accessors and kiss codes (ntp_packet.h, shared with the one-shot clients),
// the walk over extension fields to the MAC, and the receive action table.
// Pure functions over octets; no state but the server's private value.
#pragma once

#include <cstddef>

#include "ntp_packet.h"
#include "ntp_types.h"
#include "timevals.h"

// Where extension fields end and the MAC starts in a datagram.
enum pkt_walk_result {
    WALK_OK = 0,
    WALK_BADLENGTH = 1,  // counts sys_badlength
    WALK_DECLINED = 2,   // association request without "@": sys_declined
};
struct pkt_layout {
    int mac_offset;         // 48 + extension fields
    int mac_length;         // octets after mac_offset (0: no MAC)
    keyid_t mac_keyid;      // first MAC word (0 without MAC)
    u_int32 last_exten;     // first word of the last field walked (0 when none)
    const u_char *group;    // group name of an association request, or null
    size_t group_len;       // its length (not NUL-terminated)
};
// Walks a datagram of `length` octets (length >= 48 checked here too).
// groupname_set: the host has an Autokey group, so association requests
// are checked for a "user@group" host name.
pkt_walk_result pkt_walk(const u_char *buf, int length, int groupname_set, pkt_layout *out);

// Receive action by association mode (0 = none) and packet mode.
extern const int AM[7][7];

// The server's private value for cookies; random bits from the
// cryptographic generator, set by init_sys_private() at start-up before
// any socket is read.
extern u_int32 sys_private;
void init_sys_private(void);
