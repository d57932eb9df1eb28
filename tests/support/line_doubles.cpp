/*
 * Replaces the modem-line calls and the sleep call with static functions that forward to the
 * current ModemLines or Sleeps object, and puts the previous tables back on destruction. Calls are
 * stamped through the clock seam, so under a model clock the records line up with the time the
 * sleeps add.
 */
#include "line_doubles.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <ctime>

#include "clock_seam.h"
#include "model_clock_seam.h"
#include "modem_lines.h"
#include "sleep_seam.h"

namespace testsupport {
namespace {

ModemLines *modem_current = nullptr;
Sleeps *sleeps_current = nullptr;

std::int64_t seam_now_ns() {
    struct timespec ts;
    seam_clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The lines a call may change.
constexpr int OUTPUTS = TIOCM_RTS | TIOCM_DTR;

}  // namespace

ModemLines::ModemLines() {
    static const modem_lines table = {get, set, bis, bic};
    modem_current = this;
    previous_ = modem_lines_install(&table);
}

ModemLines::~ModemLines() {
    modem_lines_install(previous_);
    if (modem_current == this) modem_current = nullptr;
}

void ModemLines::set_lines(int fd, int bits) { lines_[fd] = bits; }

int ModemLines::lines(int fd) const {
    auto it = lines_.find(fd);
    return it == lines_.end() ? 0 : it->second;
}

void ModemLines::fail(const std::string &call, int err, int count) {
    failures_[call] = Failure{err, count};
}

int ModemLines::call(const char *name, int fd, int bits, int *answer) {
    Call c{name, fd, bits, 0, 0, seam_now_ns()};
    auto f = failures_.find(name);
    // A count of 2 fails two calls and then rests at 0, which lets calls through; a negative count
    // is not decremented, so the failure persists.
    if (f != failures_.end() && f->second.count != 0) {
        if (f->second.count > 0) f->second.count--;
        c.result = -1;
        c.err = f->second.err;
        // The failed call is recorded but leaves the lines and *answer untouched. errno is set
        // after the record is stored, since storing it may allocate and change errno.
        calls_.push_back(c);
        errno = c.err;
        return -1;
    }
    int &now = lines_[fd];
    const std::string n = name;
    // Writes reach RTS and DTR only: with CD and DTR up, a TIOCMSET of RTS leaves CD and RTS.
    if (n == "TIOCMGET")
        *answer = c.bits = now;
    else if (n == "TIOCMSET")
        now = (now & ~OUTPUTS) | (bits & OUTPUTS);
    else if (n == "TIOCMBIS")
        now |= bits & OUTPUTS;
    else
        now &= ~(bits & OUTPUTS);
    calls_.push_back(c);
    return 0;
}

int ModemLines::get(int fd, int *bits) { return modem_current->call("TIOCMGET", fd, 0, bits); }
int ModemLines::set(int fd, int bits) { return modem_current->call("TIOCMSET", fd, bits, nullptr); }
int ModemLines::bis(int fd, int bits) { return modem_current->call("TIOCMBIS", fd, bits, nullptr); }
int ModemLines::bic(int fd, int bits) { return modem_current->call("TIOCMBIC", fd, bits, nullptr); }

Sleeps::Sleeps() {
    static const sleep_seam table = {sleep};
    sleeps_current = this;
    previous_ = sleep_seam_install(&table);
}

Sleeps::~Sleeps() {
    sleep_seam_install(previous_);
    if (sleeps_current == this) sleeps_current = nullptr;
}

unsigned Sleeps::total() const {
    unsigned n = 0;
    for (const Call &c : calls_) n += c.seconds;
    return n;
}

unsigned int Sleeps::sleep(unsigned int seconds) {
    // The order matters: the stamp is taken before the model clock moves, and the during_ hook
    // runs after, so it sees the time at the end of the wait.
    sleeps_current->calls_.push_back(Call{seconds, seam_now_ns()});
    if (modelclock::ModelClock *mc = modelclock::ModelClock::installed())
        mc->advance(static_cast<std::int64_t>(seconds) * modelclock::NS);
    if (sleeps_current->during_) sleeps_current->during_(seconds);
    return 0;
}

}  // namespace testsupport
