// Fuzz target: arbitrary octets as the records of the two board clocks.
// The first 18 octets (zero padded) are a Conrad clock's read, the next 36
// a hopf PCI board's nine words (native byte order); each driver polls
// once. The input's length also decides whether the Conrad read comes up
// short. Nothing may trip an assertion, read or write out of bounds, or
// leak.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line
// (tests/tools/fuzz_replay_main.cpp).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hopf_board.h"
#include "fuzz_clock.h"
#include "logging.h"
#include "peer.h"
#include "refclock.h"
#include "refclock/drivers.h"
#include "systime.h"

namespace {

hopf_time_record board_record;
int board_get_utc(int, hopf_time_record *out) {
    *out = board_record;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        static const hopf_board table = {board_get_utc};
        hopf_board_install(&table);
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        return fuzzclock::quiet();
    }();
    (void)once;

    static peer p;
    static refclock_state pp;
    // Conrad: the read sees what the input holds of its first 18 octets
    fuzzclock::clock_of(&p, &pp, 35, 0);
    int fd = memfd_create("pcf", 0);
    if (fd < 0) return 0;
    size_t n = size < 18 ? size : 18;
    if (write(fd, data, n) != static_cast<ssize_t>(n)) __builtin_trap();
    lseek(fd, 0, SEEK_SET);
    pp.io.fd = fd;
    pp.fudge_flags = size > 54 ? static_cast<u_char>(data[54] & 0x0f) : 0;
    refclock_pcf.poll(0, &p);
    close(fd);

    // hopf: the nine words that follow
    fuzzclock::clock_of(&p, &pp, 39, 0);
    std::memset(&board_record, 0, sizeof(board_record));
    if (size > 18)
        std::memcpy(&board_record, data + 18,
                    size - 18 < sizeof(board_record) ? size - 18 : sizeof(board_record));
    pp.fudge_flags = size > 54 ? static_cast<u_char>(data[54] >> 4) : 0;
    refclock_hopfpci.poll(0, &p);
    if (static_cast<size_t>(pp.lencode) >= sizeof(pp.a_lastcode) ||
        std::strlen(pp.a_lastcode) != static_cast<size_t>(pp.lencode))
        __builtin_trap();
    return 0;
}
