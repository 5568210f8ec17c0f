# Every target of the project compiles with warnings as errors.
add_library(prov_warnings INTERFACE)
target_compile_options(prov_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wformat=2 -Wcast-qual -Wnull-dereference -Wvla
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
