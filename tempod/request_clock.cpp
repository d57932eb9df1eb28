// Mode 7 reference clock requests: the clock information and debug
// records of named clocks, and setting one fudge value (see request.h).
// Each item names a clock by its pseudo-address 127.127.t.u; the clock
// itself is reached through refclock_control and refclock_buginfo.
#include <syslog.h>

#include <cstring>

#include "control.h"
#include "ntp_packet.h"
#include "refclock.h"
#include "request_handlers.h"

namespace {

constexpr size_t CLOCK_INFO = 52;
constexpr size_t CLOCK_BUG = 332;
constexpr size_t FUDGE_ITEM = 20;
constexpr size_t CLOCK_ADDR_ITEM = 4;
constexpr u_char BUG_VALUES = 16, BUG_TIMES = 32;  // what a clock_bug_record holds

// which values of a fudge_item
constexpr u_int32 FUDGE_TIME1 = 1, FUDGE_TIME2 = 2, FUDGE_VAL1 = 3, FUDGE_VAL2 = 4,
                  FUDGE_FLAGS = 5;

// The clock the item's first word names (IPv4, port 123): true when it is
// a clock address that an association has.
bool clock_named(const private_request *inpkt, int i, sockaddr_u *a) {
    u_char item[CLOCK_ADDR_ITEM];
    req_item(inpkt, i, item, sizeof(item));
    ZERO_SOCK(a);
    SET_AF(a, AF_INET);
    std::memcpy(&NSRCADR(a), item, 4);
    SET_PORT(a, NTP_PORT);
    return ISREFCLOCKADR(a) && request_calls.findexistingpeer(a, nullptr, nullptr, -1, 0) != nullptr;
}

// Records for requests 36 and 39, one per item; an item that names no
// clock ends the request with error 4, the records not yet sent with it.
// fill is false when the clock has nothing to report (error 4 likewise).
void clock_records(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
                   size_t size, bool (*fill)(u_char *, sockaddr_u *)) {
    u_char *rec = prepare_pkt(srcadr, inter, inpkt, size);
    for (int i = 0; i < inpkt->nitems && rec != nullptr; i++) {
        sockaddr_u a;
        if (!clock_named(inpkt, i, &a) || !fill(rec, &a)) {
            req_ack(srcadr, inter, inpkt, INFO_ERR_NODATA);
            return;
        }
        rec = more_pkt();
    }
    flush_pkt();
}

bool fill_clock_info(u_char *rec, sockaddr_u *a) {
    clock_control_record cs;
    std::memset(&cs, 0, sizeof(cs));  // the driver's variable list starts absent
    request_calls.refclock_control(a, nullptr, &cs);
    put_raw32(rec, NSRCADR(a));
    put8(rec + 4, cs.type);
    put8(rec + 5, cs.fudge_flags);
    put8(rec + 6, cs.event_count);
    put8(rec + 7, cs.current_status);
    put32(rec + 8, cs.polls);
    put32(rec + 12, cs.noreply);
    put32(rec + 16, cs.badformat);
    put32(rec + 20, cs.baddata);
    put32(rec + 24, cs.time_reset);
    put_lfp(rec + 28, dtolfp(cs.fudgetime1));
    put_lfp(rec + 36, dtolfp(cs.fudgetime2));
    put32(rec + 44, static_cast<u_int32>(cs.fudgeval1));
    put_raw32(rec + 48, cs.fudgeval2);  // the reference id's four characters
    free_varlist(cs.variables);
    return true;
}

bool fill_clock_bug(u_char *rec, sockaddr_u *a) {
    clock_debug_record bug;
    std::memset(&bug, 0, sizeof(bug));
    request_calls.refclock_buginfo(a, &bug);
    if (bug.value_count == 0 && bug.time_count == 0) return false;
    const u_char nvalues = bug.value_count < BUG_VALUES ? bug.value_count : BUG_VALUES;
    const u_char ntimes = bug.time_count < BUG_TIMES ? bug.time_count : BUG_TIMES;
    put_raw32(rec, NSRCADR(a));
    put8(rec + 4, nvalues);
    put8(rec + 5, ntimes);
    put16(rec + 6, bug.value_signed & ((1u << nvalues) - 1));
    put32(rec + 8, bug.time_signed);
    for (u_int i = 0; i < nvalues; i++) put32(rec + 12 + 4 * i, bug.values[i]);
    for (u_int i = 0; i < ntimes; i++) put_lfp(rec + 76 + 8 * i, bug.times[i]);
    return true;
}

}  // namespace

void get_clock_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    clock_records(srcadr, inter, inpkt, CLOCK_INFO, fill_clock_info);
}

void get_clkbug_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    clock_records(srcadr, inter, inpkt, CLOCK_BUG, fill_clock_bug);
}

void set_clock_fudge(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    // items one by one: an error leaves the earlier ones applied
    for (int i = 0; i < inpkt->nitems; i++) {
        sockaddr_u a;
        if (!clock_named(inpkt, i, &a)) {
            req_ack(srcadr, inter, inpkt, INFO_ERR_NODATA);
            return;
        }
        u_char item[FUDGE_ITEM];
        req_item(inpkt, i, item, sizeof(item));
        l_fp t;
        t.l_ui = get32(item + 8);
        t.l_uf = get32(item + 12);
        clock_control_record cs;
        std::memset(&cs, 0, sizeof(cs));
        switch (get32(item + 4)) {
        case FUDGE_TIME1:
            cs.fudgetime1 = lfptod(t);
            cs.have_flags = CLK_HAVETIME1;
            break;
        case FUDGE_TIME2:
            cs.fudgetime2 = lfptod(t);
            cs.have_flags = CLK_HAVETIME2;
            break;
        case FUDGE_VAL1:
            cs.fudgeval1 = static_cast<int32>(get32(item + 16));
            cs.have_flags = CLK_HAVEVAL1;
            break;
        case FUDGE_VAL2:
            std::memcpy(&cs.fudgeval2, item + 16, 4);  // four characters, as sent
            cs.have_flags = CLK_HAVEVAL2;
            break;
        case FUDGE_FLAGS:
            cs.fudge_flags = static_cast<u_char>(get32(item + 16) & 0xf);
            cs.have_flags = CLK_HAVEFLAG1 | CLK_HAVEFLAG2 | CLK_HAVEFLAG3 | CLK_HAVEFLAG4;
            break;
        default:
            msyslog(LOG_ERR, "set_clock_fudge: default!");
            req_ack(srcadr, inter, inpkt, INFO_ERR_FMT);
            return;
        }
        request_calls.refclock_control(&a, &cs, nullptr);
    }
    req_ack(srcadr, inter, inpkt, INFO_OKAY);
}
