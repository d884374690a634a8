// What giving a long body's pages back costs on the thread that does it:
// malloc_trim(0) walks every free chunk of the heap, so its time grows with
// the heap, not with the body. Each heap is many small live blocks with a
// freed one between every two (what thousands of long streams leave), and a
// 16 MiB block freed just before each trim.
//
//   heap_trim_bench [MIB]...   (default 64 256 1024)
//
// Prints the median and range of three trims per heap size. The figure that
// decided tavrin's start-up M_MMAP_THRESHOLD: with it a long block has pages
// of its own and goes back to the system as it is freed, with no trim.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {64, 256, 1024};
  std::printf("%10s %12s %20s\n", "heap_MiB", "trim_ms", "range_ms");
  for (size_t mib : sizes) {
    constexpr size_t kBlock = 256;  // about the size of a stream's small records
    const size_t n = (mib << 20) / kBlock;
    std::vector<void*> blocks(n);
    for (size_t i = 0; i < n; ++i) {
      blocks[i] = std::malloc(200 + (i % 7) * 16);
      std::memset(blocks[i], 1, 200);
    }
    for (size_t i = 0; i < n; i += 2) std::free(std::exchange(blocks[i], nullptr));
    std::vector<double> ms;
    for (int round = 0; round < 3; ++round) {
      constexpr size_t kBody = 16 << 20;
      char* body = static_cast<char*>(std::malloc(kBody));
      std::memset(body, 'a', kBody);
      std::free(body);
      const auto t0 = std::chrono::steady_clock::now();
      malloc_trim(0);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%10zu %12.1f %9.1f-%-9.1f\n", mib, ms[1], ms.front(), ms.back());
    for (void* p : blocks) std::free(p);
    malloc_trim(0);
  }
  return 0;
}
