// Does one thing a sanitizer must catch, so a run can show that the checker is
// really active with the options the test run uses (a leak checker switched
// off by an environment variable passes every test silently).
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int leak() {
  volatile char* lost = new char[4096];
  lost[0] = 1;
  lost = nullptr;
  return 0;
}

int overflow() {
  volatile int big = 0x7fffffff;
  volatile int sum = big + 1;
  std::printf("continued after the overflow: %d\n", sum);
  return 0;
}

int race() {
  int shared = 0;
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) shared = shared + 1;
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i) shared = shared + 1;
  });
  a.join();
  b.join();
  std::printf("continued after the race: %d\n", shared);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "leak") == 0) return leak();
  if (argc == 2 && std::strcmp(argv[1], "overflow") == 0) return overflow();
  if (argc == 2 && std::strcmp(argv[1], "race") == 0) return race();
  std::fprintf(stderr, "usage: %s leak|overflow|race\n", argv[0]);
  return 2;
}
