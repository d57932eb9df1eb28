/*
 * Sends the board's time request through a replaceable table: hopf_get_utc calls whichever table
 * current points to, at first the ioctl one, and hopf_board_install returns the table it displaced
 * for later restoring.
 */
#include "hopf_board.h"

#include <sys/ioctl.h>

namespace {

int real_get_utc(int fd, hopf_time_record *out) { return ioctl(fd, HOPF_CLOCK_GET_UTC, out); }

const hopf_board *current = &hopf_board_real;

}  // namespace

const struct hopf_board hopf_board_real = {real_get_utc};

const struct hopf_board *hopf_board_install(const struct hopf_board *table) {
    const hopf_board *old = current;
    current = table != nullptr ? table : &hopf_board_real;
    return old;
}

void hopf_board_reset(void) { current = &hopf_board_real; }

int hopf_get_utc(int fd, hopf_time_record *out) { return current->get_utc(fd, out); }
