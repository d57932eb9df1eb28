// The fake pulse backend (lib/cmn/pulse_backend.h), installed for its
// lifetime. A source is the file a descriptor names (symbolic links
// resolved: a pty's slave, a regular file standing in for /dev/pps0), or
// one descriptor; for each the test says whether enable succeeds, which
// pulses the next fetches return, and whether fetches fail. A descriptor
// of no declared source refuses both calls with ENOTTY, as a line without
// PPS does.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "pulse_backend.h"

namespace testsupport {

class Pulses {
public:
    struct Source {
        int enable_err = 0;      // 0: enable succeeds
        int fetch_err = 0;       // errno of a failing fetch
        int fetch_failures = 0;  // fetches that fail from now on (-1: all)
        std::deque<pulse_event> next;  // one per fetch, then `last` again
        pulse_event last{};            // the pulse a fetch returns when none is queued
        int enables = 0, fetches = 0;  // calls seen

        Source &pulse(long long sec, long usec, unsigned long seq) {
            next.push_back(pulse_event{sec, usec, seq});
            return *this;
        }
        Source &refuse(int err) {
            enable_err = err;
            return *this;
        }
        Source &fail_fetch(int err, int count = -1) {
            fetch_err = err;
            fetch_failures = count;
            return *this;
        }
    };

    Pulses();
    ~Pulses();
    Pulses(const Pulses &) = delete;
    Pulses &operator=(const Pulses &) = delete;

    // The source of every descriptor that names this file.
    Source &source(const std::string &path);
    // The source of one descriptor (found before any path).
    Source &source(int fd);

private:
    static int enable(int fd);
    static int fetch(int fd, pulse_event *ev);
    Source *find(int fd);

    std::map<std::string, Source> paths_;
    std::map<int, Source> fds_;
    const pulse_backend *previous_;
};

}  // namespace testsupport
