// The pseudo-random generator of the programs: the additive-feedback
// generator x^31 + x^3 + 1 (degree 31, separation 3) of BSD random(3) type 3.
// Not for secrets: keys, nonces and salts come from RAND_bytes.
//
// Safe inside the SIGIO handler: no lock, no allocation (plain state).
#pragma once

// Seed: word 0 = seed, words 1..30 by the Park-Miller step (Schrage's
// method), 310 draws discarded, then srand() with the last draw. A seed of 0
// is kept as it is.
void ntp_srandom(unsigned long seed);
// The next number, 0 to 2^31 - 1. Unseeded, the generator draws as if
// seeded with 1.
long ntp_random(void);

// Tests: back to the unseeded state.
void ntp_random_reset(void);
