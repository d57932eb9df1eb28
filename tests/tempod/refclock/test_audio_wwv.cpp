// The WWV/WWVH decoder (type 36): its filters; acquisition of a
// synthesised WWV and WWVH signal up to minute sync (the whole decode,
// thirty minutes, is in test_audio_wwv_long.cpp); the pieces one by one:
// SNR, median, digit decisions and carries, the minute and day advance,
// the leap minute, station choice, tuning, the gain loop; start and the
// radio.
#include "audio_harness.h"

namespace {

using namespace audiotest;

const std::int64_t S0 = 1797854417;  // 2026-12-21 12:00:17 UTC

// Fixture for the tests that need a running unit: start() opens the clock, and the tests then set
// fields of the unit through up and call the decoder's functions directly, so hours of signal need
// not be fed to reach a rare state.
class refclock_audio_wwv : public AudioUnitClock<wwv_unit> {
protected:
    void start(u_int32 mode = 0) { start_clock("127.127.36.0", mode); }
    // The digits as a time: "yy ddd hh:mm".
    std::string digits() const {
        const wwv_digit *d = up->decvec;
        char text[32];
        std::snprintf(text, sizeof(text), "%d%d %d%d%d %d%d:%d%d", d[WWV_YR10].digit,
                      d[WWV_YR].digit, d[WWV_DA100].digit, d[WWV_DA10].digit, d[WWV_DA].digit,
                      d[WWV_HR10].digit, d[WWV_HR].digit, d[WWV_MN10].digit, d[WWV_MN].digit);
        return text;
    }
    void set_digits(int year, int day, int hour, int minute) {
        // Stores one decimal digit an element: day 365 becomes 3, 6 and 5. Nothing but the digit
        // fields is written; the counts and likelihoods keep what the earlier steps of a test left
        // there.
        wwv_digit *d = up->decvec;
        d[WWV_YR].digit = year % 10, d[WWV_YR10].digit = year / 10 % 10;
        d[WWV_DA].digit = day % 10, d[WWV_DA10].digit = day / 10 % 10, d[WWV_DA100].digit = day / 100;
        d[WWV_HR].digit = hour % 10, d[WWV_HR10].digit = hour / 10;
        d[WWV_MN].digit = minute % 10, d[WWV_MN10].digit = minute / 10;
    }
};

TEST(refclock_audio_wwv_filters, MatchTheirFrequencyResponse) {
    expect_filter("wwv_lpf", wwv_lpf_a, wwv_lpf_b, 4);
    expect_filter("wwv_bpf", wwv_bpf_a, wwv_bpf_b, 8);
}

TEST_F(refclock_audio_wwv, AcquiresMinuteSyncOnTheStationHeard) {
    struct station_case {
        bool wwvh;
        const char *refid;
        int select;
    } cases[] = {{false, "WV2", WWV_SELV}, {true, "WH2", WWV_SELH}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refid);
        start();
        audiosynth::WwvOptions o;
        o.wwvh = c.wwvh;
        // Signal and stamps start at the same instant, 12:00:17.3. The first minute begins 42.7 s
        // into the feed and the next ones 60 s apart, so the third comes at 162.7 s: past the 120
        // s demanded below and well within the 240 s fed.
        Feeder f(p, audiosynth::wwv({S0, 0.3, 0}, o), ntp_of_unix(S0, 0.3));
        double msync = -1;
        f.run(240, [&](double fed) {
            // Keeps the first time the bit is seen; -1 marks that it has not been.
            if (msync < 0 && (up->status & WWV_MSYNC)) msync = fed;
        });
        ASSERT_GT(msync, 0) << "no minute sync in 4 minutes";
        // three accepted minute pulses first: a metric of 50
        EXPECT_GT(msync, 120);
        ASSERT_NE(up->sptr, nullptr);
        EXPECT_STREQ(up->sptr->refid, c.refid);
        // Four octets are compared though the name has three letters: the terminating zero belongs
        // to the reference identifier too.
        EXPECT_EQ(std::memcmp(&pp->refid, c.refid, 4), 0);
        EXPECT_TRUE(up->status & c.select);
        EXPECT_TRUE(up->status & WWV_SSYNC);
        EXPECT_GE(up->sptr->metric, 50);
        // without a radio the tuned channel stays put: channel 0
        EXPECT_EQ(up->achan, 0);
        unpeer(p);
        wwv_reset();
    }
}

