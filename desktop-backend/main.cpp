// Entry point of the desktop backend process.
int main() { return 0; }
