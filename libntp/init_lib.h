// The common library's once-per-process start.
#pragma once

extern int lib_inited;  // init_lib has run
extern int ipv4_works;  // IPv4 sockets can be made on this host
extern int ipv6_works;  // IPv6 sockets can be made on this host

// Probe IPv4 and IPv6, start the clock module; later calls do nothing.
void init_lib(void);
// The configuration file name, unchanged.
const char *FindConfig(const char *base);
