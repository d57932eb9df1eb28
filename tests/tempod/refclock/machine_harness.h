// What the tests of the state-machine and modem-line drivers (TSIP,
// NeoClock4X, Arcron, Leitch, the modem time services) share: a clock
// started on a pseudo-terminal under its fixed name, with the modem-line
// double; what the test's end of the line (the master) received; the
// clock's receive routine run on a buffer as the main loop runs it; and
// the device path through the real input handler.
#pragma once

#include <poll.h>

#include <csignal>
#include <string>

#include "refclock_harness.h"

namespace refclocktest {

// Everything the master end has received within wait_ms (0: what is
// there now).
inline std::string drain(int master, int wait_ms = 0) {
    std::string out;
    for (;;) {
        struct pollfd pfd = {master, POLLIN, 0};
        if (::poll(&pfd, 1, wait_ms) != 1 || !(pfd.revents & POLLIN)) break;
        char buf[512];
        ssize_t n = ::read(master, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        wait_ms = 20;  // what follows at once
    }
    return out;
}

// The octets as text of hexadecimal pairs ("10 8e a2").
inline std::string spaced_hex(const std::string &octets) {
    std::string out;
    char b[4];
    for (unsigned char c : octets) {
        std::snprintf(b, sizeof(b), out.empty() ? "%02x" : " %02x", c);
        out += b;
    }
    return out;
}

inline bool readable(int fd, int wait_ms = 2000) {
    struct pollfd pfd = {fd, POLLIN, 0};
    return ::poll(&pfd, 1, wait_ms) == 1;
}

// In a forked child that made itself a session leader (so that the first
// terminal it opens without O_NOCTTY becomes its controlling terminal):
// runs open_lines, then tells whether the child has a controlling
// terminal: 0 none, 1 one, 2 open_lines failed.
inline int ctty_after(const std::function<bool()> &open_lines) {
    return in_child([&] {
        if (setsid() == -1) return 3;
        if (!open_lines()) return 2;
        return ::open("/dev/tty", O_RDWR | O_NOCTTY) == -1 ? 0 : 1;
    });
}

// Octets of every value, n of them, in an order of their own.
inline std::string binary(int n, int step = 151) {
    std::string out;
    for (int k = 0; k < n; k++) out += static_cast<char>((k * step + 7) & 0xff);
    return out;
}

class MachineClock : public Refclock {
protected:
    testsupport::ModemLines lines;
    // The clock's line, made at set-up when the fixture names a device.
    std::unique_ptr<Pty> pty;
    virtual const char *device() const { return nullptr; }

    void SetUp() override {
        Refclock::SetUp();
        if (device() != nullptr) pty = std::make_unique<Pty>(device());
    }
    void TearDown() override {
        Refclock::TearDown();
        pty.reset();
    }
    // The receive routine of a driver that registers a line of its own
    // rather than the clock's io.
    void (*own_receiver)(recvbuf *) = nullptr;

    // The clock's receive routine on data arrived at t, as the main loop
    // calls it.
    void feed(peer *p, const std::string &data, l_fp t) {
        refclock_state *pp = state_of(p);
        auto rb = buffer(data, t, p, pp->io.fd);
        (own_receiver != nullptr ? own_receiver : pp->io.clock_recv)(rb.get());
    }
    // The same at the clock seam's time now.
    void feed(peer *p, const std::string &data) { feed(p, data, now()); }
    static l_fp now() {
        l_fp t;
        get_systime(&t);
        return t;
    }
    void poll(peer *p) { state_of(p)->driver->poll(p->clock_unit, p); }

    // Writes text on the master, lets the input handler read the clock's
    // line with a stamp, and runs each full buffer's receiver as the main
    // loop does.
    void through_input_handler(int master, int fd, const std::string &text, l_fp stamp) {
        signal(SIGIO, SIG_IGN);  // the handler is called by hand here
        ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_TRUE(readable(fd));
        input_handler(&stamp);
        while (recvbuf *rb = get_full_recv_buffer()) {
            (*rb->receiver)(rb);
            freerecvbuf(rb);
        }
    }
    // Events of the events module's record with this code and text.
    static int events_with(int code, const std::string &text) {
        int n;
        const event_note *e = event_log_get(&n);
        int found = 0;
        for (int i = 0; i < n; i++) found += e[i].code == code && text == e[i].text;
        return found;
    }
    static std::vector<std::string> clock_event_texts() {
        int n;
        const event_note *e = event_log_get(&n);
        std::vector<std::string> out;
        for (int i = 0; i < n; i++)
            if (e[i].code == PEVNT_CLOCK) out.push_back(e[i].text);
        return out;
    }
};

}  // namespace refclocktest
