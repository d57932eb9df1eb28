// What the query programs' transports share (see query_transport.h).
#include "query_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clock_seam.h"
#include "interp.h"
#include "keys.h"
#include "logging.h"
#include "query_host.h"
#include "socktoa.h"

// Owns the one connected datagram socket of the program and the settings its requests use.
// query_openhost connects the socket; query_send, query_wait and query_recv then use sockfd
// without checking it, so query_have_host is the test to make first. For an authenticated request,
// query_request_key has to make the key usable before query_mac computes with it. Interrupted
// waits and reads return -1 without a message, so that the command can simply end.
int havehost = 0;
int sockfd = -1;
char currenthost[256];
int ai_fam_default = AF_UNSPEC;
int ai_fam_templ = AF_UNSPEC;
int numhosts = 0;

struct timeval tvout = {5, 0};
struct timeval tvsout = {3, 0};
l_fp delay_time;
keyid_t info_auth_keyid = 0;
int info_auth_keytype = NID_md5;
size_t info_auth_hashlen = 16;
int showhostnames = 1;

void reset_query_transport(struct timeval fragment)
{
    if (havehost && sockfd >= 0)
        close(sockfd);
    havehost = 0;
    sockfd = -1;
    currenthost[0] = '\0';
    ai_fam_default = ai_fam_templ = AF_UNSPEC;
    numhosts = 0;
    tvout = {5, 0};
    tvsout = fragment;
    delay_time.l_ui = 0;
    delay_time.l_uf = 0x051eb852;
    info_auth_keyid = 0;
    info_auth_keytype = NID_md5;
    info_auth_hashlen = 16;
    showhostnames = 1;
}

static const char *family_name(int fam)
{
    switch (fam) {
    case AF_INET:
        return "AF_INET";
    case AF_INET6:
        return "AF_INET6";
    default:
        return "AF-???";
    }
}

int query_openhost(const char *hname, int fam, bool show_family, sockaddr_u *addr, int *numeric)
{
    struct addrinfo *ai = query_resolve_host(hname, fam);
    if (ai == nullptr)
        return 0;

    ZERO_SOCK(addr);
    std::memcpy(addr, ai->ai_addr, std::min(static_cast<size_t>(ai->ai_addrlen), sizeof(*addr)));
    // The new name gets its own buffer because currenthost is still needed for the note about
    // closing the old host.
    char newhost[sizeof(currenthost)];
    std::snprintf(newhost, sizeof(newhost), "%s",
                  ai->ai_canonname != nullptr ? ai->ai_canonname : socktoa(addr));
    if (numeric != nullptr)
        *numeric = ai->ai_canonname == nullptr;
    if (debug > 2) {
        if (show_family)
            std::fprintf(interp_stdout, "Opening host %s (%s)\n", newhost,
                         family_name(ai->ai_family));
        else
            std::fprintf(interp_stdout, "Opening host %s\n", newhost);
    }
    if (havehost) {
        if (debug > 2)
            std::fprintf(interp_stdout, "Closing old host %s\n", currenthost);
        close(sockfd);
        sockfd = -1;
        havehost = 0;
    }
    std::memcpy(currenthost, newhost, sizeof(currenthost));

    sockfd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sockfd == -1)
        error("socket");
    // On a datagram socket this sends nothing. It fixes the peer, so send and recv need no address
    // and the kernel drops datagrams from other senders.
    if (connect(sockfd, ai->ai_addr, ai->ai_addrlen) == -1)
        error("connect");
    // The list can go only now, since connect still read the address inside it.
    freeaddrinfo(ai);
    havehost = 1;
    return 1;
}

void closehost(void)
{
    if (havehost) {
        close(sockfd);
        sockfd = -1;
        havehost = 0;
    }
}

const char *current_host(void) { return havehost ? currenthost : nullptr; }

bool query_have_host(void)
{
    if (!havehost)
        std::fputs("***No host open, use `host' command\n", interp_stderr);
    return havehost != 0;
}

int query_send(const void *data, size_t len)
{
    if (send(sockfd, data, len, 0) == -1) {
        warning("write to %s failed", currenthost);
        return -1;
    }
    return 0;
}

