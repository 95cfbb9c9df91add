// The program's own file calls nothing that differs between nodes; what it
// links does.
int main() { return 0; }
