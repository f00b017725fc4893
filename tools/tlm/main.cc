// tlm: the command-line tool (being written).
int main() { return 2; }
