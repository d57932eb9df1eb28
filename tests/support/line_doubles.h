// Doubles of the clock drivers' platform seams, each installed for its
// lifetime: the modem-line wrapper (lib/cmn/modem_lines.h) and the fixed
// waits (lib/cmn/sleep_seam.h). Both record their calls with the time the
// clock seam reads then (the model clock's, when one is installed).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct modem_lines;
struct sleep_seam;

namespace testsupport {

// Modem lines per descriptor: RTS and DTR as the calls leave them, DSR and
// CD (TIOCM_CAR) as the test sets them. Any call can be made to fail.
class ModemLines {
public:
    struct Call {
        std::string call;  // "TIOCMGET", "TIOCMSET", "TIOCMBIS", "TIOCMBIC"
        int fd;
        int bits;          // what was asked (TIOCMGET: what was answered)
        int result;        // 0 or -1
        int err;           // errno of a failure
        std::int64_t ns;   // clock seam time of the call, Unix ns
    };

    ModemLines();
    ~ModemLines();
    ModemLines(const ModemLines &) = delete;
    ModemLines &operator=(const ModemLines &) = delete;

    // The lines of fd (TIOCM_* bits); a descriptor starts with none.
    void set_lines(int fd, int bits);
    int lines(int fd) const;
    // The named call fails with err, the next count times (count < 0: always).
    void fail(const std::string &call, int err, int count = -1);

    const std::vector<Call> &calls() const { return calls_; }
    void clear_calls() { calls_.clear(); }

private:
    struct Failure {
        int err;
        int count;
    };
    static int get(int fd, int *bits);
    static int set(int fd, int bits);
    static int bis(int fd, int bits);
    static int bic(int fd, int bits);
    int call(const char *name, int fd, int bits, int *answer);

    std::map<int, int> lines_;
    std::map<std::string, Failure> failures_;
    std::vector<Call> calls_;
    const modem_lines *previous_;
};

// Fixed waits that take no time: each moves the installed in-process model
// clock (model_clock_seam.h) on by its seconds, when there is one.
class Sleeps {
public:
    struct Call {
        unsigned seconds;
        std::int64_t ns;  // clock seam time before the wait, Unix ns
    };

    Sleeps();
    ~Sleeps();
    Sleeps(const Sleeps &) = delete;
    Sleeps &operator=(const Sleeps &) = delete;

    const std::vector<Call> &calls() const { return calls_; }
    unsigned total() const;  // seconds waited in all
    // What happens while the caller waits (a device that answers), run
    // at each wait with its seconds.
    void during(std::function<void(unsigned)> fn) { during_ = std::move(fn); }

private:
    static unsigned int sleep(unsigned int seconds);
    std::vector<Call> calls_;
    std::function<void(unsigned)> during_;
    const sleep_seam *previous_;
};

}  // namespace testsupport
