#include "runtime/fiber.hpp"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/log.hpp"

// The sanitizers follow a switch of stacks only when told of it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TAVRIN_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TAVRIN_FIBER_TSAN 1
#endif
#ifdef TAVRIN_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#ifdef TAVRIN_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace tavrin::runtime {

// The loops' side of a registration.
struct PollRegistrationAccess {
  static PollRegistration::Kind KindOf(const PollRegistration& r) { return r.kind_; }
  static uint64_t IdOf(const PollRegistration& r) { return r.id_; }
  static uint64_t& LoopOf(PollRegistration& r) { return r.loop_; }
  static int& EpollOf(PollRegistration& r) { return r.epoll_; }
};

namespace {

namespace ctx = boost::context;
using Clock = std::chrono::steady_clock;

size_t pageSize() {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

struct Loop;
struct Task;

// One descriptor of a parked fiber's wait.
struct Slot {
  Task* task = nullptr;
  int fd = -1;
  short events = 0;
  short revents = 0;
  PollRegistration* reg = nullptr;
};

// Ids of registrations and serials of loops, unique for the process's life
// so that neither is ever mistaken for one gone before it.
std::atomic<uint64_t> lastId{0};
uint64_t newId() { return lastId.fetch_add(1, std::memory_order_relaxed) + 1; }

using Timers = std::multimap<Clock::time_point, Task*>;

// The sanitizers follow a switch of stacks only when told of it. Every hook
// of the fiber switch is here; each is empty in a build without its
// sanitizer. A fiber's and a loop's own state for them:
struct FiberMarks {
#ifdef TAVRIN_FIBER_ASAN
  void* fakeStack = nullptr;
#endif
#ifdef TAVRIN_FIBER_TSAN
  void* tsanFiber = nullptr;
#endif
};
struct LoopMarks {
#ifdef TAVRIN_FIBER_ASAN
  void* fakeStack = nullptr;
  const void* stackBottom = nullptr;
  size_t stackBytes = 0;
#endif
#ifdef TAVRIN_FIBER_TSAN
  void* tsanFiber = nullptr;
#endif
};

namespace sanitizers {

// A fiber's stack is mapped: the leak checker scans thread stacks, not this
// mapping, so what only a parked fiber's frames point at would look leaked.
void stackMapped([[maybe_unused]] uintptr_t low, [[maybe_unused]] size_t size) {
#ifdef TAVRIN_FIBER_ASAN
  __lsan_register_root_region(reinterpret_cast<void*>(low), size);
#endif
}
// And unmapped. Its last frames never returned (the entry frame, or frames
// unwound from the loop's side), so their guard zones are still marked in
// the checker's shadow: cleared, or whatever is mapped here next would
// inherit them.
void stackUnmapped([[maybe_unused]] void* low, [[maybe_unused]] size_t size) {
#ifdef TAVRIN_FIBER_ASAN
  __asan_unpoison_memory_region(low, size);
  __lsan_unregister_root_region(low, size);
#endif
}

void fiberMade([[maybe_unused]] FiberMarks& f) {
#ifdef TAVRIN_FIBER_TSAN
  f.tsanFiber = __tsan_create_fiber(0);
#endif
}
void fiberGone([[maybe_unused]] FiberMarks& f) {
#ifdef TAVRIN_FIBER_TSAN
  __tsan_destroy_fiber(f.tsanFiber);
#endif
}

// The loop thread starts: its own fiber is the thread's.
void loopStarts([[maybe_unused]] LoopMarks& l) {
#ifdef TAVRIN_FIBER_TSAN
  l.tsanFiber = __tsan_get_current_fiber();
#endif
}

// The loop switches to a fiber whose stack is [low, low + size), and is back.
void toFiber([[maybe_unused]] LoopMarks& l, [[maybe_unused]] FiberMarks& f,
             [[maybe_unused]] uintptr_t low, [[maybe_unused]] size_t size) {
#ifdef TAVRIN_FIBER_ASAN
  __sanitizer_start_switch_fiber(&l.fakeStack, reinterpret_cast<const void*>(low), size);
#endif
#ifdef TAVRIN_FIBER_TSAN
  __tsan_switch_to_fiber(f.tsanFiber, 0);
#endif
}
void backInLoop([[maybe_unused]] LoopMarks& l) {
#ifdef TAVRIN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(l.fakeStack, nullptr, nullptr);
#endif
}

// A fiber switches to its loop (finished: never to come back), and is back.
void toLoop([[maybe_unused]] FiberMarks& f, [[maybe_unused]] LoopMarks& l,
            [[maybe_unused]] bool finished) {
#ifdef TAVRIN_FIBER_ASAN
  __sanitizer_start_switch_fiber(finished ? nullptr : &f.fakeStack, l.stackBottom, l.stackBytes);
#endif
#ifdef TAVRIN_FIBER_TSAN
  __tsan_switch_to_fiber(l.tsanFiber, 0);
#endif
}
void onFiber([[maybe_unused]] FiberMarks& f, [[maybe_unused]] LoopMarks& l) {
#ifdef TAVRIN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(f.fakeStack, &l.stackBottom, &l.stackBytes);
#endif
}

}  // namespace sanitizers

struct Task {
  Loop* loop = nullptr;
  std::function<void()> fn;
  ctx::fiber self;  // the fiber, while it is not running
  ctx::fiber back;  // the loop, while the fiber runs
  uintptr_t stackLow = 0;
  size_t stackSize = 0;
  bool queued = false;  // on the loop's ready list
  bool hasTimer = false;
  Clock::time_point resumedAt;  // when its loop last switched to it
  Timers::iterator timer;
  FiberMarks marks;
};

thread_local Task* current = nullptr;

// A fiber's stack: an anonymous mapping with a guard page below it; the
// system hands out its pages as the fiber first touches them.
struct GuardedStack {
  size_t size;
  Task* task;

  ctx::stack_context allocate() {
    const size_t page = pageSize();
    const size_t usable = (std::max(size, size_t{16} << 10) + page - 1) & ~(page - 1);
    void* base = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(base, page, PROT_NONE);
    ctx::stack_context sc;
    sc.size = usable;
    sc.sp = static_cast<char*>(base) + page + usable;
    task->stackLow = reinterpret_cast<uintptr_t>(base) + page;
    task->stackSize = usable;
    sanitizers::stackMapped(task->stackLow, usable);
    return sc;
  }

  void deallocate(ctx::stack_context& sc) noexcept {
    const size_t page = pageSize();
    sanitizers::stackUnmapped(static_cast<char*>(sc.sp) - sc.size, sc.size);
    ::munmap(static_cast<char*>(sc.sp) - sc.size - page, sc.size + page);
  }
};

uint32_t toEpoll(short events) {
  uint32_t e = 0;
  if (events & POLLIN) e |= EPOLLIN;
  if (events & POLLOUT) e |= EPOLLOUT;
  if (events & POLLRDHUP) e |= EPOLLRDHUP;
  if (events & POLLPRI) e |= EPOLLPRI;
  return e;
}

short toPoll(uint32_t events, short asked) {
  short r = 0;
  if (events & EPOLLIN) r |= POLLIN;
  if (events & EPOLLOUT) r |= POLLOUT;
  if (events & EPOLLRDHUP) r |= POLLRDHUP;
  if (events & EPOLLPRI) r |= POLLPRI;
  r &= asked;
  if (events & EPOLLERR) r |= POLLERR;
  if (events & EPOLLHUP) r |= POLLHUP;
  return r;
}

// One loop thread: its epoll set, the fibers ready to run, the parked
// fibers' deadlines, and the new fibers other threads hand it.
struct Loop {
  const uint64_t serial = newId();
  base::UniqueFd epoll;
  base::UniqueFd wake;  // an eventfd: new fibers, or stop
  size_t stackSize = 0;
  std::mutex mu;
  std::vector<Task*> inbox;  // new fibers, not yet started; under mu
  bool stopping = false;     // under mu
  std::vector<Task*> ready;
  // Fibers that gave their turn back (GiveTurn): run again only after the
  // loop has looked at its descriptors, so that what became ready meanwhile
  // goes first.
  std::vector<Task*> yielded;
  Timers timers;
  // The descriptors this loop has put in its epoll set, with the slots now
  // waiting on each: two fibers may wait on one descriptor (an eventfd all
  // connections share), and epoll takes each descriptor once. A descriptor
  // stays in the set between waits; one closed leaves the set on its own.
  // Without a registration it waits disarmed (EPOLLONESHOT) and each wait
  // arms it, one epoll_ctl, which adds a new file under an old number when
  // MOD finds it missing. Through a registration (PollRegistration) that
  // call is saved: a kShared one stays armed until it fires; a kOwn one is
  // edge-triggered, and what it reports while no slot waits is kept for the
  // next wait.
  struct Watched {
    enum class Mode { kOneShot, kEdge };
    std::vector<Slot*> slots;
    bool inSet = false;
    Mode mode = Mode::kOneShot;
    uint64_t owner = 0;     // the registration's id; 0: none
    uint32_t armed = 0;     // kOneShot: the interest armed and not yet fired
    uint32_t interest = 0;  // kEdge: the interest registered
    uint32_t pending = 0;   // kEdge: readiness no slot took
    uint32_t sticky = 0;    // kEdge: the peer's close or an error, seen once for good
  };
  std::unordered_map<int, Watched> watched;
  // The loop's own working lists, here rather than on its stack, which the
  // leak checker does not see while a fiber runs.
  std::vector<Task*> batch;  // the ready fibers being run
  std::vector<Task*> fresh;  // the inbox as taken
  size_t alive = 0;          // fibers started and not yet finished
  std::thread thread;
  LoopMarks marks;

  void Run();
  // The steps of one round of Run.
  bool TakeInbox();  // false once stopping with no fiber left
  void RunReady();
  int Timeout() const;
  void Dispatch(const epoll_event& e);
  void FireTimers();
  void QueueYielded();
  void Resume(Task* t);
  void Queue(Task* t) {
    if (t->queued) return;
    t->queued = true;
    ready.push_back(t);
  }
  // Adds s to the epoll set's interest, with its revents set when it is
  // ready already; false (with errno) when epoll refuses the descriptor.
  bool Watch(Slot* s);
  void Unwatch(Slot* s);
  // Arms fd in the epoll set for interest (flags: EPOLLONESHOT or
  // EPOLLET); false (with errno) when epoll refuses it.
  bool Arm(int fd, Watched& w, uint32_t interest, uint32_t flags);
  bool WatchOwned(Slot* s, Watched& w);
  uint32_t Interest(const std::vector<Slot*>& slots) const;
};

// What the running fiber does on arriving from its loop.
void arrived(Task* t) {
  current = t;
  t->resumedAt = Clock::now();
  sanitizers::onFiber(t->marks, t->loop->marks);
}

// Parks the running fiber: switches back to its loop, and returns when the
// loop resumes it.
void toLoop(Task* t) {
  current = nullptr;
  sanitizers::toLoop(t->marks, t->loop->marks, false);
  t->back = std::move(t->back).resume();
  arrived(t);
}

uint32_t Loop::Interest(const std::vector<Slot*>& slots) const {
  uint32_t e = 0;
  for (const Slot* s : slots) e |= toEpoll(s->events);
  return e;
}

bool Loop::Arm(int fd, Watched& w, uint32_t interest, uint32_t flags) {
  epoll_event ev{};
  ev.events = interest | flags;
  ev.data.fd = fd;
  int rc = ::epoll_ctl(epoll.get(), w.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  if (rc != 0 && w.inSet && errno == ENOENT) {
    rc = ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev);  // closed; a new one under its number
  } else if (rc != 0 && !w.inSet && errno == EEXIST) {
    rc = ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, fd, &ev);
  }
  w.inSet = rc == 0;
  return rc == 0;
}

bool Loop::Watch(Slot* s) {
  using Kind = PollRegistration::Kind;
  Watched& w = watched[s->fd];
  w.slots.push_back(s);
  bool ok = true;
  if (s->reg != nullptr && PollRegistrationAccess::KindOf(*s->reg) == Kind::kOwn) {
    ok = WatchOwned(s, w);
  } else {
    const uint64_t id = s->reg != nullptr ? PollRegistrationAccess::IdOf(*s->reg) : 0;
    const uint32_t interest = Interest(w.slots);
    const bool armed = id != 0 && w.owner == id && w.mode == Watched::Mode::kOneShot && w.inSet &&
                       (w.armed & interest) == interest;
    if (!armed) {
      ok = Arm(s->fd, w, interest, EPOLLONESHOT);
      w.mode = Watched::Mode::kOneShot;
      w.owner = ok ? id : 0;
      w.armed = ok ? interest : 0;
    }
  }
  if (ok) return true;
  const int e = errno;
  w.slots.pop_back();
  if (w.slots.empty() && !w.inSet) watched.erase(s->fd);
  errno = e;
  return false;
}

// A kOwn registration's wait: the descriptor is (re)registered only when it
// is not yet in this loop's set under this registration, or for more
// interest; what came while no slot waited answers at once.
bool Loop::WatchOwned(Slot* s, Watched& w) {
  PollRegistration& reg = *s->reg;
  const uint64_t id = PollRegistrationAccess::IdOf(reg);
  uint64_t& where = PollRegistrationAccess::LoopOf(reg);
  // A peer's close is asked for always: it is what a later wait must see.
  const uint32_t want = toEpoll(s->events) | EPOLLIN | EPOLLRDHUP;
  const bool here = where == serial && w.owner == id && w.mode == Watched::Mode::kEdge && w.inSet;
  if (!here || (w.interest & want) != want) {
    if (!here && where != 0 && where != serial) {
      // Left in another loop's set, it would wake that loop for nothing.
      ::epoll_ctl(PollRegistrationAccess::EpollOf(reg), EPOLL_CTL_DEL, s->fd, nullptr);
    }
    const uint32_t interest = (here ? w.interest : 0) | want;
    if (!Arm(s->fd, w, interest, EPOLLET)) {
      w.owner = 0;
      where = 0;
      return false;
    }
    if (!here) {  // a new registration reports what is ready by itself
      w.pending = 0;
      w.sticky = 0;
    }
    w.mode = Watched::Mode::kEdge;
    w.owner = id;
    w.interest = interest;
    where = serial;
    PollRegistrationAccess::EpollOf(reg) = epoll.get();
  }
  // A peer's close (EPOLLRDHUP) makes the socket readable for good: its end.
  const uint32_t kept =
      w.pending | w.sticky | ((w.sticky & EPOLLRDHUP) != 0 ? uint32_t{EPOLLIN} : 0u);
  if (short r = toPoll(kept, s->events); r != 0) {
    s->revents = r;
    w.pending &= ~toEpoll(s->events);
  }
  return true;
}

void Loop::Unwatch(Slot* s) {
  auto it = watched.find(s->fd);
  if (it == watched.end()) return;
  auto& slots = it->second.slots;
  slots.erase(std::remove(slots.begin(), slots.end(), s), slots.end());
  // Left armed for what it was waiting for: an event that comes with no
  // slot waiting is passed over, and disarms it.
}

// A new fiber for loop that will run fn; null when its stack cannot be had.
// Made on the spawning thread, so that a failure is the spawner's to
// handle; the fiber first runs on its loop.
Task* makeTask(Loop& loop, std::function<void()> fn) {
  auto task = std::make_unique<Task>();
  Task* t = task.get();
  t->loop = &loop;
  t->fn = std::move(fn);
  try {
    t->self =
        ctx::fiber(std::allocator_arg, GuardedStack{loop.stackSize, t}, [t](ctx::fiber&& back) {
          t->back = std::move(back);
          arrived(t);
          try {
            t->fn();
          } catch (const ctx::detail::forced_unwind&) {
            throw;
          } catch (...) {
            base::Log("fiber: a connection's work ended with an exception");
          }
          t->fn = nullptr;
          current = nullptr;
          sanitizers::toLoop(t->marks, t->loop->marks, true);
          return std::move(t->back);
        });
  } catch (const std::exception&) {
    return nullptr;  // the spawner says so, as often as it sees fit
  }
  sanitizers::fiberMade(t->marks);
  return task.release();
}

void Loop::Resume(Task* t) {
  sanitizers::toFiber(marks, t->marks, t->stackLow, t->stackSize);
  t->self = std::move(t->self).resume();
  sanitizers::backInLoop(marks);
  // Parked; else finished, and its stack has gone with the fiber object.
  if (t->self) return;
  sanitizers::fiberGone(t->marks);
  --alive;
  delete t;
}

// A round: start the fibers handed over, run every ready one (and those
// they make ready) until none is, then wait for a descriptor or the next
// deadline and queue the fibers either wakes, then those that gave their
// turn back.
void Loop::Run() {
  sanitizers::loopStarts(marks);
  std::array<epoll_event, 128> events;
  for (;;) {
    if (!TakeInbox()) return;
    RunReady();
    int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), Timeout());
    if (n < 0 && errno != EINTR) {
      base::Log(std::string("fiber: epoll_wait failed: ") + std::strerror(errno));
      n = 0;
    }
    for (int i = 0; i < n; ++i) Dispatch(events[i]);
    FireTimers();
    QueueYielded();
  }
}

