// Fuzz target: arbitrary octets as the response packets of one mode 7
// query. The first octet chooses the request (its code and expected item
// size, from the displays' table); the rest is a sequence of datagrams,
// each behind a two-octet length (network order). They are queued on a
// socket pair and read back by getresponse; whatever it reassembles is read
// record by record with the reader of that request and, for the interface
// requests, printed as the interface list. Nothing may read or write out of
// bounds or trip an assertion.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "commands.h"
#include "displays.h"
#include "interp.h"
#include "logging.h"
#include "records.h"
#include "transport.h"

namespace {

struct Kind {
    int reqcode;
    size_t esize;
    void (*read)(const u_char *p);
};

template <typename R, R (*reader)(const u_char *)>
void use(const u_char *p)
{
    volatile R r = reader(p);
    (void)r;
}

const Kind kinds[] = {
    {REQ_PEER_LIST, PEER_LIST_LEN, use<peer_list_record, read_peer_list>},
    {REQ_PEER_LIST_SUM, PEER_SUMMARY_LEN, use<peer_summary_record, read_peer_summary>},
    {REQ_PEER_INFO, PEER_INFO_LEN, use<peer_info_record, read_peer_info>},
    {REQ_PEER_STATS, PEER_STATS_LEN, use<peer_stats_record, read_peer_stats>},
    {REQ_SYS_INFO, SYS_INFO_LEN, use<sys_info_record, read_sys_info>},
    {REQ_MEM_STATS, MEM_STATS_LEN, use<mem_stats_record, read_mem_stats>},
    {REQ_GET_RESTRICT, RESTRICT_LEN, use<restrict_record, read_restrict>},
    {REQ_GET_TRAPS, TRAP_LEN, use<trap_record, read_trap>},
    {REQ_GET_CLKBUGINFO, CLOCK_BUG_LEN, use<clock_bug_record, read_clock_bug>},
    {REQ_MON_GETLIST_1, MONITOR_1_LEN, use<monitor_record, read_monitor_1>},
    {REQ_IF_STATS, IF_STATS_LEN, nullptr},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = std::fopen("/dev/null", "w");
    if (size == 0)
        return 0;
    interp_use(&privctl_profile);
    interp_stdout = interp_stderr = sink;
    debug = 1;  // every drop's note
    if (pktdata == nullptr)
        reset_transport();
    const Kind &kind = kinds[data[0] % (sizeof(kinds) / sizeof(kinds[0]))];

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0)
        return 0;
    size_t pos = 1;
    int queued = 0;
    while (pos + 2 <= size && queued < 160) {
        size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        (void)send(fds[1], data + pos, len, MSG_DONTWAIT);  // a full queue drops the rest
        pos += len;
        queued++;
    }
    sockfd = fds[0];
    havehost = 1;
    tvout = tvsout = {0, 0};  // nothing more arrives: the wait ends at once

    size_t items, itemsize;
    const char *rdata;
    if (getresponse(IMPL_XNTPD, kind.reqcode, &items, &itemsize, &rdata, kind.esize) == 0) {
        if (kind.read == nullptr) {
            print_interface_list(sink, rdata, items, itemsize);
        } else if (itemsize == kind.esize) {
            for (size_t i = 0; i < items; i++)
                kind.read(reinterpret_cast<const u_char *>(rdata) + i * itemsize);
        }
    }
    close(fds[0]);
    close(fds[1]);
    havehost = 0;
    sockfd = -1;
    return 0;
}
