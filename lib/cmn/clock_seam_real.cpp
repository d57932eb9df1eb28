// The real clock calls. This is the only object in the tree that names the
// C library's clock-changing functions.
#include "clock_seam.h"

#include <cerrno>

namespace {

// The C library of this platform declares no stime(); a step through it
// fails as an unimplemented call would.
int real_stime(const time_t *) {
    errno = ENOSYS;
    return -1;
}

}  // namespace

const struct clock_seam clock_seam_real = {
    &::clock_gettime, &::adjtime,      &::clock_settime, &::settimeofday,
    &real_stime,      &::ntp_adjtime,  &::ntp_gettime,
};
