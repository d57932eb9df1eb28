// Type 44, the NeoClock4X DCF77 receiver on "/dev/neoclock4x-N" at 2400
// 8N2, powered from RTS and DTR. Its firmware is checked at start; each
// poll takes the next 37-character telegram of German legal time, checks
// its sum and hands the UTC time on. The receiver's state is exported as
// clock variables.
//
// The names below are the driver's own; they are declared here for its
// tests and its fuzz target.
#pragma once

struct peer;
struct recvbuf;

constexpr int NEOCLOCK4X_TIMECODELEN = 37;
constexpr int NEOCLOCK4X_FIRMWARE_LEN = 80;

struct neoclock4x_unit {
    short unit;
    int pollneeded;                       // set by each poll
    char firmware[NEOCLOCK4X_FIRMWARE_LEN];
    char firmwaretag;
    char serial[7];
    char radiosignal[4];
    char timesource;                      // 'A' radio, 'C' quartz
    char dststatus;                       // 'S' summer, else winter
    char quartzstatus;                    // 'I' synchronised, 'X' not
    int antenna1;
    int antenna2;
    int utc_year, utc_month, utc_day, utc_hour, utc_minute, utc_second, utc_msec;
};

// The receive callback: one telegram per poll.
void neoclock4x_receive(recvbuf *rb);
// Asks the receiver on fd for its firmware banner ("V") and puts the text
// (or why there is none) into firmware (size octets); true when a banner
// up to its "S/N" line was read.
bool neol_query_firmware(int fd, int unit, char *firmware, int size);
// True when the banner's "NDF:" tag is one this driver speaks; *tag gets
// the tag ('?' when there is none).
bool neol_check_firmware(int unit, const char *firmware, char *tag);
// A field of len characters: decimal or hexadecimal digits up to the
// first other character (0 for none).
int neol_atoi_len(const char *str, int len);
int neol_hexatoi_len(const char *str, int len);
