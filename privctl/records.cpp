// The mode 7 response records (see records.h). Offsets are those of the
// implementation 3 layouts; the implementation 2 layouts are their
// prefixes.
#include "records.h"

#include <cstring>

// Turns the octets of mode 7 replies into host-order records and builds the one address item that
// travels the other way. Each reader starts from a zeroed record and fetches its fields at fixed
// offsets through the big-endian helpers, so neither the compiler's struct padding nor the host's
// byte order matters. Offsets that a reader passes over are simply not kept. The readers share no
// state and check no length, so the caller must supply the full layout. Addresses stay as separate
// IPv4 and IPv6 fields until record_addr picks one by the flag.
u_int32 get_be32(const u_char *p)
{
    // The octets are widened to unsigned before shifting; as an int, a first octet of 128 or more
    // shifted by 24 would run into the sign bit. Octets 0A 00 00 01 give 0x0A000001.
    return (static_cast<u_int32>(p[0]) << 24) | (static_cast<u_int32>(p[1]) << 16) |
           (static_cast<u_int32>(p[2]) << 8) | p[3];
}

u_short get_be16(const u_char *p) { return static_cast<u_short>((p[0] << 8) | p[1]); }

// Whole seconds come first, then the fraction in units of 2^-32: 00000001 80000000 is 1.5 s.
// Negative values arrive as two's complement across both words, so FFFFFFFF 80000000 is -0.5 when
// taken as signed.
l_fp get_lfp(const u_char *p)
{
    l_fp v;
    v.l_ui = get_be32(p);
    v.l_uf = get_be32(p + 4);
    return v;
}

void put_be16(u_char *p, u_short v)
{
    // High octet first: 0x1234 is written as 12 34. The cast on the second store drops the high
    // octet.
    p[0] = static_cast<u_char>(v >> 8);
    p[1] = static_cast<u_char>(v);
}

void put_be32(u_char *p, u_int32 v)
{
    put_be16(p, static_cast<u_short>(v >> 16));
    put_be16(p + 2, static_cast<u_short>(v));
}

// Gives the same 32 bits a signed meaning. For a 16.16 fixed-point field, FFFF8000 becomes -32768,
// which is -0.5 s.
static int32 get_s32(const u_char *p) { return static_cast<int32>(get_be32(p)); }

static void get16octets(u_char *dst, const u_char *p) { std::memcpy(dst, p, 16); }

// Any nonzero flag selects IPv6. A record in the older layout has its flag in the zero padding, so
// it comes out as IPv4 without a separate case. Clearing the whole address first is what leaves
// the port, and the scope of an IPv6 address, at zero.
sockaddr_u record_addr(u_int32 v6_flag, u_int32 addr4, const u_char *addr6)
{
    sockaddr_u a;
    ZERO_SOCK(&a);
    if (v6_flag != 0) {
        SET_AF(&a, AF_INET6);
        std::memcpy(&SOCK_ADDR6(&a), addr6, 16);
    } else {
        SET_AF(&a, AF_INET);
        SET_ADDR4(&a, addr4);
    }
    return a;
}

// The older layout ends after octet 7. Octets 12 to 15 are passed over, which puts the IPv6
// address at 16.
peer_list_record read_peer_list(const u_char *p)
{
    peer_list_record r{};
    r.addr = get_be32(p);
    r.port = get_be16(p + 4);
    r.hmode = p[6];
    r.flags = p[7];
    r.v6_flag = get_be32(p + 8);
    get16octets(r.addr6, p + 16);
    return r;
}

peer_summary_record read_peer_summary(const u_char *p)
{
    peer_summary_record r{};
    r.dstadr = get_be32(p);
    r.srcadr = get_be32(p + 4);
    r.srcport = get_be16(p + 8);
    r.stratum = p[10];
    // The cast goes through signed char because the octet is unsigned: 0xFF has to become -1, not
    // 255.
    r.hpoll = static_cast<signed char>(p[11]);
    r.ppoll = static_cast<signed char>(p[12]);
    r.reach = p[13];
    r.flags = p[14];
    r.hmode = p[15];
    r.delay = get_s32(p + 16);
    r.offset = get_lfp(p + 20);
    r.dispersion = get_be32(p + 28);
    r.v6_flag = get_be32(p + 32);
    get16octets(r.dstadr6, p + 40);
    get16octets(r.srcadr6, p + 56);
    return r;
}

