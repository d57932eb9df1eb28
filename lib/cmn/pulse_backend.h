// The pulse-per-second capture of a descriptor, in two replaceable calls:
// one switches capture of the assert edge on (a refusal means the line has
// no PPS), the other returns the last pulse captured, its time stamp and
// its sequence number, without waiting. The RFC 2783 layer of the daemon
// (tempod/refclock_pps.h) sits on top of these two calls and gives the same
// results whatever backend answers them.
//
// The default backend is Linux's PPS subsystem. A descriptor of a PPS
// device (/dev/ppsN, PPS_GETCAP answers) is read with PPS_FETCH and a zero
// timeout. For a terminal descriptor the backend uses the /dev/ppsN whose
// source under <sysfs>/class/pps names that terminal in its "path"
// attribute: the source the PPS line discipline makes when an
// administrator attaches it to the line (ldattach PPS). Without such a
// source enable fails with ENOTTY, as a line without PPS refuses it. The
// backend never attaches a line discipline and never binds a kernel
// consumer. Tests install a fake (tests/support/pulse_double.h).
//
// Main loop only.
#pragma once

#include <cstdint>
#include <string>

struct pulse_event {
    std::int64_t sec;        // Unix seconds
    long usec;               // microseconds, 0..999999
    unsigned long sequence;  // pulses counted by the source
};

struct pulse_backend {
    int (*enable)(int fd);                  // 0, or -1 with errno
    int (*fetch)(int fd, pulse_event *ev);  // 0 and the last pulse, or -1 with errno
};

// Linux's PPS devices.
extern const struct pulse_backend pulse_backend_linux;

// Installs a backend (null: Linux's); returns the one it replaces.
const struct pulse_backend *pulse_backend_install(const struct pulse_backend *table);
// Back to Linux's backend, with the sysfs root back at "/sys".
void pulse_backend_reset(void);

// Calls through the backend in use.
int pulse_enable(int fd);
int pulse_fetch(int fd, pulse_event *ev);

// The Linux backend's sysfs root (null: "/sys").
void pulse_linux_set_sysfs_root(const char *root);
// The PPS device ("/dev/ppsN") whose entry under <root>/class/pps names
// the terminal at tty_path ("/dev/ttyS0"); empty when none does. Entries
// are tried in name order.
std::string pulse_pps_device_for_tty(const char *root, const char *tty_path);
