// Icom receivers tuned over their CI-V line ("/dev/icom"): only the
// set-frequency command is sent; the radio's answers are never read.
#pragma once

#include <termios.h>

// Opens the radio line (read-write, non-blocking, never created) as 8 data
// bits with the modem lines ignored, raw, VMIN 0 and VTIME 5, at the
// termios speed code given (B1200 or B9600): the descriptor, or -1 with
// errno kept from the failing call. The trace level is not used.
int icom_init(const char *device, speed_t speed, int trace);
// Tunes the radio with CI-V address id to freq MHz: the frame FF FE FE id
// E0 05, the frequency in hertz as packed BCD, least significant pair first
// (4 octets for id 4, else 5), FD, in one write. 0 when it was written
// whole, else -1.
int icom_freq(int fd, int id, double freq);
