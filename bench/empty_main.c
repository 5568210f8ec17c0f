/* An empty program, for the benchmarks: built once as C and once linked with the C++
 * runtime (libstdc++, which pulls in libm and libgcc_s), so that the start-up and exit the
 * C++ runtime costs a whole process can be printed beside the one-shot figures. */
int main(void) { return 0; }
