// The fixed waits of the clock drivers (a receiver that needs a second to
// answer), through one replaceable call. The default is sleep(3); tests
// install a double that moves their model clock on instead of waiting.
// Main loop only.
#pragma once

struct sleep_seam {
    unsigned int (*sleep)(unsigned int seconds);  // as sleep(3): seconds left
};

// The real sleep.
extern const struct sleep_seam sleep_seam_real;

// Installs a table (null: the real one); returns the one it replaces.
const struct sleep_seam *sleep_seam_install(const struct sleep_seam *table);
// Back to the real table.
void sleep_seam_reset(void);

// Waits the given seconds through the table in use.
unsigned int cmn_sleep(unsigned int seconds);
