// Program entry; replaced as the command line lands.
int main() { return 0; }