// Two details differ from the summary record: the peer's poll precedes the host's here, and both
// are kept unsigned. Copying lines between the two readers would swap or misread them.
peer_info_record read_peer_info(const u_char *p)
{
    peer_info_record r{};
    r.dstadr = get_be32(p);
    r.srcadr = get_be32(p + 4);
    r.srcport = get_be16(p + 8);
    r.flags = p[10];
    r.leap = p[11];
    r.hmode = p[12];
    r.pmode = p[13];
    r.stratum = p[14];
    r.ppoll = p[15];
    r.hpoll = p[16];
    // A signed power of two in seconds: octet 0xEC is -20, about one microsecond.
    r.precision = static_cast<signed char>(p[17]);
    r.version = p[18];
    r.reach = p[20];
    r.unreach = p[21];
    r.flash = p[22];
    r.ttl = p[23];
    r.flash2 = get_be16(p + 24);
    r.associd = get_be16(p + 26);
    r.keyid = get_be32(p + 28);
    r.pkeyid = get_be32(p + 32);
    r.refid = get_be32(p + 36);
    r.timer = get_be32(p + 40);
    r.rootdelay = get_s32(p + 44);
    r.rootdispersion = get_be32(p + 48);
    r.reftime = get_lfp(p + 52);
    r.org = get_lfp(p + 60);
    r.rec = get_lfp(p + 68);
    r.xmt = get_lfp(p + 76);
    // Three separate arrays follow one another on the wire, not eight combined entries: delays at
    // 84 to 115, offsets at 116 to 179 and order octets at 180 to 187. For i = 7 the reads start
    // at 112, 172 and 187, so the next field begins at 188.
    for (int i = 0; i < NUMFILTERS; i++) {
        r.filtdelay[i] = get_s32(p + 84 + 4 * i);
        r.filtoffset[i] = get_lfp(p + 116 + 8 * i);
        r.order[i] = p[180 + i];
    }
    r.delay = get_s32(p + 188);
    r.dispersion = get_be32(p + 192);
    r.offset = get_lfp(p + 196);
    r.selectdisp = get_be32(p + 204);
    // Octets 208 to 235 are passed over, hence the jump from 204.
    r.estbdelay = get_s32(p + 236);
    r.v6_flag = get_be32(p + 240);
    get16octets(r.dstadr6, p + 248);
    get16octets(r.srcadr6, p + 264);
    return r;
}

peer_stats_record read_peer_stats(const u_char *p)
{
    peer_stats_record r{};
    r.dstadr = get_be32(p);
    r.srcadr = get_be32(p + 4);
    r.srcport = get_be16(p + 8);
    // Two octets wide here, while the list, summary and info records carry their flags in one.
    r.flags = get_be16(p + 10);
    r.timereset = get_be32(p + 12);
    r.timereceived = get_be32(p + 16);
    r.timetosend = get_be32(p + 20);
    r.timereachable = get_be32(p + 24);
    r.sent = get_be32(p + 28);
    // The counters are not contiguous: the words at 32 and 40 are passed over, as are 56 to 63 and
    // 72 to 75. That is why this reader names each offset and does not use get_counters.
    r.processed = get_be32(p + 36);
    r.badauth = get_be32(p + 44);
    r.bogusorg = get_be32(p + 48);
    r.oldpkt = get_be32(p + 52);
    r.seldisp = get_be32(p + 64);
    r.selbroken = get_be32(p + 68);
    r.candidate = p[76];
    r.v6_flag = get_be32(p + 80);
    get16octets(r.dstadr6, p + 88);
    get16octets(r.srcadr6, p + 104);
    return r;
}

