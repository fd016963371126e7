// The second process floor of the whole-program benchmark: a program that
// does nothing but, by including the standard streams, loads the C++ runtime
// (libstdc++, libm, libgcc_s) and constructs the streams at start-up, as
// every program that prints with them does.
#include <iostream>

int main() { return 0; }
