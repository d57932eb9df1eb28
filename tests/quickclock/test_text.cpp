// quickclock's date text and the name-and-address text of its lines.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qc_harness.h"
#include "qc_utilities.h"
#include "socktoa.h"

namespace {

// tv_to_str in a child with TZ set (the zone rules are process state).
std::string date_in_zone(const char *tz, time_t t, long usec) {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    // Emptying the buffer before the fork keeps the child from inheriting output that is still
    // pending.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("TZ", tz, 1);
        tzset();
        struct timeval tv = {t, static_cast<suseconds_t>(usec)};
        char *s = tv_to_str(&tv);
        ssize_t w = write(fds[1], s, strlen(s));
        (void)w;
        // _exit ends the child without running the exit handlers and stream flushing it inherited
        // from the test program.
        _exit(0);
    }
    // The parent must close its copy of the write end, or the read loop would never see the end of
    // the data.
    close(fds[1]);
    std::string out;
    char buf[128];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(QuickclockText, DateTextShowsTheLocalTimeAndItsOffsetEastPositive) {
    const time_t january = 1768478400;  // 2026-01-15 12:00:00 UTC
    const time_t july = 1784116800;     // 2026-07-15 12:00:00 UTC
    struct Case {
        const char *tz;
        time_t t;
        const char *zone;
    };
    // In a TZ string the sign counts westward, so UTC-1 is shown as +0100. The zone half an hour
    // west matters because its hour part is 0 and cannot carry the minus sign.
    const Case cases[] = {
        {"UTC", january, "(+0000)"},
        {"UTC-1", january, "(+0100)"},
        {"Asia/Kolkata", january, "(+0530)"},
        {"America/St_Johns", january, "(-0330)"},
        {"America/St_Johns", july, "(-0230)"},
        {"Europe/Berlin", july, "(+0200)"},
        {"<-0030>0:30", january, "(-0030)"},
    };
    for (const Case &c : cases) {
        std::string s = date_in_zone(c.tz, c.t, 0);
        // A shorter text would make size() - 7 wrap around in the next line.
        ASSERT_GE(s.size(), 7u) << c.tz;
        EXPECT_EQ(s.substr(s.size() - 7), c.zone) << c.tz << ": " << s;
    }
    EXPECT_EQ(date_in_zone("UTC", 1700000000, 123), "2023-11-14 22:13:20.000123 (+0000)");
    EXPECT_EQ(date_in_zone("Europe/Berlin", july, 999999), "2026-07-15 14:00:00.999999 (+0200)");
    EXPECT_EQ(date_in_zone("<-0030>0:30", january, 5), "2026-01-15 11:30:00.000005 (-0030)");
}

TEST(QuickclockText, NameAndAddressFitTheTextRingOrSayWhatTheyNeed) {
    sockaddr_u a;
    ASSERT_TRUE(decodenetnum("198.18.0.2", &a));
    // A name that equals the address text is printed once, not twice.
    EXPECT_STREQ(hostnameaddr("198.18.0.2", &a), "198.18.0.2");
    EXPECT_STREQ(hostnameaddr("two.test", &a), "two.test 198.18.0.2");
    // The 11 are the blank and the ten characters of the address: 116 + 11 = 127, which with the
    // closing NUL fills the buffer.
    std::string fits(LIB_BUFLENGTH - 1 - 11, 'n');   // name, blank, address: 127 characters
    EXPECT_EQ(hostnameaddr(fits.c_str(), &a), fits + " 198.18.0.2");
    std::string longer = fits + "n";
    // One more character makes 128, so 129 octets would be needed, and the text says so instead of
    // being cut short.
    EXPECT_STREQ(hostnameaddr(longer.c_str(), &a), "hostnameaddr ERROR have 128 (129 needed)");
}

TEST(QuickclockText, PacketDumpBreaksEveryEightOctets) {
    // Ten octets leave the second row incomplete, which must still end with a newline before the
    // dashes.
    u_char pkt[10] = {0xe3, 0, 8, 0, 0, 0, 0, 0, 0xab, 1};
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    pkt_output(pkt, 10, f);
    // The stream's text is complete only after fclose, and the buffer then has to be freed by the
    // caller.
    fclose(f);
    const std::string dashes(80, '-');
    EXPECT_EQ(std::string(text), dashes + "\n0: e3 \t1: 0 \t2: 8 \t3: 0 \t4: 0 \t5: 0 \t6: 0 \t7: 0 \t\n"
                                          "8: ab \t9: 1 \t\n" + dashes + "\n");
    free(text);
}

}  // namespace