sys_info_record read_sys_info(const u_char *p)
{
    sys_info_record r{};
    r.peer = get_be32(p);
    r.peer_mode = p[4];
    r.leap = p[5];
    r.stratum = p[6];
    r.precision = static_cast<signed char>(p[7]);
    r.rootdelay = get_s32(p + 8);
    r.rootdispersion = get_be32(p + 12);
    r.refid = get_be32(p + 16);
    r.reftime = get_lfp(p + 20);
    r.poll = get_be32(p + 28);
    r.flags = p[32];
    // The flags take one octet at 32; 33 to 35 are passed over to reach the next 32-bit word.
    r.bdelay = get_s32(p + 36);
    r.frequency = get_s32(p + 40);
    r.authdelay = get_lfp(p + 44);
    r.stability = get_be32(p + 52);
    r.v6_flag = get_be32(p + 56);
    get16octets(r.peer6, p + 64);
    return r;
}

// A record of consecutive 32-bit counters.
static void get_counters(u_int32 *const *fields, size_t n, const u_char *p)
{
    // A pointer's place in the list decides its offset: fields[3] is read from octets 12 to 15.
    // The callers' lists must therefore follow wire order, and inserting or moving an entry shifts
    // all counters after it.
    for (size_t i = 0; i < n; i++)
        *fields[i] = get_be32(p + 4 * i);
}

sys_stats_record read_sys_stats(const u_char *p)
{
    sys_stats_record r{};
    // Eleven counters of 4 octets make up the 44 of SYS_STATS_LEN.
    u_int32 *const f[] = {&r.timeup,        &r.timereset,      &r.denied,
                          &r.oldversionpkt, &r.newversionpkt,  &r.unknownversion,
                          &r.badlength,     &r.processed,      &r.badauth,
                          &r.received,      &r.limitrejected};
    get_counters(f, sizeof(f) / sizeof(f[0]), p);
    return r;
}

io_stats_record read_io_stats(const u_char *p)
{
    io_stats_record r{};
    r.timereset = get_be32(p);
    r.totalrecvbufs = get_be16(p + 4);
    r.freerecvbufs = get_be16(p + 6);
    r.fullrecvbufs = get_be16(p + 8);
    r.lowwater = get_be16(p + 10);
    // The four 16-bit buffer counts end at octet 11, so the counters start at 12; seven of them
    // reach 40, the record's full size.
    u_int32 *const f[] = {&r.dropped, &r.ignored,    &r.received,    &r.sent,
                          &r.notsent, &r.interrupts, &r.int_received};
    get_counters(f, sizeof(f) / sizeof(f[0]), p + 12);
    return r;
}

mem_stats_record read_mem_stats(const u_char *p)
{
    mem_stats_record r{};
    r.timereset = get_be32(p);
    r.totalpeermem = get_be16(p + 4);
    r.freepeermem = get_be16(p + 6);
    r.findpeer_calls = get_be32(p + 8);
    r.allocations = get_be32(p + 12);
    r.demobilizations = get_be32(p + 16);
    // Each count is a single octet, so it needs no byte swapping and cannot exceed 255. The 128 of
    // them fill octets 20 to 147.
    std::memcpy(r.hashcount, p + 20, HASH_COUNTS);
    return r;
}

loop_info_record read_loop_info(const u_char *p)
{
    loop_info_record r{};
    r.last_offset = get_lfp(p);
    r.drift_comp = get_lfp(p + 8);
    r.compliance = get_s32(p + 16);
    r.watchdog_timer = get_be32(p + 20);
    return r;
}

timer_stats_record read_timer_stats(const u_char *p)
{
    timer_stats_record r{};
    u_int32 *const f[] = {&r.timereset, &r.alarms, &r.overflows, &r.xmtcalls};
    get_counters(f, 4, p);
    return r;
}

restrict_record read_restrict(const u_char *p)
{
    restrict_record r{};
    r.addr = get_be32(p);
    r.mask = get_be32(p + 4);
    r.count = get_be32(p + 8);
    // Access flags come before match flags on the wire. Both are 16 bits wide, so exchanging the
    // two offsets would compile and show the wrong flag names.
    r.flags = get_be16(p + 12);
    r.mflags = get_be16(p + 14);
    r.v6_flag = get_be32(p + 16);
    get16octets(r.addr6, p + 24);
    get16octets(r.mask6, p + 40);
    return r;
}

