// The host's interface addresses, one at a time, and whether IPv4 and IPv6
// sockets can be made at all.
//
// The iterator yields every IPv6 address first (when IPv6 works), then
// every IPv4 address; 0.0.0.0 and :: are never yielded. On this platform
// the lists come from getifaddrs(), read once when the iterator is made.
#pragma once

#include <ifaddrs.h>

#include "cmn_error.h"
#include "cmn_netaddr.h"
#include "ntp_types.h"

// Flag bits of cmn_interface.
#define CMN_INTERFACEFLAG_UP 0x1
#define CMN_INTERFACEFLAG_POINTTOPOINT 0x2
#define CMN_INTERFACEFLAG_LOOPBACK 0x4
#define CMN_INTERFACEFLAG_BROADCAST 0x8
#define CMN_INTERFACEFLAG_MULTICAST 0x10
#define CMN_INTERFACEFLAG_PRIVACY 0x20 // never reported here

// One interface address.
struct cmn_interface {
    char name[32];           // zero-terminated; IPv4 entries carry the label ("eth0:1")
    u_int32 family;          // AF_INET or AF_INET6
    cmn_netaddr address;     // link-local IPv6: zone = scope id, else the index
    cmn_netaddr netmask;
    cmn_netaddr broadcast;   // IPv4 entries of broadcast interfaces that have one
    cmn_netaddr destination; // point-to-point interfaces that have one
    u_int32 flags;           // CMN_INTERFACEFLAG_*
    u_int32 ifindex;         // interface index for IPv6 entries, 0 for IPv4
};
static_assert(sizeof(cmn_interface) == 140, "cmn_interface is 140 octets");

#define CMN_INTERFACEITER_MAGIC 0x49464954U // "IFIT"
typedef struct cmn_interfaceiter cmn_interfaceiter_t;

// A new iterator in *iterp (which must be null); mctx is only stored and
// must not be null. CMN_R_SUCCESS, or CMN_R_UNEXPECTED (reported as
// "get interface configuration: %s") with nothing allocated.
cmn_result_t cmn_interfaceiter_create(void *mctx, cmn_interfaceiter_t **iterp);
// Positions on the first entry: CMN_R_SUCCESS or CMN_R_NO_MORE.
cmn_result_t cmn_interfaceiter_first(cmn_interfaceiter_t *iter);
// Advances (REQUIRE: the last step succeeded): CMN_R_SUCCESS or CMN_R_NO_MORE.
cmn_result_t cmn_interfaceiter_next(cmn_interfaceiter_t *iter);
// Copies the current entry (REQUIRE: the last step succeeded).
cmn_result_t cmn_interfaceiter_current(cmn_interfaceiter_t *iter, cmn_interface *ifdata);
// Frees the iterator and sets *iterp to null.
void cmn_interfaceiter_destroy(cmn_interfaceiter_t **iterp);

// Tests: replace the address list source (getifaddrs/freeifaddrs) and the
// name-to-index lookup; null arguments restore the system's.
typedef int (*cmn_getifaddrs_fn)(struct ifaddrs **ifap);
typedef void (*cmn_freeifaddrs_fn)(struct ifaddrs *ifa);
typedef unsigned int (*cmn_nametoindex_fn)(const char *name);
void cmn_interfaceiter_setsource(cmn_getifaddrs_fn get, cmn_freeifaddrs_fn release,
                                 cmn_nametoindex_fn nametoindex);

// Whether sockets of the family can be made: CMN_R_SUCCESS, CMN_R_NOT_FOUND
// (family not supported) or CMN_R_UNEXPECTED (another error, reported).
// Both are probed together on the first call of either, then cached.
cmn_result_t cmn_net_probeipv4(void);
cmn_result_t cmn_net_probeipv6(void);
