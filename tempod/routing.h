// Interface change notices: a netlink route socket bound to the link,
// address and route groups, read as an asynchronous reader (watched_fds.h).
// Every notice of a new or deleted link, address or route schedules an
// interface rescan 2 s later (timer_interfacetimeout); the timer runs it.
#pragma once

#include <cstddef>

#include "ntp_types.h"

struct asyncio_reader;

// Opens the socket and registers its reader; on failure the rescans come
// from the timer alone. Called once by io_open_sockets.
void init_async_notifications(void);
// The reader's receiver (main loop): reads one datagram and walks it. A
// read error other than EAGAIN and ENOBUFS (notices lost: a rescan is
// scheduled) disables the reader: it is removed and freed.
void process_routing_msgs(asyncio_reader *reader);
// Walks the messages of one read with bounds checks (a length below the
// header or beyond what is left ends the walk); returns how many of them
// ask for a rescan.
int routing_msgs_rescans(const u_char *buf, size_t len);