bool Loop::TakeInbox() {
  {
    std::lock_guard lock(mu);
    fresh.swap(inbox);
    if (stopping && fresh.empty() && alive == 0) return false;
  }
  for (Task* t : fresh) {
    ++alive;
    Queue(t);
  }
  fresh.clear();
  return true;
}

void Loop::RunReady() {
  while (!ready.empty()) {
    batch.swap(ready);
    for (Task* t : batch) {
      t->queued = false;
      Resume(t);
    }
    batch.clear();
  }
}

// epoll_wait's timeout: none while fibers wait for their next turn (a look
// at the descriptors, and on with them), else until the earliest deadline,
// for ever without one.
int Loop::Timeout() const {
  if (!yielded.empty()) return 0;
  if (timers.empty()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// Queues the fibers one event answers; the wake eventfd is only drained.
void Loop::Dispatch(const epoll_event& e) {
  const int fd = e.data.fd;
  if (fd == wake.get()) {
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(fd, &v, sizeof v);
    return;
  }
  auto it = watched.find(fd);
  if (it == watched.end()) return;
  Watched& w = it->second;
  if (w.mode == Watched::Mode::kEdge) {
    // Edge-triggered: what no slot takes now is kept for the next wait.
    w.sticky |= e.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    uint32_t taken = 0;
    for (Slot* s : w.slots) {
      short r = toPoll(e.events, s->events);
      if (r == 0) continue;
      s->revents |= r;
      taken |= toEpoll(s->events);
      Queue(s->task);
    }
    w.pending |= e.events & (EPOLLIN | EPOLLOUT | EPOLLPRI) & ~taken;
    return;
  }
  // The event disarmed the descriptor; slots it did not answer (one
  // waiting to write when it turned readable) arm it again.
  uint32_t still = 0;
  for (Slot* s : w.slots) {
    short r = toPoll(e.events, s->events);
    if (r == 0) {
      if (s->revents == 0) still |= toEpoll(s->events);
      continue;
    }
    s->revents = r;
    Queue(s->task);
  }
  w.armed = 0;
  if (still != 0 && Arm(fd, w, still, EPOLLONESHOT)) w.armed = still;
}

// Queues the fibers that gave their turn back, behind what the descriptors
// and timers made ready.
void Loop::QueueYielded() {
  for (Task* t : yielded) Queue(t);
  yielded.clear();
}

// Queues the fibers whose deadline has come.
void Loop::FireTimers() {
  if (timers.empty()) return;
  const auto now = Clock::now();
  while (!timers.empty() && timers.begin()->first <= now) {
    Task* t = timers.begin()->second;
    t->hasTimer = false;
    timers.erase(timers.begin());
    Queue(t);
  }
}

}  // namespace

struct FiberLoops::Impl {
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next{0};
};

FiberLoops::FiberLoops(size_t threads, size_t stackSize) : impl_(std::make_unique<Impl>()) {
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->stackSize = stackSize;
    loop->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    loop->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = loop->wake.get();
    ::epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, loop->wake.get(), &ev);
    Loop* l = loop.get();
    loop->thread = std::thread([l] { l->Run(); });
    impl_->loops.push_back(std::move(loop));
  }
}

