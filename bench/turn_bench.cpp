// What fairness costs, both ways a connection's heavy work could leave its
// loop to the others: giving the loop a turn between slices (GiveTurn, the
// way tavrin takes), or handing each piece of work to another thread while
// the fiber waits (RunOffLoop's thread, the dearest form of a worker pool;
// a pool's hand-over still pays the two wake-ups measured here as "wake").
// Against them, the work of one piece: unpacking 16 KiB of gzip.
//
//   turn_bench
#include <sys/eventfd.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fiber.hpp"
#include "runtime/poll_wait.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::runtime::FiberLoops;

double nsSince(Clock::time_point t0, size_t n) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
         static_cast<double>(n);
}

// Runs fn on a fiber of a one-loop set and waits for it.
void onFiber(const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  {
    FiberLoops loops(1, 256 * 1024);
    loops.Spawn([&] {
      fn();
      done = true;
    });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main() {
  // A look at the clock when the slice is not used up: what every GiveTurn
  // between steps costs.
  double check = 0;
  onFiber([&] {
    constexpr size_t n = 10'000'000;
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) tavrin::runtime::GiveTurn();
    check = nsSince(t0, n);
  });
  // A piece handed to a thread and back: a wake of the worker and a wake of
  // the waiting fiber through an eventfd (what any pool pays per hand-over).
  double wake = 0;
  onFiber([&] {
    int to = ::eventfd(0, EFD_CLOEXEC), back = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread worker([&] {
      uint64_t v;
      for (;;) {
        if (::read(to, &v, sizeof v) != sizeof v || v == 2) return;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(back, &one, sizeof one);
      }
    });
    constexpr size_t n = 20'000;
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      uint64_t one = 1, v;
      [[maybe_unused]] ssize_t w = ::write(to, &one, sizeof one);
      pollfd p{back, POLLIN, 0};
      tavrin::runtime::PollWait(&p, 1, -1);
      [[maybe_unused]] ssize_t r = ::read(back, &v, sizeof v);
    }
    wake = nsSince(t0, n);
    uint64_t two = 2;
    [[maybe_unused]] ssize_t w = ::write(to, &two, sizeof two);
    worker.join();
    ::close(to);
    ::close(back);
  });
  // A thread of its own per piece (RunOffLoop).
  double thread = 0;
  onFiber([&] {
    constexpr size_t n = 2'000;
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) tavrin::runtime::RunOffLoop([] {});
    thread = nsSince(t0, n);
  });
  // The work of one piece: unpacking 16 KiB of a gzip body of blank lines.
  std::string plain(64 << 20, '\n'), packed(1 << 20, '\0');
  uLongf packedSize = packed.size();
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
            reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9);
  std::vector<char> out(16 << 10);
  z_stream zs{};
  inflateInit(&zs);
  zs.next_in = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packedSize);
  size_t pieces = 0;
  auto t0 = Clock::now();
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    ++pieces;
    if (rc != Z_OK) break;
  }
  double piece = nsSince(t0, pieces);
  inflateEnd(&zs);

  std::printf("turn_bench: per 16 KiB piece of unpacking %.0f ns\n", piece);
  std::printf("  GiveTurn with the slice not used up  %8.1f ns  (%.2f%% of a piece)\n", check,
              100 * check / piece);
  std::printf("  hand-over to a worker and back       %8.1f ns  (%.0f%% of a piece)\n", wake,
              100 * wake / piece);
  std::printf("  a thread of its own (RunOffLoop)     %8.1f ns  (%.0f%% of a piece)\n", thread,
              100 * thread / piece);
  return 0;
}
