// The mode 6 query program.
#include "varquery.h"

int main(int argc, char **argv) { return varquerymain(argc, argv); }
