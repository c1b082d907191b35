// The sanitizer runtimes' own floor: a program that does nothing, built with
// the same flags as hello.
int main() {}
