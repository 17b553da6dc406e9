// signfw: runs the sign controller's firmware on a Linux host.
int main() { return 0; }
