// The fake hopf PCI board (lib/cmn/hopf_board.h), installed for its
// lifetime: every request returns the record the test set, or fails with
// the errno it set; each request's descriptor is recorded.
#pragma once

#include <vector>

#include "hopf_board.h"

namespace testsupport {

class HopfBoard {
public:
    HopfBoard();
    ~HopfBoard();
    HopfBoard(const HopfBoard &) = delete;
    HopfBoard &operator=(const HopfBoard &) = delete;

    // The record the requests return from now on.
    void set(const hopf_time_record &rec) {
        record_ = rec;
        err_ = 0;
    }
    // Requests fail with err from now on (0: they succeed again).
    void fail(int err) { err_ = err; }
    const std::vector<int> &requests() const { return fds_; }

private:
    static int get_utc(int fd, hopf_time_record *out);
    hopf_time_record record_{};
    int err_ = 0;
    std::vector<int> fds_;
    const hopf_board *previous_;
};

}  // namespace testsupport