auth_info_record read_auth_info(const u_char *p)
{
    auth_info_record r{};
    u_int32 *const f[] = {&r.timereset,   &r.numkeys,     &r.numfreekeys,
                          &r.keylookups,  &r.keynotfound, &r.encryptions,
                          &r.decryptions, &r.expired,     &r.keyuncached};
    get_counters(f, sizeof(f) / sizeof(f[0]), p);
    return r;
}

trap_record read_trap(const u_char *p)
{
    trap_record r{};
    r.local_address = get_be32(p);
    r.trap_address = get_be32(p + 4);
    r.trap_port = get_be16(p + 8);
    r.sequence = get_be16(p + 10);
    r.settime = get_be32(p + 12);
    r.origtime = get_be32(p + 16);
    r.resets = get_be32(p + 20);
    r.flags = get_be32(p + 24);
    // The flag is followed directly by the addresses at 32, without the four-octet gap that the
    // peer and restriction records have there.
    r.v6_flag = get_be32(p + 28);
    get16octets(r.local_address6, p + 32);
    get16octets(r.trap_address6, p + 48);
    return r;
}

ctl_stats_record read_ctl_stats(const u_char *p)
{
    ctl_stats_record r{};
    // Fifteen counters, 60 octets, in wire order.
    u_int32 *const f[] = {&r.ctltimereset,      &r.numctlreq,          &r.numctlbadpkts,
                          &r.numctlresponses,   &r.numctlfrags,        &r.numctlerrors,
                          &r.numctltooshort,    &r.numctlinputresp,    &r.numctlinputfrag,
                          &r.numctlinputerr,    &r.numctlbadoffset,    &r.numctlbadversion,
                          &r.numctldatatooshort, &r.numctlbadop,       &r.numasyncmsgs};
    get_counters(f, sizeof(f) / sizeof(f[0]), p);
    return r;
}

// This layout has no IPv6 flag or address; the clock is identified by its IPv4 form alone.
clock_info_record read_clock_info(const u_char *p)
{
    clock_info_record r{};
    r.clockadr = get_be32(p);
    r.type = p[4];
    r.flags = p[5];
    r.lastevent = p[6];
    r.currentstatus = p[7];
    r.polls = get_be32(p + 8);
    r.noresponse = get_be32(p + 12);
    r.badformat = get_be32(p + 16);
    r.baddata = get_be32(p + 20);
    r.timestarted = get_be32(p + 24);
    r.fudgetime1 = get_lfp(p + 28);
    r.fudgetime2 = get_lfp(p + 36);
    r.fudgeval1 = get_s32(p + 44);
    r.fudgeval2 = get_be32(p + 48);
    return r;
}

kernel_info_record read_kernel_info(const u_char *p)
{
    kernel_info_record r{};
    r.offset = get_s32(p);
    r.freq = get_s32(p + 4);
    r.maxerror = get_be32(p + 8);
    r.esterror = get_be32(p + 12);
    // Status and shift share the 32-bit word at 16; each of the other fields has a word of its
    // own.
    r.status = get_be16(p + 16);
    r.shift = get_be16(p + 18);
    r.constant = get_s32(p + 20);
    r.precision = get_be32(p + 24);
    r.tolerance = get_s32(p + 28);
    r.ppsfreq = get_s32(p + 32);
    r.jitter = get_be32(p + 36);
    r.stabil = get_s32(p + 40);
    r.jitcnt = get_s32(p + 44);
    r.calcnt = get_s32(p + 48);
    r.errcnt = get_s32(p + 52);
    r.stbcnt = get_s32(p + 56);
    return r;
}

clock_bug_record read_clock_bug(const u_char *p)
{
    clock_bug_record r{};
    r.clockadr = get_be32(p);
    r.nvalues = p[4];
    r.ntimes = p[5];
    r.svalues = get_be16(p + 6);
    r.stimes = get_be32(p + 8);
    // All slots are filled whatever nvalues and ntimes say, and those two are stored as received,
    // not limited to the array sizes. The values take 12 to 75 and the times 76 to 331, which ends
    // the record at 332.
    for (int i = 0; i < CLKBUG_VALUES; i++)
        r.values[i] = get_be32(p + 12 + 4 * i);
    for (int i = 0; i < CLKBUG_TIMES; i++)
        r.times[i] = get_lfp(p + 76 + 8 * i);
    return r;
}

