// slewtune: reports the clock tick rate with the preset and recommended tick
// and tick adjustment, and writes the kernel's tick, tickadj, dosynctodr and
// noprintf variables through the kernel memory device where their locations
// are known. Here no location is known (getoffsets gives 0 for each), so the
// program reports computed values and changes nothing.
//
// The program is slewtune_main over the caller's output and error streams;
// it returns the exit status and never exits. Tests run slewtune_run with a
// stand-in device, locations of their own and an injected clock rate.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cmn_kmem.h"

namespace slewtune {

// Switch state ("debug" is the common library's debug level).
extern int writetick;        // -t value
extern int writetickadj;     // -a value, or the recommended one with -A
extern int writeopttickadj;  // -A
extern int unsetdosync;      // -s
extern int setnoprintf;      // -p
extern int quiet;            // -q
extern int dokmem;           // -k (always set)
extern const char *kmem;     // the memory device, "/dev/kmem"
extern int fd;               // its descriptor, -1 when closed

// The locations of the kernel variables in the memory device (0: unknown).
// In this system none is known.
void getoffsets(std::uint64_t *tick, std::uint64_t *tickadj, std::uint64_t *dosynctodr,
                std::uint64_t *noprintf);

// What a run works on: the memory device, the locations and the clock rate.
struct environment {
    const cmn_kmem *device;
    void (*offsets)(std::uint64_t *, std::uint64_t *, std::uint64_t *, std::uint64_t *);
    long (*clock_rate)();  // ticks per second
};
// The system's: the real device, getoffsets, sysconf(_SC_CLK_TCK).
extern const environment system_environment;

// The program with the system's environment; 0, 1 or 2.
int slewtune_main(int argc, char **argv, FILE *out, FILE *err);
// The same over another environment.
int slewtune_run(int argc, char **argv, FILE *out, FILE *err, const environment &env);

}  // namespace slewtune
