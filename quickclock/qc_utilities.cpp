// quickclock's text and dump functions (see qc_utilities.h).
#include "qc_utilities.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "alloc.h"
#include "calendar.h"
#include "socktoa.h"
#include "stringbuf.h"

namespace {

void dashes(FILE *output) {
    for (int i = 0; i < 80; i++)
        putc('-', output);
    putc('\n', output);
}

// Shifting instead of copying memory gives the most significant octet first on any host:
// 0x01020304 becomes 1, 2, 3, 4.
void lfp_octets(const l_fp *ts, unsigned char out[8]) {
    u_int32 w[2] = {ts->l_ui, ts->l_uf};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 4; j++)
            out[i * 4 + j] = static_cast<unsigned char>(w[i] >> (24 - 8 * j));
}

} // namespace

void pkt_output(const void *pkt, int pkt_length, FILE *output) {
    const unsigned char *p = static_cast<const unsigned char *>(pkt);
    dashes(output);
    for (int a = 0; a < pkt_length; a++) {
        // Starts a new row before every eighth octet except the first, so no row is left blank.
        if (a > 0 && a % 8 == 0)
            putc('\n', output);
        fprintf(output, "%d: %x \t", a, p[a]);
    }
    putc('\n', output);
    dashes(output);
}

void l_fp_output(const l_fp *ts, FILE *output) { fprintf(output, "%s\n", prettydate(ts)); }

void l_fp_output_bin(const l_fp *ts, FILE *output) {
    unsigned char o[8];
    lfp_octets(ts, o);
    dashes(output);
    for (int a = 0; a < 8; a++) {
        fprintf(output, "%i: ", a);
        // Goes from the highest bit down, so an octet of 5 prints as 00000101.
        for (int b = 7; b >= 0; b--)
            putc((o[a] >> b) & 1 ? '1' : '0', output);
        putc(' ', output);
    }
    putc('\n', output);
    dashes(output);
}

void l_fp_output_dec(const l_fp *ts, FILE *output) {
    unsigned char o[8];
    lfp_octets(ts, o);
    dashes(output);
    for (int a = 0; a < 8; a++)
        fprintf(output, "%i: %i \t", a, o[a]);
    putc('\n', output);
    dashes(output);
}

char *addrinfo_to_str(const struct addrinfo *addr) {
    sockaddr_u s;
    ZERO_SOCK(&s);
    // The copy is limited to the size of the union, and the zeroing above leaves defined octets
    // behind a shorter address.
    size_t len = addr->ai_addrlen < sizeof(s) ? addr->ai_addrlen : sizeof(s);
    memcpy(&s, addr->ai_addr, len);
    return ss_to_str(&s);
}

// The result is a heap copy that the caller frees, as check_kod does with the text it gets through
// addrinfo_to_str.
char *ss_to_str(const sockaddr_u *saddr) { return estrdup(socktoa(saddr)); }

// The zone's offset is that of the local time shown (east of UTC positive),
// with its sign apart so that half an hour west reads "-0030".
char *tv_to_str(const struct timeval *tv) {
    char *buf = static_cast<char *>(emalloc(TV_STR_LEN));
    time_t t = tv->tv_sec;
    struct tm tm {};
    // localtime_r fails when the year does not fit its int field. The caller still gets an
    // allocated text to print and free.
    if (localtime_r(&t, &tm) == nullptr) {
        snprintf(buf, TV_STR_LEN, "(unrepresentable time %lld)", static_cast<long long>(t));
        return buf;
    }
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
        off = -off;
    // 1800 seconds west gives 30 minutes, printed as 00 and 30. The minus was saved beforehand
    // because an hour count of 0 could not carry it.
    long minutes = off / 60;
    char text[96];
    snprintf(text, sizeof(text), "%d-%.2d-%.2d %.2d:%.2d:%.2d.%.6d (%c%02ld%02ld)",
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(tv->tv_usec), sign, minutes / 60, minutes % 60);
    // The text is built in a roomier buffer and cut to fit, leaving one octet of buf for the NUL.
    size_t n = strnlen(text, TV_STR_LEN - 1);
    memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

// When the host was given as an address, both texts are equal and it is shown once; otherwise the
// name comes first, then the address.
const char *hostnameaddr(const char *hostname, const sockaddr_u *addr) {
    const char *addrtxt = socktoa(addr);
    char *buf;
    LIB_GETBUF(buf);
    int cnt = strcmp(addrtxt, hostname) != 0
                  ? snprintf(buf, LIB_BUFLENGTH, "%s %s", hostname, addrtxt)
                  : snprintf(buf, LIB_BUFLENGTH, "%s", addrtxt);
    // cnt leaves out the NUL, so a count equal to the buffer length is already too long.
    if (cnt >= LIB_BUFLENGTH)
        snprintf(buf, LIB_BUFLENGTH, "hostnameaddr ERROR have %d (%d needed)", LIB_BUFLENGTH,
                 cnt + 1);
    return buf;
}
