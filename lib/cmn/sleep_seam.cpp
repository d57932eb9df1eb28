/*
 * Routes cmn_sleep through a replaceable table that starts as the system's sleep; as there, the
 * result is the seconds left when a signal cuts the wait short.
 */
#include "sleep_seam.h"

#include <unistd.h>

namespace {
unsigned int real_sleep(unsigned int seconds) { return sleep(seconds); }
const sleep_seam *current = &sleep_seam_real;
}  // namespace

const struct sleep_seam sleep_seam_real = {real_sleep};

const struct sleep_seam *sleep_seam_install(const struct sleep_seam *table) {
    const sleep_seam *old = current;
    current = table != nullptr ? table : &sleep_seam_real;
    return old;
}

void sleep_seam_reset(void) { current = &sleep_seam_real; }

unsigned int cmn_sleep(unsigned int seconds) { return current->sleep(seconds); }
