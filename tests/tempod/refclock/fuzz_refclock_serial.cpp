// Fuzz target: arbitrary octets as the output of a serial timecode
// receiver. The first three octets choose the driver (of the fifteen, by
// the first modulo 15), the clock's mode (the second, 0-7) and its fudge
// flags (the third, low four bits); the rest is a run of steps, each an
// octet n and then: n below 0xf0, n octets as one read of the line, handed
// to the driver's receive routine; 0xf0-0xf7 a poll; 0xf8-0xff the
// driver's once-a-second timer. The driver is started on a pty linked at
// its device name and stopped after the input. The last timecode text must
// stay terminated within its 128 octets; nothing may trip an assertion,
// read or write out of bounds, or leak.
//
// The device names are fixed paths under /dev: the target runs inside
// tests/tools/devns. Built by clang with -fsanitize=fuzzer this is a
// libFuzzer target; built otherwise it replays the files named on its
// command line (tests/tools/fuzz_replay_main.cpp).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_clock.h"
#include "ntp_io.h"
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"
#include "sleep_seam.h"
#include "systime.h"

namespace {

const struct {
    int type;
    const char *device;
} drivers[15] = {
    {3, "/dev/wwv0"},        {4, "/dev/wwvb0"},      {5, "/dev/true0"},
    {10, "/dev/gps0"},       {11, "/dev/gps0"},      {17, "/dev/datum"},
    {19, "/dev/heath0"},     {26, "/dev/hpgps0"},    {32, "/dev/chronolog0"},
    {33, "/dev/dumbclock0"}, {34, "/dev/wwvb0"},     {37, "/dev/fgclock0"},
    {38, "/dev/hopfclock0"}, {40, "/dev/jjy0"},      {42, "/dev/zyfer0"},
};

unsigned int no_wait(unsigned int) { return 0; }

// Once: the waits take no time, SIGIO (armed on the lines) is ignored, the
// drivers' init entries have run.
void setup() {
    static bool done = [] {
        fuzzclock::quiet();
        static const sleep_seam instant = {no_wait};
        sleep_seam_install(&instant);
        signal(SIGIO, SIG_IGN);
        init_refclock();
        return true;
    }();
    (void)done;
}

// A pty whose slave is found at path, kept for the process; its master.
int line_at(const char *path) {
    static std::string linked[15];
    static int masters[15];
    for (int k = 0; k < 15; k++) {
        if (linked[k] == path) return masters[k];
        if (!linked[k].empty()) continue;
        int master, slave;
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return -1;
        unlink(path);
        if (symlink(name, path) != 0) return -1;
        fcntl(master, F_SETFL, O_NONBLOCK);
        linked[k] = path;
        masters[k] = master;
        return master;
    }
    return -1;
}

void drain(int master) {
    char buf[1024];
    while (read(master, buf, sizeof(buf)) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup();
    if (size < 3) return 0;
    const auto &d = drivers[data[0] % 15];
    int master = line_at(d.device);
    if (master < 0) __builtin_trap();  // not inside devns

    static peer p;
    static refclock_state pp;
    fuzzclock::clock_of(&p, &pp, d.type, 0);
    p.ttl = data[1] & 7;
    p.dispersion = 0.1;
    pp.fudge_flags = data[2] & 0x0f;
    pp.driver = refclock_conf[d.type];
    if (!pp.driver->start(0, &p)) {
        if (pp.driver->shutdown != nullptr) pp.driver->shutdown(0, &p);
        return 0;
    }

    l_fp now;
    get_systime(&now);
    static recvbuf rb;
    for (size_t off = 3; off < size;) {
        const uint8_t step = data[off++];
        if (step >= 0xf8) {
            if (pp.driver->timer != nullptr) pp.driver->timer(0, &p);
        } else if (step >= 0xf0) {
            if (pp.driver->poll != nullptr) pp.driver->poll(0, &p);
        } else {
            size_t n = size - off < step ? size - off : step;
            std::memset(&rb, 0, sizeof(rb));
            std::memcpy(rb.recv_buffer, data + off, n);
            rb.recv_length = static_cast<int>(n);
            rb.recv_time = now;
            rb.recv_peer = &p;
            rb.fd = pp.io.fd;
            off += n;
            now.l_uf += 0x10000000;  // the next read a little later
            pp.io.clock_recv(&rb);
        }
        if (pp.lencode < 0 || pp.lencode >= REFCLOCK_CODELEN ||
            strnlen(pp.a_lastcode, sizeof(pp.a_lastcode)) >= sizeof(pp.a_lastcode))
            __builtin_trap();
        drain(master);
    }
    pp.driver->shutdown(0, &p);
    unlink("/tmp/true0.debug");  // the debug file of flag 2
    return 0;
}
