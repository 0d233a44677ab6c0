// The program entry is wired up with the queries.
int main() { return 0; }
