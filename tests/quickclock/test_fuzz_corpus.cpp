// Fuzz target over what quickclock reads from outside: a reply datagram
// (validated and handled, with and without -a), a key file and a KoD file,
// chosen by the first octet ('R', 'K', 'D'; anything else: all three).
// Nothing may trip an assertion, leak or read out of bounds.
//
// LLVMFuzzerTestOneInput is the target for a fuzzing engine; the test below
// replays the committed corpus (tests/quickclock/data/fuzz/) through it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "qc_harness.h"
#include "socktoa.h"
#include "test_paths.h"

namespace {

std::string temp_file(const uint8_t *data, size_t size) {
    char tmpl[] = "/tmp/qc-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
        ssize_t w = write(fd, data, size);
        (void)w;
        close(fd);
    }
    return tmpl;
}

void reply(const uint8_t *data, size_t size) {
    static const char keys[] = "1 MD5 abcdefgh\n2 SHA1 0102030405060708090a0b0c0d0e0f1011121314\n";
    std::string kf = temp_file(reinterpret_cast<const uint8_t *>(keys), sizeof keys - 1);
    key_entry *k = nullptr;
    auth_init(kf.c_str(), &k);
    unlink(kf.c_str());
    u_char sent[QC_PKT_BUF];
    struct timeval tv = {1700000000 + JAN_1970, 250000};
    generate_pkt(sent, &tv, -1, nullptr);
    // the reply as sock_cb has it: in a buffer of 1500 octets, at most that long
    static u_char rbuf[QC_RBUF];
    size_t n = size < sizeof rbuf ? size : sizeof rbuf;
    memcpy(rbuf, data, n);
    sockaddr_u from;
    decodenetnum("198.18.0.2", &from);
    for (const char *a : {"", "1"}) {
        qctest::options(*a ? std::vector<std::string>{"-a", a} : std::vector<std::string>{});
        int code = process_pkt(rbuf, &from, static_cast<int>(n), QC_MODE_SERVER, sent, "fuzz");
        handle_pkt(code, rbuf, &from, "fuzz.test");
    }
}

void file_of(const uint8_t *data, size_t size, bool kod) {
    std::string f = temp_file(data, size);
    if (kod) {
        kod_init_kod_db(f.c_str(), TRUE);
        kod_entry *e = nullptr;
        search_entry("198.18.0.2", &e);
        free(e);
    } else {
        key_entry *k = nullptr;
        auth_init(f.c_str(), &k);
        key_entry *one = nullptr;
        get_key(1, &one);
    }
    unlink(f.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        syslogit = FALSE;
        return change_logfile("/dev/null", 0) == 0;
    }();
    (void)quiet;
    qctest::Engine engine;
    const char what = size > 0 ? static_cast<char>(data[0]) : 0;
    const uint8_t *rest = size > 0 ? data + 1 : data;
    size_t len = size > 0 ? size - 1 : 0;
    if (what != 'K' && what != 'D')
        reply(rest, len);
    if (what != 'R' && what != 'D')
        file_of(rest, len, false);
    if (what != 'R' && what != 'K')
        file_of(rest, len, true);
    return 0;
}

namespace {

TEST(QuickclockFuzz, CorpusReplays) {
    std::string dir = testsupport::source_path("tests/quickclock/data/fuzz");
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int replayed = 0;
    testing::internal::CaptureStdout();
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string data = s.str();
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        replayed++;
    }
    testing::internal::GetCapturedStdout();
    closedir(d);
    logging_reset();
    EXPECT_GE(replayed, 6);
}

}  // namespace
