// keymint: see keymint.h.
#include "keymint.h"

int main(int argc, char **argv) { return keymint_main(argc, argv); }
