// The process floor of the whole-program benchmark: a C++ program that
// starts and exits at once.
int main() { return 0; }
