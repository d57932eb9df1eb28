// The mode 6 opcode handlers, internal to the server: they are reached
// only through control_codes (control.cpp). Every handler takes the
// request's builder, the receive buffer and the source's restriction flags,
// and ends its request with ctl_flushpkt(b, 0) or one ctl_error.
#pragma once

#include "control.h"

struct recvbuf;

// A row of control_codes; the table ends with the row of opcode -1.
struct ctl_proc {
    short control_code;
    u_short flags;  // AUTH: needs a MAC under the control key
    void (*handler)(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
};
#define NOAUTH 0
#define AUTH 1
extern const ctl_proc control_codes[];

// opcode 0: the status word alone
void control_unspec(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 1: the association list, or an association's status
void read_status(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 2: system variables, or an association's
void read_variables(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 3: write system variables
void write_variables(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 4: a reference clock's variables
void read_clockstatus(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 5: refused
void write_clockstatus(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 6: the requester becomes a trap receiver
void set_trap(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 31: the requester's trap is removed
void unset_trap(ctl_builder &b, struct recvbuf *rbufp, int restrict_mask);
// opcode 2 with association id 0
void read_sysvars(ctl_builder &b);
// opcode 2 with an association id
void read_peervars(ctl_builder &b);

// The default peer variables of p.
void ctl_put_def_peer(ctl_builder &b, struct peer *p);
// The long name of the public-key type of the digest numbered nid, or none.
const char *ctl_signature_name(int nid);
// A text of at most 255 octets as a quoted item; nothing for none.
void ctl_puttext(ctl_builder &b, const char *tag, const char *text);

// The association the request names, or none after error 4 was sent.
struct peer *ctl_request_peer(ctl_builder &b);

// The server's files' own parts of control_reset.
void control_items_reset(void);
void control_vars_reset(void);
void control_traps_reset(void);