interface_stats_record read_interface_stats(const u_char *p)
{
    interface_stats_record r{};
    // The three addresses stay as raw 16-octet fields; v6_flag is kept beside them for whoever
    // interprets them.
    get16octets(r.addr, p);
    get16octets(r.bcast, p + 16);
    get16octets(r.mask, p + 32);
    r.v6_flag = get_be32(p + 48);
    // A name that fills its 32 octets has no terminator on the wire, so the array has a 33rd
    // element for it.
    std::memcpy(r.name, p + 52, 32);
    r.name[32] = '\0';
    r.flags = get_s32(p + 84);
    r.last_ttl = get_s32(p + 88);
    r.num_mcast = get_s32(p + 92);
    r.received = get_s32(p + 96);
    r.sent = get_s32(p + 100);
    r.notsent = get_s32(p + 104);
    r.uptime = get_s32(p + 108);
    r.scopeid = get_be32(p + 112);
    r.ifindex = get_be32(p + 116);
    r.ifnum = get_be32(p + 120);
    r.peercnt = get_be32(p + 124);
    r.family = get_be16(p + 128);
    r.ignore_packets = p[130];
    r.action = p[131];
    return r;
}

// The fields the two monitor lists share at the same offsets.
static void read_monitor_head(monitor_record *r, const u_char *p)
{
    // The lists agree only up to octet 19. List 1 continues with the local address and flags,
    // which moves its port to 28, while list 0 has the port at 20.
    r->avgint = get_be32(p);
    r->lsint = get_be32(p + 4);
    r->restr = get_be32(p + 8);
    r->count = get_be32(p + 12);
    r->addr = get_be32(p + 16);
}

monitor_record read_monitor_1(const u_char *p)
{
    monitor_record r{};
    read_monitor_head(&r, p);
    r.daddr = get_be32(p + 20);
    r.flags = get_be32(p + 24);
    r.port = get_be16(p + 28);
    r.mode = p[30];
    r.version = p[31];
    r.v6_flag = get_be32(p + 32);
    get16octets(r.addr6, p + 40);
    get16octets(r.daddr6, p + 56);
    return r;
}

monitor_record read_monitor_0(const u_char *p)
{
    // The local address and flags have no source in this list and keep the zeros set here, so code
    // handling both lists can read them but cannot tell absent from zero.
    monitor_record r{};
    read_monitor_head(&r, p);
    r.port = get_be16(p + 20);
    r.mode = p[22];
    r.version = p[23];
    r.v6_flag = get_be32(p + 24);
    get16octets(r.addr6, p + 32);
    return r;
}

// The buffer must hold 32 octets, or 8 when impl is 2; any other impl value gets the long form.
size_t put_peer_address_item(u_char *p, const sockaddr_u *addr, u_short port_net, int impl)
{
    const size_t len = impl == 2 ? PEER_ADDRESS_LEN_V2 : PEER_ADDRESS_LEN;
    // Clearing first is what sets mode, flags, the gaps and the address of the unused family to
    // zero. It also happens when an IPv6 address is then refused, so the old contents are lost
    // even if 0 is returned.
    std::memset(p, 0, len);
    if (IS_IPV6(addr)) {
        if (impl == 2)
            return 0;  // the older layout has no room for it
        // The flag at 8 and the address at 16 sit where read_peer_list reads them.
        put_be32(p + 8, 1);
        std::memcpy(p + 16, &SOCK_ADDR6(addr), 16);
    } else {
        put_be32(p, SRCADR(addr));
    }
    // put_be16 expects a host-order value, so the port is converted first: 123 goes out as 00 7B.
    // Passing port_net directly would swap the octets on a little-endian host.
    put_be16(p + 4, ntohs(port_net));
    return len;
}
