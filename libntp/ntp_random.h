// The pseudo-random generator of the programs: the additive-feedback
// generator x^31 + x^3 + 1 (degree 31, separation 3) of BSD random(3) type 3.
// Not for secrets: keys, nonces and salts come from RAND_bytes.
//
// Two states: the main line's, which ntp_random draws from, and the SIGIO
// handler's own, which only ntp_random_sigio draws from. A draw changes
// its state in several steps, so a handler that drew from the state the
// interrupted main line was drawing from would find it half-changed.
#pragma once

// Seed: word 0 = seed, words 1..30 by the Park-Miller step (Schrage's
// method), 310 draws discarded, then srand() with the last draw. A seed of 0
// is kept as it is. The handler's state is seeded in the same way with
// that last draw (installed with SIGIO blocked).
void ntp_srandom(unsigned long seed);
// The next number, 0 to 2^31 - 1. Unseeded, the generator draws as if
// seeded with 1. Main line only: Debug and sanitizer builds fail an
// assertion when it is called inside the SIGIO handler.
long ntp_random(void);
// The same generator on the SIGIO handler's own state: for the handler
// alone (get_systime's fuzz there). No lock, no allocation.
long ntp_random_sigio(void);

// Tests: both states back to unseeded.
void ntp_random_reset(void);
