// Linked with the whole of provtext and nothing else, hiredis least of all: the text rules
// need no connection, file or device.
int main() {
  return 0;
}
