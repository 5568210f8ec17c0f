// Linked with the whole of provcore and nothing else (no profile, no program code): the
// link fails when any part of the core still needs a symbol that only a program supplies.
int main() {
  return 0;
}