TEST_F(refclock_audio_wwv, SnrAndMedian) {
    // The ratio is 20 log10(signal / noise), so 10 to 1 gives 20 dB. It is held at 40 dB: 1000 to
    // 1 would be 60. A signal of zero or less gives 0 and a noise of zero or less gives the full
    // 40, so neither reaches the logarithm.
    struct snr_case {
        double signal, noise, db;
    } snr[] = {{0, 10, 0}, {-5, 10, 0}, {10, 0, 40}, {10, -1, 40},
               {10, 1, 20}, {1000, 1, 40}, {1, 10, -20}};
    for (const auto &c : snr) EXPECT_NEAR(wwv_snr(c.signal, c.noise), c.db, 1e-9) << c.signal;

    // every order of three values and of two equal ones: the middle value
    struct median_case {
        int newest, middle, oldest, median;
    } med[] = {{3, 2, 1, 2}, {3, 1, 2, 2}, {2, 3, 1, 2}, {2, 1, 3, 2}, {1, 3, 2, 2},
               {1, 2, 3, 2}, {2, 2, 1, 2}, {2, 1, 2, 2}, {1, 2, 2, 2}, {1, 1, 2, 1},
               {1, 2, 1, 1}, {2, 1, 1, 1}, {5, 5, 5, 5}};
    for (const auto &c : med)
        EXPECT_EQ(wwv_median(c.newest, c.middle, c.oldest), c.median)
            << c.newest << " " << c.middle << " " << c.oldest;
}

TEST_F(refclock_audio_wwv, DigitDecisionsNeedThreeDisagreementsToChange) {
    start();
    wwv_digit *d = &up->decvec[WWV_MN];
    d->digit = 5;
    d->count = 3;
    // The likelihoods already favour 7 over the digit held, 5, so the very first call disagrees.
    // The count then runs 3, 2, 1, 0; the digit changes as it reaches 0, and the fourth call,
    // which agrees with the new digit, counts up to 1.
    d->like[7] = 3000;
    d->like[5] = 1000;
    const double seven[4] = {5000, 5000, 5000, -5000};  // bits 1, 2 and 4
    struct step {
        int count, digit;
    } steps[] = {{2, 5}, {1, 5}, {0, 7}, {1, 7}};
    for (const auto &s : steps) {
        // Cleared before each step, so that the comparison error seen below comes from this call
        // alone.
        up->alarm = 0;
        wwv_corr4(p, d, seven, bcd9);
        EXPECT_EQ(d->count, s.count);
        EXPECT_EQ(d->digit, s.digit);
        // Step two has a count of 1 as well, but still with digit 5; count and digit together
        // single out the last step, the one without an error.
        EXPECT_EQ(up->alarm & WWV_CMPERR, s.count == 1 && s.digit == 7 ? 0 : WWV_CMPERR);
    }
    // an uncertain decision changes nothing but the bit gate
    wwv_digit weak{};
    weak.radix = 10;
    weak.digit = 3;
    // The same signs as the pattern for 7, at a five-hundredth of the strength: it is the size and
    // not the pattern that makes the decision uncertain.
    const double faint[4] = {10, 10, 10, -10};
    // Cleared first, so that finding the bit set afterwards proves the call raised it.
    up->status &= ~WWV_BGATE;
    wwv_corr4(p, &weak, faint, bcd9);
    EXPECT_EQ(weak.digit, 3);
    EXPECT_TRUE(up->status & WWV_BGATE);

    // each table ends at its all-zero row: the likelihoods past it stay
    struct table_case {
        // The rows counted here are those before the end mark, one for each digit from 0: ten in
        // bcd9, three in bcd2. The row for digit 0 therefore cannot be all zeros itself, or the
        // table would end at once.
        const double (*tab)[4];
        int rows;
    } tables[] = {{bcd9, 10}, {bcd6, 7}, {bcd3, 4}, {bcd2, 3}};
    for (const auto &t : tables) {
        wwv_digit v{};
        v.radix = 10;
        // A marker value: a likelihood that still reads 777 after the call was not written.
        for (double &l : v.like) l = 777;
        wwv_corr4(p, &v, seven, t.tab);
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(v.like[i] == 777, i >= t.rows) << "row " << i << " of " << t.rows;
    }
}

