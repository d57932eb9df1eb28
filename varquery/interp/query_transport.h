// What the transports of both query programs share: the open host and the
// settings every request is made with, opening and closing the host, the
// send, the waits for a reply and its read, the key and MAC of an
// authenticated request, the texts of result codes, and addresses as the
// displays name them. Each program's transport builds its own requests and
// reassembles its own replies on top of these.
#pragma once

#include <cstddef>
#include <sys/time.h>
#include <sys/types.h>

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

// The open host.
extern int havehost;
extern int sockfd;
extern char currenthost[256];
extern int ai_fam_default;  // AF_UNSPEC, AF_INET when IPv6 cannot be used
extern int ai_fam_templ;    // family of the next host opened
extern int numhosts;        // hosts named on the command line

// Settings.
extern struct timeval tvout;   // first reply datagram
extern struct timeval tvsout;  // each further one (the profile's fragment_timeout)
extern l_fp delay_time;
extern keyid_t info_auth_keyid;
extern int info_auth_keytype;
extern size_t info_auth_hashlen;
extern int showhostnames;

// Opens hname (query_resolve_host) in family fam as the current host,
// after closing the one open: 1 open, 0 after the resolver's message (the
// old host stays open then); exits on socket errors. At debug level 3 and
// above it notes "Opening host <name>" (with " (AF_INET)" or " (AF_INET6)"
// when show_family) and "Closing old host <name>" on standard output.
// *addr receives the host's address; *numeric (may be nullptr) whether its
// name is the numeric text, there being no canonical name.
int query_openhost(const char *hname, int fam, bool show_family, sockaddr_u *addr,
                   int *numeric);
void closehost(void);
const char *current_host(void);  // nullptr when no host is open
// "***No host open, use `host' command" on the error stream when none is.
bool query_have_host(void);

// Sends one request: 0, or -1 after "write to <host> failed".
int query_send(const void *data, size_t len);

// Waits up to tv for a datagram: 1 one waits, 0 the time ran out, -1 the
// wait failed ("select fails") or the command was interrupted (silent).
// With resume_on_signal a signal that is no interrupt of the command
// leaves the wait going for the rest of its time; without, it fails it.
int query_wait(const struct timeval &tv, bool resume_on_signal);
// The time-out report on the error stream: "<host>: timed out, nothing
// received" or "<host>: timed out with incomplete data".
void query_timeout_message(bool nothing_received);
// Reads one datagram: its length, or -1 after "read" (silent when the
// command was interrupted).
ssize_t query_recv(void *buf, size_t len);

// The key of an authenticated request: the key id, asked for when none is
// set ("Invalid key identifier" when it is 0 or above max_keyid), and the
// password of a key not yet trusted ("Invalid password" when empty). False
// after its message (none when interrupted).
bool query_request_key(unsigned long max_keyid);
// The MAC of the len octets at pkt, written behind them: its length, or 0
// after "Key not found" or the message of a MAC whose length does not fit
// the digest type.
size_t query_mac(u_char *pkt, size_t len);

// "server=<host> " on the error stream when several hosts are queried.
void query_server_prefix(void);
// One row of a program's result texts; a table ends with a row without text.
struct query_result_text {
    int code;
    const char *text;
};
// The server prefix, then the text of res from the table, or "***Server
// returns unknown error code <res>".
void query_result_message(int res, const query_result_text *table);

// An address as the displays name it: the numeric text when names are off
// or the address is unspecified, a reference clock's name for 127.127/16,
// else the host name.
const char *query_addr_name(const sockaddr_u *addr);

// Tests: the open host closed and the settings at their start, with
// fragment as the wait for further datagrams.
void reset_query_transport(struct timeval fragment);
