// Defines one global integer, initialised to zero, and no functions.
int tempod_placeholder;
