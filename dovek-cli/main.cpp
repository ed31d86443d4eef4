#include <cstdio>
#include <cstring>

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") != 0) {
    std::fprintf(stderr, "error: unknown command: %s\n", argv[1]);
    return 1;
  }
  std::printf("velmora %s\n", VELMORA_VERSION);
  return 0;
}
