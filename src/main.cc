// Process entry point of the agent host.
int main() { return 0; }
