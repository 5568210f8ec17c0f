/* An empty program, for the benchmarks: built as plain C, once linked with the C++ runtime
 * (libstdc++, which pulls in libm and libgcc_s) and once with libssl and libcrypto, so that
 * what loading each costs a whole process can be printed beside the one-shot figures. */
int main(void) {
  return 0;
}
