// The hopf Elektronik PCI radio board's one request, HOPF_CLOCK_GET_UTC,
// through a replaceable call. The board's own device driver (outside this
// system) answers the ioctl on /dev/hopf6039 with nine 32-bit words; tests
// install a fake (tests/support/hopf_double.h). Main loop only.
#pragma once

#include <cstdint>

#define HOPF_CLOCK_GET_UTC 0x20000  // the board's get-UTC request

// The board's time record, in the order the request fills it.
struct hopf_time_record {
    std::uint32_t year;         // four digits
    std::uint32_t month;        // 1-12
    std::uint32_t unused;       // not read
    std::uint32_t day;          // of the month
    std::uint32_t hour;
    std::uint32_t minute;
    std::uint32_t second;
    std::uint32_t milliseconds;
    std::uint32_t status;       // bits 7-6: validity; bit 5: leap second announced
};
static_assert(sizeof(hopf_time_record) == 36, "nine 32-bit words");

struct hopf_board {
    int (*get_utc)(int fd, hopf_time_record *out);  // 0, or -1 with errno
};

// The ioctl.
extern const struct hopf_board hopf_board_real;

// Installs a table (null: the real one); returns the one it replaces.
const struct hopf_board *hopf_board_install(const struct hopf_board *table);
// Back to the real table.
void hopf_board_reset(void);

// The request through the table in use.
int hopf_get_utc(int fd, hopf_time_record *out);