TEST_F(refclock_audio_wwv, CarryRotatesTheLikelihoodsWithinTheRadix) {
    wwv_digit d{};
    d.radix = 6;
    d.digit = 5;
    // Each likelihood starts as its own index, so the result shows where it came from. When 5
    // rolls over to 0 in radix 6, the evidence for 5 becomes the evidence for 0 and the others
    // move up one; entries 6 to 9 lie outside the radix and stay.
    for (int i = 0; i < 10; i++) d.like[i] = i;
    EXPECT_EQ(carry(&d), 0);
    const double want[10] = {5, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    for (int i = 0; i < 10; i++) EXPECT_EQ(d.like[i], want[i]) << i;
    EXPECT_EQ(carry(&d), 1);
}

TEST_F(refclock_audio_wwv, TheMinuteAdvanceRollsDaysYearsAndArmsTheLeapMinute) {
    start();
    // The leap minute is armed on entering 23:59 of the last day of June or December, and needs
    // both the warning bit and WWV_INSYNC. 30 June is day 181 in 2026 but 182 in the leap year
    // 2028, which also has a day 366 before the year rolls.
    struct tsec_case {
        int year, day, hour, minute;
        int status, misc;
        const char *after;
        bool leap_minute;
    } cases[] = {
        {26, 100, 12, 59, WWV_DSYNC, 0, "26 100 13:00", false},
        {26, 100, 12, 59, 0, 0, "26 100 12:50", false},  // before digit sync: the units alone
        {26, 100, 23, 59, WWV_DSYNC, 0, "26 101 00:00", false},
        {26, 365, 23, 59, WWV_DSYNC, 0, "27 001 00:00", false},
        {28, 365, 23, 59, WWV_DSYNC, 0, "28 366 00:00", false},
        {28, 366, 23, 59, WWV_DSYNC, 0, "29 001 00:00", false},
        {99, 365, 23, 59, WWV_DSYNC, 0, "00 001 00:00", false},
        {26, 181, 23, 58, WWV_DSYNC | WWV_INSYNC, WWV_SECWAR, "26 181 23:59", true},
        {28, 182, 23, 58, WWV_DSYNC | WWV_INSYNC, WWV_SECWAR, "28 182 23:59", true},
        {26, 365, 23, 58, WWV_DSYNC | WWV_INSYNC, WWV_SECWAR, "26 365 23:59", true},
        {26, 180, 23, 58, WWV_DSYNC | WWV_INSYNC, WWV_SECWAR, "26 180 23:59", false},
        {26, 181, 23, 58, WWV_DSYNC | WWV_INSYNC, 0, "26 181 23:59", false},
        {26, 181, 23, 58, WWV_DSYNC, WWV_SECWAR, "26 181 23:59", false},
    };
    for (const auto &c : cases) {
        set_digits(c.year, c.day, c.hour, c.minute);
        // Assigned whole and not or-ed in: a WWV_LEPSEC armed by the case before would otherwise
        // pass for this one's.
        up->status = c.status;
        up->misc = c.misc;
        wwv_tsec(p);
        EXPECT_EQ(digits(), c.after) << c.year << " " << c.day << " " << c.hour << ":" << c.minute;
        EXPECT_EQ((up->status & WWV_LEPSEC) != 0, c.leap_minute) << c.after;
    }
}

TEST_F(refclock_audio_wwv, ALeapMinuteEndsAtSecond60) {
    start();
    set_digits(26, 181, 23, 59);
    // WWV_LEPSEC lets the second count go on from 59 to 60, and WWV_DSYNC lets the carry at the
    // end of the minute pass the units, from 23:59 through to day 182.
    up->status = WWV_MSYNC | WWV_SSYNC | WWV_DSYNC | WWV_INSYNC | WWV_LEPSEC;
    up->rsec = 59;
    size_t lines = clockstats_lines().size();
    wwv_rsec(p, 0);
    EXPECT_EQ(up->rsec, 60);  // no end of minute at 59
    EXPECT_EQ(digits(), "26 181 23:59");
    EXPECT_EQ(clockstats_lines().size(), lines);
    wwv_rsec(p, 0);
    EXPECT_EQ(up->rsec, 0);
    EXPECT_FALSE(up->status & WWV_LEPSEC);
    EXPECT_EQ(digits(), "26 182 00:00");
    ASSERT_EQ(clockstats_lines().size(), lines + 1);
    // the time code's second is 00
    EXPECT_NE(clockstats_lines().back().find(" 2026 182 00:00:00 "), std::string::npos)
        << clockstats_lines().back();
}

TEST_F(refclock_audio_wwv, StationChoiceTiesGoToTheLastAndLosingAllIsReported) {
    start();
    // All ten metrics tie. The choice falls on the highest channel and, within it, on WWV before
    // WWVH; a single higher metric, as set next, beats that order.
    for (auto &c : up->mitig) c.wwv.metric = c.wwvh.metric = 50;
    EXPECT_TRUE(wwv_newchan(p));
    EXPECT_EQ(up->sptr, &up->mitig[4].wwv);
    EXPECT_EQ(up->dchan, 4);
    EXPECT_TRUE(up->status & WWV_SELV);
    EXPECT_TRUE(up->status & WWV_METRIC);
    EXPECT_EQ(std::memcmp(&p->refid, "WV20", 4), 0);

    up->mitig[2].wwvh.metric = 60;
    EXPECT_TRUE(wwv_newchan(p));
    EXPECT_EQ(up->sptr, &up->mitig[2].wwvh);
    EXPECT_TRUE(up->status & WWV_SELH);
    EXPECT_FALSE(up->status & WWV_SELV);

    for (auto &c : up->mitig) c.wwv.metric = c.wwvh.metric = 12;
    recorded().clear();
    EXPECT_FALSE(wwv_newchan(p));
    // With no metric high enough the decoder moves on, here to the channel after the last choice,
    // and drops its station bits.
    EXPECT_EQ(up->dchan, 3);
    EXPECT_FALSE(up->status & (WWV_METRIC | WWV_SELV | WWV_SELH));
    EXPECT_EQ(pp->current_status, clk_bad_signal);

    // a new game reports no reply when it ends a decoder with status
    up->status = WWV_MSYNC;
    wwv_newgame(p);
    EXPECT_EQ(up->errflg, clk_no_reply);
    EXPECT_EQ(up->status, 0);
    EXPECT_EQ(up->avgint, 8);
    EXPECT_EQ(p->leap, LEAP_NOTINSYNC);
    EXPECT_STREQ(up->mitig[2].wwvh.refid, "WH10");
    EXPECT_EQ(up->dchan, 3);
}

TEST_F(refclock_audio_wwv, WithoutARadioTuningChangesNothing) {
    start();
    EXPECT_LT(up->fd_icom, 1);
    // Three values that differ from each other and from what channel 3 would bring, so that saving
    // or loading a gain, or moving the tuned channel, would show.
    up->achan = 1;
    up->gain = 200;
    up->mitig[1].gain = 50;
    EXPECT_EQ(wwv_qsy(p, 3), 0);
    EXPECT_EQ(up->achan, 1);
    EXPECT_EQ(up->gain, 200);
    EXPECT_EQ(up->mitig[1].gain, 50);
}

TEST_F(refclock_audio_wwv, AMinuteClocktimeRefusesReportsBadTimeAtTheNextPoll) {
    start();
    set_digits(26, 100, 12, 30);  // the stamps say day 355
    up->timestamp = ntp_of_unix(S0);
    // All four sync bits, nine digits (two of the year, three of the day, two each of hour and
    // minute) and no alarm: the minute must pass every earlier check, so that the time itself is
    // what gets refused.
    up->status = WWV_MSYNC | WWV_SSYNC | WWV_DSYNC | WWV_INSYNC;
    up->digcnt = 9;
    up->alarm = 0;
    up->rsec = 59;
    wwv_rsec(p, 0);
    // The error waits in errflg, with baddata still 0, until the poll reports it; the poll then
    // clears it, so that it is reported once.
    EXPECT_EQ(up->errflg, clk_bad_time);
    EXPECT_TRUE(recorded().samples.empty());
    EXPECT_EQ(pp->baddata, 0u);
    pp->driver->poll(0, p);
    EXPECT_EQ(pp->current_status, clk_bad_time);
    EXPECT_EQ(pp->baddata, 1u);
    EXPECT_EQ(up->errflg, 0);
    EXPECT_EQ(pp->polls, 1u);
}

TEST_F(refclock_audio_wwv, ClippedSamplesTurnTheGainDown) {
    struct clip_case {
        // One gain step of 4 from 127 after the second: up without clips, none at exactly 100,
        // down from 101.
        int clips;
        u_int32 gain;
    } cases[] = {{0, 131}, {100, 127}, {101, 123}};
    for (const auto &c : cases) {
        start();
        // a second of samples, the first ones beyond 6000
        std::vector<u_char> second(8000, 0xff);
        // 0x00 and 0x80 are the mu-law codes of the two full-scale extremes, in turn; the
        // remaining 0xff octets are silence.
        for (int i = 0; i < c.clips; i++) second[static_cast<size_t>(i)] = i % 2 ? 0x80 : 0x00;
        Feeder f(p, nullptr, ntp_of_unix(S0));
        f.raw(second, 320);
        EXPECT_EQ(last_setinfo().record.gain, c.gain) << c.clips << " clips";
        unpeer(p);
        wwv_reset();
    }
}

TEST_F(refclock_audio_wwv, StartNeedsTheAudioDeviceAndTunesTheRadio) {
    {
        testsupport::LogCapture log("wwv", testsupport::LogCapture::kNoStamps);
        ::unlink("/dev/audio");
        EXPECT_EQ(clock("127.127.36.0"), nullptr);
        EXPECT_TRUE(log.contains("audio_init: /dev/audio No such file or directory")) << log.dump();
        // Put back what was unlinked above, as the starts that follow need the device.
        ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
    }
    start();
    EXPECT_EQ(p->precision, -10);
    EXPECT_STREQ(pp->description, "WWV/H Audio Demodulator/Decoder");
    EXPECT_EQ(audioctl_state().record.buffer_size, 320u);
    EXPECT_EQ(up->dchan, 3);  // nothing heard: on to 15 MHz
    unpeer(p);

    struct radio_case {
        u_int32 mode;
        speed_t speed;
        std::string frame;  // 15 MHz, in hex
    } cases[] = {
        {0x70, B9600, "fffefe70e005" "0000001500" "fd"},
        {0x80 | 0x04, B1200, "fffefe04e005" "00000015" "fd"},
    };
    for (const auto &c : cases) {
        testsupport::LogCapture log("wwv", testsupport::LogCapture::kNoStamps);
        Pty radio("/dev/icom");
        // Reading the radio's end must return when nothing is left, not wait for more.
        fcntl(radio.master, F_SETFL, O_NONBLOCK);
        start(c.mode);
        ASSERT_GT(up->fd_icom, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(up->fd_icom, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_TRUE(log.contains("icom: autotune enabled")) << log.dump();
        // channel 3 at start, and again from the new game's channel choice
        EXPECT_EQ(hex(radio.output()), c.frame + c.frame);
        EXPECT_EQ(up->achan, 3);
        unpeer(p);
    }
}

}  // namespace