static long long monotonic_ms(void)
{
    struct timespec ts {};
    // The monotonic clock does not jump when the system time is set, so a deadline computed from
    // it stays right.
    seam_clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static int poll_ms(const struct timeval &tv)
{
    // Fractions of a millisecond are cut: 5 s gives 5000, 999 microseconds give 0. Negative times
    // become 0 because poll would wait without limit on a negative value.
    long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    return static_cast<int>(std::clamp<long long>(ms, 0, 0x7fffffff));
}

int query_wait(const struct timeval &tv, bool resume_on_signal)
{
    struct pollfd pfd = {sockfd, POLLIN, 0};
    const int wait_ms = poll_ms(tv);
    // Taken before the first poll so that resumed waits share one budget. If a signal arrives 2 s
    // into a 5 s wait, the next poll gets about 3000 ms; past the deadline it gets 0 and just
    // looks once.
    const long long deadline = resume_on_signal ? monotonic_ms() + wait_ms : 0;
    int n = poll(&pfd, 1, wait_ms);
    while (resume_on_signal && n == -1 && errno == EINTR && !interrupted)
        n = poll(&pfd, 1, static_cast<int>(std::max(0LL, deadline - monotonic_ms())));
    if (n == -1) {
        if (errno == EINTR && interrupted)
            return -1;
        warning("select fails");
        return -1;
    }
    // An error condition on the socket also makes poll return 1, and it then comes out as the
    // failure of query_recv.
    return n == 0 ? 0 : 1;
}

void query_timeout_message(bool nothing_received)
{
    std::fprintf(interp_stderr, nothing_received ? "%s: timed out, nothing received\n"
                                                 : "%s: timed out with incomplete data\n",
                 currenthost);
}

ssize_t query_recv(void *buf, size_t len)
{
    ssize_t got = recv(sockfd, buf, len, 0);
    if (got == -1) {
        if (errno == EINTR && interrupted)
            return -1;
        warning("read");
        return -1;
    }
    return got;
}

// Wipes a typed password once it is no longer needed.
static void wipe(char *text) { std::memset(text, 0, std::strlen(text)); }

bool query_request_key(unsigned long max_keyid)
{
    if (info_auth_keyid == 0) {
        unsigned long id = getkeyid("Keyid: ");
        // Tested before the id, so that an interrupted prompt is not reported as an invalid
        // identifier.
        if (interrupted)
            return false;
        if (id == 0 || id > max_keyid) {
            std::fputs("Invalid key identifier\n", interp_stderr);
            return false;
        }
        // The id stays set even if the password step fails, so the next request asks for the
        // password alone.
        info_auth_keyid = static_cast<keyid_t>(id);
    }
    // Trust doubles as the mark that the key has been entered: authtrust below sets it, and later
    // requests with this key skip the prompt.
    if (!authistrusted(info_auth_keyid)) {
        char *pass = getpass_keytype(info_auth_keytype);
        if (interrupted) {
            wipe(pass);
            return false;
        }
        if (pass[0] == '\0') {
            std::fputs("Invalid password\n", interp_stderr);
            return false;
        }
        authusekey(info_auth_keyid, info_auth_keytype, reinterpret_cast<u_char *>(pass));
        authtrust(info_auth_keyid, 1);
        // The text is cleared only after authusekey has read it.
        wipe(pass);
    }
    return true;
}

size_t query_mac(u_char *pkt, size_t len)
{
    const size_t maclen = authencrypt(info_auth_keyid, pkt, len);
    if (maclen == 0) {
        std::fputs("Key not found\n", interp_stderr);
        return 0;
    }
    // A MAC is a 4 octet key identifier followed by the digest, so a 16 octet digest makes 20
    // octets. The buffer at pkt needs that much room behind len.
    if (maclen != info_auth_hashlen + 4) {
        std::fprintf(interp_stderr, "%d octet MAC, %lu expected with %lu octet digest\n",
                     static_cast<int>(maclen), static_cast<unsigned long>(info_auth_hashlen + 4),
                     static_cast<unsigned long>(info_auth_hashlen));
        return 0;
    }
    return maclen;
}

void query_server_prefix(void)
{
    if (numhosts > 1)
        std::fprintf(interp_stderr, "server=%s ", currenthost);
}

void query_result_message(int res, const query_result_text *table)
{
    query_server_prefix();
    for (const query_result_text *row = table; row->text != nullptr; row++) {
        if (row->code == res) {
            // The text is written as it stands, so each table row has to bring its own line end.
            std::fputs(row->text, interp_stderr);
            return;
        }
    }
    std::fprintf(interp_stderr, "***Server returns unknown error code %d\n", res);
}

const char *query_addr_name(const sockaddr_u *addr)
{
    if (!showhostnames || SOCK_UNSPEC(addr))
        return socktoa(addr);
    // The mask keeps the upper two octets, and 0x7f7f is 127.127. The test stands before
    // socktohost so that clock addresses do not go to a host name lookup.
    if (IS_IPV4(addr) && (SRCADR(addr) & 0xffff0000u) == 0x7f7f0000u)
        return refnumtoa(addr);
    return socktohost(addr);
}
