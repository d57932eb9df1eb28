// What the serial timecode drivers share (see serial_clock.h).
#include "serial_clock.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "ntp_io.h"

bool serial_register(peer *p, int fd, size_t size, void (*recv)(recvbuf *)) {
    refclock_state *pp = clock_state(p);
    void *up = size > 0 ? emalloc_zero(size) : nullptr;
    pp->io.clock_recv = recv;
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = fd;
    if (!io_addclock(&pp->io)) {
        close(fd);
        pp->io.fd = -1;
        std::free(up);
        return false;
    }
    pp->unit_record = up;
    return true;
}

bool serial_start(peer *p, const char *device, u_int speed, u_int lflags, size_t size,
                  void (*recv)(recvbuf *)) {
    int fd = refclock_open(device, speed, lflags);
    if (fd <= 0) return false;
    return serial_register(p, fd, size, recv);
}

void serial_identity(peer *p, int precision, const char *description, const char *refid) {
    refclock_state *pp = clock_state(p);
    p->precision = static_cast<signed char>(precision);
    pp->description = description;
    char id[4] = {0, 0, 0, 0};
    std::memcpy(id, refid, strnlen(refid, sizeof(id)));
    std::memcpy(&pp->refid, id, sizeof(id));
}

void serial_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    std::free(pp->unit_record);
    pp->unit_record = nullptr;
}

bool serial_send(peer *p, const void *data, size_t len) {
    ssize_t n = write(clock_state(p)->io.fd, data, len);
    if (n != static_cast<ssize_t>(len)) {
        refclock_report(p, clk_fault);
        return false;
    }
    return true;
}

bool ontime_line(int len, const l_fp &stamp, l_fp *mark, int *flag, l_fp *receive) {
    if (len == 0) {
        if (!*flag) {
            *mark = stamp;
            *flag = 1;
        } else {
            *flag = 0;
        }
        return false;
    }
    *receive = *mark;
    *mark = stamp;
    *flag = 1;
    return true;
}

void copy_text(char *to, size_t size, const char *text) {
    if (size == 0) return;
    size_t n = strnlen(text, size - 1);
    std::memcpy(to, text, n);
    to[n] = '\0';
}

void append_text(char *to, size_t size, const char *text) {
    size_t used = strnlen(to, size);
    if (used < size) copy_text(to + used, size - used, text);
}

int days_in_month(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return days[month - 1] + (month == 2 && leap ? 1 : 0);
}
