// Packet receive and dispatch: receive() is the receiver of every NTP
// socket buffer. It applies the restrictions, hands mode 6 and 7 packets to
// the management servers, checks version, length, extension fields and
// MAC, rate-limits, finds or creates the association, authenticates and
// dispatches by association mode and packet mode.
#pragma once

#include "ntp_types.h"

struct recvbuf;

// Authentication result of one packet.
#define AUTH_NONE 0     // no MAC
#define AUTH_OK 1       // MAC verified
#define AUTH_ERROR 2    // MAC failed, unknown or untrusted key
#define AUTH_CRYPTO 3   // 4-octet MAC: crypto-NAK

// Autokey group name given by the configuration ("ident"), none by default.
extern char *sys_ident;

// The receiver of datagram buffers (main loop).
void receive(struct recvbuf *rbufp);
// 0 (pass) when grp is none, equals sys_groupname, or equals ident; 1
// otherwise.
int group_test(const char *grp, const char *ident);

// Tests: sys_ident back to none.
void receive_reset(void);
