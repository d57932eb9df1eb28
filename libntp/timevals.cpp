// Time value conversions that need the calendar or the text ring.
#include "timevals.h"

#include <arpa/inet.h>

#include "calendar.h"
#include "numtoa.h"

// The result is built in v and stored last, so host and net may be the same object.
void HTONL_FP(const l_fp *host, l_fp *net) {
    l_fp v;
    v.l_ui = htonl(host->l_ui);
    v.l_uf = htonl(host->l_uf);
    *net = v;
}

void NTOHL_FP(const l_fp *net, l_fp *host) {
    l_fp v;
    v.l_ui = ntohl(net->l_ui);
    v.l_uf = ntohl(net->l_uf);
    *host = v;
}

struct timeval lfp_stamp_to_tval(l_fp x, const time_t *pivot) {
    struct timeval out;
    out.tv_sec = static_cast<time_t>(ntpcal_ntp_to_time(x.l_ui, pivot));
    out.tv_usec = lfp_frac_to_us(x.l_uf);
    // The rounded fraction can reach a full second: 0xFFFFFFFF gives 1000000 us, which normalising
    // carries into tv_sec.
    return normalize_tval(out);
}

struct timespec lfp_stamp_to_tspec(l_fp x, const time_t *pivot) {
    struct timespec out;
    out.tv_sec = static_cast<time_t>(ntpcal_ntp_to_time(x.l_ui, pivot));
    out.tv_nsec = lfp_frac_to_ns(x.l_uf);
    // The same carry is needed here, where a fraction of 0xFFFFFFFF rounds to 1000000000 ns.
    return normalize_tspec(out);
}

const char *tvaltoa(struct timeval x) {
    return format_time_fraction(static_cast<int64_t>(x.tv_sec), static_cast<long>(x.tv_usec), 6);
}

const char *tspectoa(struct timespec x) {
    return format_time_fraction(static_cast<int64_t>(x.tv_sec), static_cast<long>(x.tv_nsec), 9);
}
