#include "ntp_random.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "iosignal.h"

namespace {

constexpr int DEG = 31;  // degree of the trinomial
constexpr int SEP = 3;   // its separation

// The words are kept as unsigned 64-bit values: the same bits as the signed
// words of the design, with wrap-around instead of overflow. Only the low 32
// bits ever reach a result.
struct State {
    std::uint64_t word[DEG];
    int front;
    int rear;
};

constexpr std::int64_t good_rand(std::int64_t x) {
    // 16807 x mod (2^31 - 1), by Schrage's method
    std::int64_t hi = x / 127773;
    std::int64_t lo = x % 127773;
    x = 16807 * lo - 2836 * hi;
    if (x <= 0) x += 0x7fffffff;
    return x;
}

// The indices are advanced in locals and stored in range: the state never
// holds an index past the table, not even between two stores.
constexpr long draw(State &s) {
    const int front = s.front, rear = s.rear;
    s.word[front] += s.word[rear];
    long r = static_cast<long>((s.word[front] >> 1) & 0x7fffffff);
    int nf = front + 1, nr = rear + 1;
    if (nf >= DEG)
        nf = 0;
    else if (nr >= DEG)
        nr = 0;
    s.front = nf;
    s.rear = nr;
    return r;
}

constexpr long seed_state(State &s, unsigned long seed) {
    s.word[0] = static_cast<std::uint64_t>(seed);
    for (int i = 1; i < DEG; ++i)
        s.word[i] = static_cast<std::uint64_t>(good_rand(static_cast<std::int64_t>(s.word[i - 1])));
    s.front = SEP;
    s.rear = 0;
    long last = 0;
    for (int i = 0; i < 10 * DEG; ++i) last = draw(s);
    return last;
}

// The unseeded state: the low 32 bits of what seeding with 1 leaves.
constexpr State initial_state() {
    State s{};
    seed_state(s, 1);
    for (auto &w : s.word) w &= 0xffffffffu;
    return s;
}

constexpr State unseeded = initial_state();
static_assert(unseeded.word[0] == 0x991539b1u && unseeded.word[1] == 0x16a5bce3u &&
                  unseeded.word[2] == 0x6774a4cdu && unseeded.front == 3 && unseeded.rear == 0,
              "unseeded generator state");

// The handler's generator before the first seeding.
constexpr State sigio_unseeded() {
    State s{};
    seed_state(s, 2);
    return s;
}

// Main line only (ntp_random refuses to run in the SIGIO handler).
State state = unseeded;
// The SIGIO handler's own, drawn from by nothing else; the main line only
// replaces it whole with SIGIO blocked (ntp_srandom, the reset).
State sigio_state = sigio_unseeded();

void set_sigio_state(const State &s) {
    sigio_guard masked;
    sigio_state = s;
}

}  // namespace

void ntp_srandom(unsigned long seed) {
    long last = seed_state(state, seed);
    std::srand(static_cast<unsigned>(static_cast<int>(last)));
    State s{};
    seed_state(s, static_cast<unsigned long>(last));
    set_sigio_state(s);
}

long ntp_random(void) {
    REQUIRE_NOT_IN_SIGIO_HANDLER("ntp_random");
    return draw(state);
}

long ntp_random_sigio(void) { return draw(sigio_state); }

void ntp_random_reset(void) {
    state = unseeded;
    set_sigio_state(sigio_unseeded());
}