FiberLoops::~FiberLoops() {
  for (auto& l : impl_->loops) {
    {
      std::lock_guard lock(l->mu);
      l->stopping = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(l->wake.get(), &one, sizeof one);
  }
  for (auto& l : impl_->loops) l->thread.join();
}

bool FiberLoops::Spawn(std::function<void()> fn) {
  Loop& l =
      *impl_->loops[impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->loops.size()];
  Task* t = makeTask(l, std::move(fn));
  if (t == nullptr) return false;
  bool taken = false;
  {
    std::lock_guard lock(l.mu);
    if (!l.stopping) {
      l.inbox.push_back(t);
      taken = true;
    }
  }
  if (!taken) {
    // Never started, so there is nothing on its stack to unwind.
    sanitizers::fiberGone(t->marks);
    delete t;
    return false;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(l.wake.get(), &one, sizeof one);
  return true;
}

size_t FiberLoops::Threads() const { return impl_->loops.size(); }

bool OnFiber() { return current != nullptr; }

void RunOffLoop(const std::function<void()>& fn) {
  if (current == nullptr) return fn();
  base::UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::thread worker;
  if (done.valid()) {
    try {
      worker = std::thread([&fn, fd = done.get()] {
        fn();
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      });
    } catch (const std::system_error&) {
    }
  }
  if (!worker.joinable()) return fn();  // no thread to be had: here, then
  pollfd p{done.get(), POLLIN, 0};
  while (FiberPoll(&p, 1, -1) <= 0) {
  }
  worker.join();
}

void RunLookup(std::string_view host, const std::function<void()>& lookup) {
  std::string name(host);  // inet_pton wants the terminating NUL
  in6_addr scratch{};
  const bool address = name.empty() || ::inet_pton(AF_INET, name.c_str(), &scratch) == 1 ||
                       ::inet_pton(AF_INET6, name.c_str(), &scratch) == 1;
  address ? lookup() : RunOffLoop(lookup);
}

thread_local int keepingTurn = 0;

KeepTurn::KeepTurn() { ++keepingTurn; }
KeepTurn::~KeepTurn() { --keepingTurn; }

void GiveTurn() {
  Task* t = current;
  if (t == nullptr || keepingTurn > 0 || Clock::now() - t->resumedAt < kTurnSlice) return;
  t->loop->yielded.push_back(t);
  toLoop(t);
}

uintptr_t FiberStackLow() { return current != nullptr ? current->stackLow : 0; }

PollRegistration::PollRegistration(Kind kind) : kind_(kind), id_(newId()) {}

bool QuietSinceLastWait(PollRegistration& reg, int fd) {
  Task* t = current;
  if (t == nullptr || PollRegistrationAccess::LoopOf(reg) != t->loop->serial) return false;
  auto it = t->loop->watched.find(fd);
  if (it == t->loop->watched.end()) return false;
  const auto& w = it->second;
  return w.mode == Loop::Watched::Mode::kEdge && w.inSet &&
         w.owner == PollRegistrationAccess::IdOf(reg) && (w.pending & EPOLLIN) == 0 &&
         w.sticky == 0;
}

int FiberPoll(pollfd* fds, nfds_t n, int timeoutMs, PollRegistration* const* regs) {
  Task* t = current;
  if (t == nullptr || timeoutMs == 0) return ::poll(fds, n, timeoutMs);
  Loop& loop = *t->loop;
  std::array<Slot, 4> few;
  std::vector<Slot> many;
  Slot* slots = few.data();
  if (n > few.size()) {
    many.resize(n);
    slots = many.data();
  }
  int ready = 0;
  nfds_t watchedCount = 0;
  bool readyNow = false;  // a registration had readiness kept for this wait
  for (nfds_t i = 0; i < n; ++i) {
    fds[i].revents = 0;
    slots[i] = Slot{t, fds[i].fd, fds[i].events, 0, regs != nullptr ? regs[i] : nullptr};
    if (fds[i].fd < 0) continue;
    if (loop.Watch(&slots[i])) {
      ++watchedCount;
      readyNow = readyNow || slots[i].revents != 0;
      continue;
    }
    // What epoll will not take, poll answers at once: a regular file is
    // always ready, a closed descriptor is POLLNVAL.
    fds[i].revents = errno == EPERM ? (fds[i].events & (POLLIN | POLLOUT)) : POLLNVAL;
    ++ready;
  }
  // Parks unless something is ready already; with no descriptor to wait
  // on, only for the time.
  if (ready == 0 && !readyNow && (watchedCount > 0 || timeoutMs > 0)) {
    if (timeoutMs > 0) {
      t->timer = loop.timers.emplace(Clock::now() + std::chrono::milliseconds(timeoutMs), t);
      t->hasTimer = true;
    }
    toLoop(t);
    if (t->hasTimer) {  // woken by a descriptor before the time was up
      loop.timers.erase(t->timer);
      t->hasTimer = false;
    }
  }
  for (nfds_t i = 0; i < n; ++i) {
    if (slots[i].fd < 0 || fds[i].revents != 0) continue;
    loop.Unwatch(&slots[i]);
    fds[i].revents = slots[i].revents;
    if (fds[i].revents != 0) ++ready;
  }
  return ready;
}

}  // namespace tavrin::runtime
