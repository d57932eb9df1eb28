// What the fuzz targets of the daemon's query handlers (mode 6 and mode 7)
// share: a clock that no call can change, with the kernel discipline
// answering from a fixed unsynchronised state; the start-up of the target;
// the input as one request datagram; and the associations removed after.
#pragma once

#include <sys/timex.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock_seam.h"
#include "interface.h"
#include "logging.h"
#include "peer.h"
#include "recvbuf.h"
#include "systime.h"

namespace fuzztest {

inline int kernel_answer(struct timex *tx) {
    std::memset(tx, 0, sizeof(*tx));
    tx->status = 0x40;  // STA_UNSYNC
    tx->maxerror = 16000000;
    return 5;           // TIME_ERROR
}
inline int refuse_settime(clockid_t, const struct timespec *) { return errno = EPERM, -1; }
inline int refuse_adjtime(const struct timeval *, struct timeval *) { return errno = EPERM, -1; }
inline int refuse_settimeofday(const struct timeval *, const struct timezone *) {
    return errno = EPERM, -1;
}
inline int refuse_stime(const time_t *) { return errno = EPERM, -1; }

// Messages nowhere, no time stamps on them, the clock of the real table
// but for gettime (when given) and every call that would change it, which
// fails with EPERM; the system time read through it. Once per process.
inline void start_request_target(int (*gettime)(clockid_t, struct timespec *) = nullptr) {
    syslogit = 0;
    msyslog_include_timestamp = 0;
    static clock_seam t = clock_seam_real;
    if (gettime != nullptr) t.clock_gettime = gettime;
    t.adjtime = refuse_adjtime;
    t.clock_settime = refuse_settime;
    t.settimeofday = refuse_settimeofday;
    t.stime = refuse_stime;
    t.ntp_adjtime = kernel_answer;
    clock_seam_install(&t);
    init_systime();
    (void)change_logfile("/dev/null", 0);
}

// The input (up to a receive buffer's worth) as a datagram from
// 198.51.100.1:40000 to ep, received at recv_time; the caller frees it.
inline recvbuf *request_from(const uint8_t *data, size_t size, local_interface *ep,
                             l_fp recv_time) {
    recvbuf *rb = static_cast<recvbuf *>(std::calloc(1, sizeof(recvbuf)));
    const size_t n = size < RX_BUFF_SIZE ? size : RX_BUFF_SIZE;
    std::memcpy(rb->recv_buffer, data, n);
    rb->recv_length = static_cast<int>(n);
    SET_AF(&rb->recv_srcadr, AF_INET);
    rb->recv_srcadr.sa4.sin_addr.s_addr = htonl(0xc6336401u);
    SET_PORT(&rb->recv_srcadr, 40000);
    rb->dstadr = ep;
    rb->recv_time = recv_time;
    return rb;
}

// Every association removed.
inline void unpeer_all() {
    for (peer *p = peer_list; p != nullptr;) {
        peer *next = p->list_link;
        unpeer(p);
        p = next;
    }
}

}  // namespace fuzztest
