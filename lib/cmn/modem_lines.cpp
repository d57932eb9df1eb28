/*
 * Sends each modem-line call through current, the one pointer that install and reset change. It
 * starts at the ioctl table, so calls work before any install, and a caller can restore the table
 * that install returned.
 */
#include "modem_lines.h"

#include <sys/ioctl.h>

namespace {

int real_get(int fd, int *bits) { return ioctl(fd, TIOCMGET, bits); }
// TIOCMSET reads the bits through a pointer, hence the address of the parameter.
int real_set(int fd, int bits) { return ioctl(fd, TIOCMSET, &bits); }
int real_bis(int fd, int bits) { return ioctl(fd, TIOCMBIS, &bits); }
int real_bic(int fd, int bits) { return ioctl(fd, TIOCMBIC, &bits); }

const modem_lines *current = &modem_lines_real;

}  // namespace

const struct modem_lines modem_lines_real = {real_get, real_set, real_bis, real_bic};

const struct modem_lines *modem_lines_install(const struct modem_lines *table) {
    const modem_lines *old = current;
    current = table != nullptr ? table : &modem_lines_real;
    return old;
}

void modem_lines_reset(void) { current = &modem_lines_real; }

int modem_tiocmget(int fd, int *bits) { return current->get(fd, bits); }
int modem_tiocmset(int fd, int bits) { return current->set(fd, bits); }
int modem_tiocmbis(int fd, int bits) { return current->bis(fd, bits); }
int modem_tiocmbic(int fd, int bits) { return current->bic(fd, bits); }
