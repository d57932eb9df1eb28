// The mode 7 query program.
#include "privctl.h"

int main(int argc, char **argv) { return privctlmain(argc, argv); }
