// Fuzz target: arbitrary octets as the datagrams of one mode 6 reply. The
// input is a sequence of datagrams, each behind a two-octet length (network
// order); they are queued on a socket pair, read back by getresponse
// (opcode 2, association 0, sequence 1), and whatever it reassembles is
// printed raw and cooked; the whole input is also printed as item text.
// Nothing may read or write out of bounds or trip an assertion.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "commands.h"
#include "interp.h"
#include "logging.h"
#include "transport.h"
#include "values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = std::fopen("/dev/null", "w");
    interp_use(&varquery_profile);
    interp_stdout = interp_stderr = sink;
    debug = 3;  // every note, the authentication words among them

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0)
        return 0;
    size_t pos = 0;
    int queued = 0;
    while (pos + 2 <= size && queued < 64) {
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
    sequence = 1;
    tvout = tvsout = {0, 0};  // nothing more arrives: the wait ends at once

    u_short rstatus;
    size_t rsize;
    const char *rdata;
    if (getresponse(CTL_OP_READVAR, 0, &rstatus, &rsize, &rdata, 1) == 0) {
        rawprint(TYPE_SYS, rsize, rdata, rstatus, 0, sink);
        cookedprint(TYPE_SYS, rsize, rdata, rstatus, 0, sink);
    }
    cookedprint(TYPE_PEER, size, reinterpret_cast<const char *>(data), 0, 0, sink);
    close(fds[0]);
    close(fds[1]);
    havehost = 0;
    sockfd = -1;
    return 0;
}

#ifdef MODE6_FUZZ_REPLAY_MAIN
int main(int argc, char **argv)
{
    int failed = 0;
    for (int i = 1; i < argc; i++) {
        FILE *f = std::fopen(argv[i], "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            failed = 1;
            continue;
        }
        std::string input;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
            input.append(buf, n);
        std::fclose(f);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
    }
    std::printf("replayed %d inputs\n", argc - 1);
    return failed;
}
#endif
