/*
 * Stands in for the board by swapping the installed table; its static callback finds the current
 * object through a file-level pointer and answers from that object's stored record or errno.
 */
#include "hopf_double.h"

#include <cerrno>

namespace testsupport {
namespace {
HopfBoard *current = nullptr;
}  // namespace

HopfBoard::HopfBoard() {
    static const hopf_board table = {get_utc};
    current = this;
    previous_ = hopf_board_install(&table);
}

HopfBoard::~HopfBoard() {
    hopf_board_install(previous_);
    if (current == this) current = nullptr;
}

int HopfBoard::get_utc(int fd, hopf_time_record *out) {
    // Recorded before the error check, so failed requests are listed too.
    current->fds_.push_back(fd);
    if (current->err_ != 0) {
        errno = current->err_;
        return -1;
    }
    *out = current->record_;
    return 0;
}

}  // namespace testsupport
