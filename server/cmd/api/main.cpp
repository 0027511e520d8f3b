// Process entry of the gallery API service; wired up as the components land.
int main() { return 0; }
