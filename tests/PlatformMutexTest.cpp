#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/futex.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "PlatformTestSupport.h"
#include "platform/CallDeadline.h"
#include "platform/IpcName.h"
#include "platform/NamedMutex.h"
#include "platform/ProcessSharedMutex.h"
#include "platform/SharedMemory.h"
#include "platform/ThreadLife.h"

namespace velmora::platform {
namespace {

using test::Child;
using test::Pipe;

struct Contended {
    volatile uint32_t counter;
    volatile uint32_t inside;
    volatile uint32_t overlaps;
    ProcessSharedMutex plain;  // not recursive
};

// Increments the shared counter without atomics from two threads, so only the
// lock, named (recursive) or plain, keeps the threads of both processes from
// losing updates.
int Hammer(Contended* shared, int rounds, bool named) {
    auto mutex = named ? NamedMutex::Create("Global\\PlatformMutex.Contend") : nullptr;
    if (named && !mutex) return 1;
    const auto hammer = [&] {
        for (int i = 0; i < rounds; ++i) {
            const WaitResult taken = named ? mutex->Lock(::velmora::test::kHangBoundMs)
                                           : shared->plain.Lock(::velmora::test::kHangBoundMs);
            if (taken != WaitResult::Signaled) return 2;
            if (shared->inside) shared->overlaps = shared->overlaps + 1;
            shared->inside = 1;
            const uint32_t value = shared->counter;
            if (i % 64 == 0) std::this_thread::yield();
            shared->counter = value + 1;
            shared->inside = 0;
            if (!(named ? mutex->Unlock() : shared->plain.Unlock())) return 3;
        }
        return 0;
    };
    int second = 9;
    std::thread thread([&] { second = hammer(); });
    const int first = hammer();
    thread.join();
    return std::max(first, second);
}

// Also between processes in pid namespaces of their own, whose threads carry
// the same ids: the lock tells its owner by no thread id. There, a waiter
// killed while the other, of its own thread id, holds the lock (which the
// system would take for the owner's death had the waiter died inside the
// system's lock) leaves the holder holding it, and the holder's death leaves
// it abandoned.
TEST(PlatformMutexTest, TwoProcessesNeverHoldItTogether) {
    constexpr int kRounds = 10000;
    auto memory = SharedMemory::Open("PlatformMutex.Counter", sizeof(Contended));
    ASSERT_TRUE(memory);
    auto* shared = new (memory->Data()) Contended{};
    ASSERT_TRUE(shared->plain.Init(false));
    const auto child = [](bool ownNamespace, const std::function<int()>& body) {
        return ownNamespace ? std::make_unique<Child>(Child::OwnPidNamespace{}, body)
                            : std::make_unique<Child>(body);
    };
    for (const bool ownNamespace : {false, true}) {
        for (const bool named : {true, false}) {
            SCOPED_TRACE(std::string(ownNamespace ? "in pid namespaces of their own, " : "") +
                         (named ? "named" : "plain"));
            shared->counter = 0;
            shared->overlaps = 0;
            Pipe go;
            const auto hammer = [&] { return go.Wait() ? Hammer(shared, kRounds, named) : 9; };
            auto one = child(ownNamespace, hammer);
            auto other = child(ownNamespace, hammer);
            if (!one->Started() || !other->Started()) {
                GTEST_SKIP() << "the system makes no pid namespace for this process (it takes "
                                "root): processes of equal thread ids are not tried";
            }
            go.Signal();
            go.Signal();
            EXPECT_EQ(one->Wait(60000), 0);
            EXPECT_EQ(other->Wait(60000), 0);
            EXPECT_EQ(shared->overlaps, 0u);
            EXPECT_EQ(shared->counter, 4u * kRounds);
        }
        SCOPED_TRACE(ownNamespace ? "killed in pid namespaces of their own" : "killed");
        Pipe held;
        auto holder = child(ownNamespace, [&] {
            if (shared->plain.Lock(::velmora::test::kHangBoundMs) != WaitResult::Signaled) return 1;
            held.Signal();
            for (;;)
                pause();
        });
        ASSERT_TRUE(held.Wait());
        auto waiter = child(ownNamespace, [&] {
            return shared->plain.Lock(::velmora::test::kHangBoundMs) == WaitResult::Signaled ? 0
                                                                                             : 2;
        });
        ASSERT_TRUE(::velmora::test::WaitUntil(
            [&] { return std::atomic_ref<uint64_t>(shared->plain.claim).load() != 0; }, "claim"));
        waiter->Kill();
        EXPECT_EQ(shared->plain.Lock(50), WaitResult::Timeout);
        holder->Kill();
        EXPECT_EQ(shared->plain.Lock(::velmora::test::kHangBoundMs), WaitResult::Abandoned);
        EXPECT_TRUE(shared->plain.Unlock());
    }
}

// Holds the mutex for about `us` microseconds of the clock.
void HoldMutexFor(int us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Processes locking in a loop, one after another killed inside its lock or
// inside its release (seen there by the step each publishes). Only a death
// takes a lock from its holder: no two hold it at once, no living holder's
// release is refused, none but the killed ones ends, and the lock is never
// left held by nobody.
struct Storm {
    static constexpr int kProcesses = 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr uint32_t kKills = 80;
#else
    static constexpr uint32_t kKills = 200;
#endif
    enum Step : uint32_t { kOutside, kLocking, kHolding, kReleasing };
    std::atomic<uint32_t> step[kProcesses];
    // The process inside (its number, counted from 1), 0: none.
    std::atomic<uint32_t> inside;
    std::atomic<uint32_t> killed[kKills + kProcesses + 1];
    std::atomic<uint32_t> twoHolders, refused, failed, stop;
    ProcessSharedMutex mutex;
};

int LockInALoop(Storm* storm, int slot, uint32_t number) {
    std::mt19937 random(number);
    while (!storm->stop.load()) {
        storm->step[slot].store(Storm::kLocking);
        const WaitResult taken = storm->mutex.Lock(::velmora::test::kHangBoundMs);
        if (taken != WaitResult::Signaled && taken != WaitResult::Abandoned) {
            storm->failed.fetch_add(1);
            continue;
        }
        const uint32_t before = storm->inside.exchange(number);
        if (before != 0 && (taken == WaitResult::Signaled || storm->killed[before].load() == 0))
            storm->twoHolders.fetch_add(1);
        storm->step[slot].store(Storm::kHolding);
        HoldMutexFor(5 + static_cast<int>(random() % 41));
        if (storm->inside.exchange(0) != number) storm->twoHolders.fetch_add(1);
        storm->step[slot].store(Storm::kReleasing);
        if (!storm->mutex.Unlock()) storm->refused.fetch_add(1);
        storm->step[slot].store(Storm::kOutside);
    }
    return 0;
}

TEST(PlatformMutexTest, KillsInsideTheLockOrItsReleaseTakeItFromNoLivingHolder) {
    auto memory = SharedMemory::Open("", sizeof(Storm));
    ASSERT_TRUE(memory);
    for (const bool ownNamespace : {false, true}) {
        SCOPED_TRACE(ownNamespace ? "in pid namespaces of their own" : "in this pid namespace");
        auto* storm = new (memory->Data()) Storm{};
        ASSERT_TRUE(storm->mutex.Init(false));
        std::unique_ptr<Child> processes[Storm::kProcesses];
        uint32_t numbers[Storm::kProcesses] = {};
        uint32_t started = 0;
        uint32_t ended = 0;  // by themselves, before they were told to stop
        const auto start = [&](int slot) {
            storm->step[slot].store(Storm::kOutside);
            numbers[slot] = ++started;
            const auto body = [storm, slot, number = started] {
                return LockInALoop(storm, slot, number);
            };
            processes[slot] = ownNamespace ? std::make_unique<Child>(Child::OwnPidNamespace{}, body)
                                           : std::make_unique<Child>(body);
            return processes[slot]->Started();
        };
        bool startedAll = true;
        for (int slot = 0; slot < Storm::kProcesses; ++slot)
            startedAll = start(slot) && startedAll;
        if (!startedAll) {
            GTEST_SKIP() << "the system makes no pid namespace for this process (it takes root): "
                            "processes of equal thread ids are not tried";
        }
        for (uint32_t kill = 0; kill < Storm::kKills; ++kill) {
            const int slot = static_cast<int>(kill % Storm::kProcesses);
            const uint32_t aim = kill % 2 == 0 ? Storm::kLocking : Storm::kReleasing;
            // Aimed, not waited for: a machine too busy to catch the step
            // kills elsewhere, which is a kill all the same.
            for (int look = 0; look < 1000000 && storm->step[slot].load() != aim; ++look) {
            }
            if (!processes[slot]->Running()) ++ended;
            storm->killed[numbers[slot]].store(1);
            processes[slot]->Kill();
            ASSERT_TRUE(start(slot));
        }
        storm->stop.store(1);
        for (auto& process : processes)
            if (process->Wait() != 0) ++ended;
        EXPECT_EQ(ended, 0u) << "processes not killed ended";
        EXPECT_EQ(storm->twoHolders.load(), 0u);
        EXPECT_EQ(storm->refused.load(), 0u);
        EXPECT_EQ(storm->failed.load(), 0u);
        const WaitResult last = storm->mutex.Lock(::velmora::test::kHangBoundMs);
        EXPECT_TRUE(last == WaitResult::Signaled || last == WaitResult::Abandoned)
            << "the lock was left held";
        storm->mutex.Unlock();
    }
}

// How many threads sleep in the system's wait on `word`: those the system
// moves to the back of the word's queue, which it counts.
long SleepersOn(uint32_t* word) {
    for (;;) {
        const long counted =
            syscall(SYS_futex, word, FUTEX_CMP_REQUEUE, 0, reinterpret_cast<void*>(INT_MAX), word,
                    __atomic_load_n(word, __ATOMIC_SEQ_CST));
        if (counted >= 0 || errno != EAGAIN) return counted;
    }
}

// A release wakes a waiter asleep on the lock within the release (it would
// otherwise sleep on until it looks again whether the owner lives).
TEST(PlatformMutexTest, AReleaseWakesAWaiterAsleepOnTheLock) {
    auto memory = SharedMemory::Open("", sizeof(ProcessSharedMutex));
    ASSERT_TRUE(memory);
    auto* mutex = new (memory->Data()) ProcessSharedMutex;
    ASSERT_TRUE(mutex->Init(false));
    int asleep = 0;
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(mutex->Lock(), WaitResult::Signaled);
        std::thread waiter([&] {
            if (mutex->Lock(::velmora::test::kHangBoundMs) == WaitResult::Signaled) mutex->Unlock();
        });
        ASSERT_TRUE(::velmora::test::WaitUntil([&] { return SleepersOn(&mutex->released) == 1; },
                                               "asleep"));
        EXPECT_TRUE(mutex->Unlock());
        asleep += static_cast<int>(SleepersOn(&mutex->released));
        waiter.join();
    }
    EXPECT_EQ(asleep, 0) << "rounds in which the waiter slept on past the release";

    // A waiter stopped asleep until its wait's time is up, the mutex released
    // meanwhile, tries it once more after that sleep before it gives up. Its
    // attempts are numbered, so that one stopped outside its sleep and
    // timed out is told apart.
    struct Attempts {
        std::atomic<uint32_t> number, taken;
        std::atomic<int64_t> end;  // the steady clock's ns
    };
    auto shared = SharedMemory::Open("", sizeof(Attempts));
    ASSERT_TRUE(shared);
    auto* attempts = new (shared->Data()) Attempts{};
    const auto steadyNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    ASSERT_EQ(mutex->Lock(), WaitResult::Signaled);
    Child waiter([&] {
        for (uint32_t attempt = 1;; ++attempt) {
            attempts->end.store(steadyNs() + 300'000'000);
            attempts->number.store(attempt);
            if (mutex->Lock(300) == WaitResult::Signaled) {
                attempts->taken.store(attempt);
                return mutex->Unlock() ? 0 : 3;
            }
        }
    });
    const auto inItsSleep = [&] {
        std::ifstream call("/proc/" + std::to_string(waiter.Pid()) + "/syscall");
        long number = -1;
        return call >> number && (number == SYS_futex || number == SYS_futex_waitv);
    };
    for (bool caught = false; !caught;) {
        ASSERT_TRUE(::velmora::test::WaitUntil(inItsSleep, "the waiter asleep"));
        ASSERT_TRUE(waiter.Stop());
        caught = inItsSleep();
        if (!caught) {
            ASSERT_TRUE(waiter.Continue());
        }
    }
    const uint32_t stoppedIn = attempts->number.load();
    const int64_t end = attempts->end.load();
    EXPECT_TRUE(mutex->Unlock());
    // The wait's own end comes a little after the one told, as late as the
    // machine ran the waiter between the two: well past it, then.
    ASSERT_TRUE(::velmora::test::WaitUntil([&] { return steadyNs() > end + 300'000'000; },
                                           "the wait's end"));
    ASSERT_TRUE(waiter.Continue());
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_EQ(attempts->taken.load(), stoppedIn)
        << "the waiter left without trying the mutex released before its time was up";
}

// Processes that start, lock once and end, a few at a time, forked from one
// that never locked: no lock or release of theirs fails because another
// starts or ends, though the last of the namespace's processes to end
// removes the block of lives that the next one takes its life in.
TEST(PlatformMutexTest, ProcessesStartingAndEndingBesideEachOtherAreNeverRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kProcesses = 60;
#else
    constexpr int kProcesses = 400;
#endif
    constexpr size_t kAtOnce = 8;
    std::deque<Child> running;
    int refused = 0;
    for (int started = 0; started < kProcesses || !running.empty();) {
        if (running.size() == kAtOnce || started == kProcesses) {
            if (running.front().Wait() != 0) ++refused;
            running.pop_front();
            continue;
        }
        std::fflush(nullptr);
        running.emplace_back([]() -> int {
            auto mutex = NamedMutex::Create("PlatformMutex.StartAndEnd");
            const WaitResult taken =
                mutex ? mutex->Lock(::velmora::test::kHangBoundMs) : WaitResult::Failed;
            const bool held = taken == WaitResult::Signaled || taken == WaitResult::Abandoned;
            // The end handlers run: they let go of the mutex and remove what
            // the namespace no longer uses.
            std::exit(held && mutex->Unlock() ? 0 : 1);
        });
        ++started;
    }
    EXPECT_EQ(refused, 0) << "of " << kProcesses << " processes";

    // One that takes its first life while another process holds the block of
    // lives whole, as one that removes it does for a moment, waits for it.
    const int block = OpenShmFile(ThreadLife::FileName(IpcNamespace()), true);
    ASSERT_GE(block, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(block, F_OFD_SETLK, &whole), 0);
    Child first([] {
        auto mutex = NamedMutex::Create("PlatformMutex.StartAndEnd");
        return mutex && mutex->Lock(::velmora::test::kHangBoundMs) == WaitResult::Signaled &&
                       mutex->Unlock()
                   ? 0
                   : 1;
    });
    ASSERT_TRUE(::velmora::test::WaitUntil(
        [&] {
            std::ifstream call("/proc/" + std::to_string(first.Pid()) + "/syscall");
            long number = -1;
            return !first.Running() || (call >> number && number == SYS_clock_nanosleep);
        },
        "the first life refused or waited for"));
    whole.l_type = F_UNLCK;
    fcntl(block, F_OFD_SETLK, &whole);
    close(block);
    EXPECT_EQ(first.Wait(), 0) << "refused a life while the block was held whole";
}

// Keeps the calling thread to the first processor it may run on (`first`),
// or to all the others; nothing when it may run on one only. The affinity
// before.
cpu_set_t KeepToProcessors(bool first) {
    cpu_set_t before;
    CPU_ZERO(&before);
    if (sched_getaffinity(0, sizeof(before), &before) != 0 || CPU_COUNT(&before) < 2) return before;
    cpu_set_t kept = before;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &before)) continue;
        if (first) {
            CPU_ZERO(&kept);
            CPU_SET(cpu, &kept);
        } else {
            CPU_CLR(cpu, &kept);
        }
        break;
    }
    sched_setaffinity(0, sizeof(kept), &kept);
    return before;
}

// How long the calling thread has waited for a processor so far, from the
// system's scheduling statistics; 0 where it does not tell.
uint64_t WaitedForAProcessorNs() {
    std::ifstream stats("/proc/thread-self/schedstat");
    uint64_t running = 0;
    uint64_t waited = 0;
    return stats >> running >> waited ? waited : 0;
}

struct WaiterTurns {
    std::atomic<uint32_t> round;  // the waiter's wait under way (0: none yet)
    std::atomic<uint32_t> holds;  // the other's holds in that round
    std::atomic<uint32_t> done;
    std::atomic<int64_t> releasedNs;  // when the other let go last (the steady clock)
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Another process takes the mutex again the moment it lets go of it, and holds
// it nearly all the time: a waiter is served while it goes on doing so, within
// a few of its holds. The waiter claims its turn as it starts to wait, and
// the other leaves the mutex to the claim once it has stood a millisecond,
// however slowly the waiter runs (about 20 holds). Before the turns, a waiter
// was kept out for hundreds or thousands of such holds in some of the rounds,
// and now and then until the other stopped: each round lets the other stop
// after kStopAfter holds, so that a waiter kept out has the mutex then. A
// round in which the system kept the waiter from a processor for half the
// while a claim is honoured is not judged: a claimant not run is passed over.
// A virtual machine's host may take the waiter's processor away too, unseen
// by the system's statistics (a CI runner's round of 282 holds): a couple of
// rounds may be long. Without the turns, on a quiet machine a third to more
// than half of the rounds were.
TEST(PlatformMutexTest, AWaiterIsServedBesideAProcessThatTakesItAgainAtOnce) {
    constexpr uint32_t kRounds = 100;
    constexpr uint32_t kStopAfter = 2000;
    // Ten times the holds the claim's millisecond takes.
    constexpr uint32_t kServedWithin = 200;
    constexpr uint32_t kLongRoundsAllowed = 2;
    auto memory = SharedMemory::Open("PlatformMutex.Turns", sizeof(WaiterTurns));
    ASSERT_TRUE(memory);
    auto* turns = new (memory->Data()) WaiterTurns{};
    Pipe taking;
    Child other([&] {
        KeepToProcessors(true);
        auto mutex = NamedMutex::Create("PlatformMutex.Retaken");
        if (!mutex) return 1;
        bool told = false;
        uint32_t counted = 0;
        uint32_t countedRound = 0;
        while (!turns->done.load()) {
            const uint32_t round = turns->round.load();
            if (round != countedRound) {
                countedRound = round;
                counted = 0;
            }
            if (counted >= kStopAfter) {
                std::this_thread::yield();
                continue;
            }
            if (mutex->Lock(::velmora::test::kHangBoundMs) != WaitResult::Signaled) return 2;
            if (!told) {
                taking.Signal();
                told = true;
            }
            HoldMutexFor(50);
            if (round != 0 && turns->round.load() == round) turns->holds.store(++counted);
            if (!mutex->Unlock()) return 3;
            turns->releasedNs.store(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        return 0;
    });
    ASSERT_TRUE(taking.Wait());
    auto mutex = NamedMutex::Create("PlatformMutex.Retaken");
    ASSERT_TRUE(mutex);
    // On other processors than the other process: the waiter cannot run in
    // the moment between the other's release and its next hold unless the
    // system stops the other there.
    const cpu_set_t affinity = KeepToProcessors(false);
    uint32_t most = 0;
    uint32_t longRounds = 0;
    for (uint32_t round = 1; round <= kRounds; ++round) {
        turns->holds.store(0);
        turns->round.store(round);
        const uint64_t delayed = WaitedForAProcessorNs();
        ASSERT_EQ(mutex->Lock(::velmora::test::kHangBoundMs), WaitResult::Signaled);
        if (WaitedForAProcessorNs() - delayed < 5000000) {
            const uint32_t holds = turns->holds.load();
            most = std::max(most, holds);
            if (holds >= kServedWithin) ++longRounds;
        }
        EXPECT_TRUE(mutex->Unlock());
    }
    // Inside one exported call the other's holds, each let go of, cost the
    // call nothing however long its waits take in all: it waits until it has
    // waited twice its deadline and is turned away only by a hold that has
    // lasted the deadline, one the system starved the other in (under
    // stress-ng a hold of 50 µs once lasted 323 ms, all but 0.6 ms of it
    // waiting for a processor).
    // (Before, every wait spent the deadline, so the call gave up once they
    // came to it.)
    {
        constexpr auto kDeadline = std::chrono::seconds(2);
        const test::ShortCallDeadline shortened(kDeadline);
        const CallDeadline call;
        std::chrono::steady_clock::duration waited{};
        for (uint32_t round = kRounds + 1; waited < 2 * kDeadline && round < 1000000; ++round) {
            turns->holds.store(0);
            turns->round.store(round);
            const auto start = std::chrono::steady_clock::now();
            const WaitResult taken = mutex->Lock(::velmora::test::kHangBoundMs);
            const auto now = std::chrono::steady_clock::now();
            if (taken == WaitResult::Timeout) {
                const std::chrono::steady_clock::time_point released(
                    std::chrono::steady_clock::duration(turns->releasedNs.load()));
                EXPECT_GE(now - released, kDeadline)
                    << "turned away after " << round - kRounds << " waits";
                break;
            }
            ASSERT_EQ(taken, WaitResult::Signaled);
            waited += now - start;
            EXPECT_TRUE(mutex->Unlock());
        }
    }
    turns->done.store(1);
    sched_setaffinity(0, sizeof(affinity), &affinity);
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_LE(longRounds, kLongRoundsAllowed)
        << "the waiter was kept out for " << kServedWithin
        << " holds of the other process or more in " << longRounds << " rounds, for " << most
        << " at most";
}

// A waiter stopped while its claim stands (it has waited longer than a moment
// for the mutex) holds up the next waiter only a while (10 ms), also when the
// one next in line and others are stopped too. One killed there, or in the place next in line, is
// seen gone by the next waiter's look, at once: a look that gives up well within the while a living
// claimant is honoured has taken its place (and given it back). A claimant served hands its turn to
// no dead waiter, looked at or not. A look may start late on a busy machine: of a few, one in time
// does.
TEST(PlatformMutexTest, AWaiterStoppedOrKilledInItsTurnHoldsUpNoOther) {
    enum class Ends { Stopped, Killed };
    // Whose end: the claimant's, the one's next in line, or all of four
    // waiters' (the claimant and the one next in line among them).
    enum class Whose { Claimant, Next, All };
    struct Row {
        const char* name;
        Ends ends;
        Whose whose;
        uint32_t lookMs;  // 0: nobody looks before the claimant is served
    };
    const Row rows[] = {{"stopped claimant", Ends::Stopped, Whose::Claimant, 100},
                        {"killed claimant", Ends::Killed, Whose::Claimant, 4},
                        {"killed next in line", Ends::Killed, Whose::Next, 4},
                        {"killed next in line, unlooked", Ends::Killed, Whose::Next, 0},
                        {"four stopped waiters", Ends::Stopped, Whose::All, 100}};
    constexpr int kLooks = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto memory = SharedMemory::Open("", sizeof(ProcessSharedMutex));
        ASSERT_TRUE(memory);
        auto* mutex = new (memory->Data()) ProcessSharedMutex;
        ASSERT_TRUE(mutex->Init(true));
        const auto word = [](uint64_t& shared) { return std::atomic_ref<uint64_t>(shared).load(); };
        const auto waiter = [mutex] {
            return mutex->Lock(::velmora::test::kHangBoundMs) == WaitResult::Signaled &&
                           mutex->Unlock()
                       ? 0
                       : 2;
        };
        ASSERT_EQ(mutex->Lock(), WaitResult::Signaled);
        std::deque<Child> waiters;
        waiters.emplace_back(waiter);
        ASSERT_TRUE(::velmora::test::WaitUntil([&] { return word(mutex->claim) != 0; }, "claim"));
        if (row.whose == Whose::Next) {
            waiters.emplace_back(waiter);
            ASSERT_TRUE(::velmora::test::WaitUntil([&] { return word(mutex->next) != 0; }, "next"));
        }
        if (row.whose == Whose::All) {
            while (waiters.size() < 4)
                waiters.emplace_back(waiter);
            ASSERT_TRUE(::velmora::test::WaitUntil(
                [&] { return word(mutex->claim) != 0 && word(mutex->next) != 0; },
                "a claimant and one next in line"));
        }
        Child& ending = row.whose == Whose::Next ? waiters.back() : waiters.front();
        if (row.ends == Ends::Stopped) {
            for (Child& stopped : waiters)
                ASSERT_TRUE(stopped.Stop());
        }
        uint64_t& looked = row.whose == Whose::Next ? mutex->next : mutex->claim;
        const uint64_t gone = word(looked);
        if (row.ends == Ends::Killed) ending.Kill();
        bool passed = row.lookMs == 0;
        for (int look = 0; look < kLooks && !passed; ++look) {
            std::thread([&] { EXPECT_EQ(mutex->Lock(row.lookMs), WaitResult::Timeout); }).join();
            passed = word(looked) != gone;
        }
        EXPECT_TRUE(passed) << "no look of " << row.lookMs << " ms passed the one gone";
        EXPECT_TRUE(mutex->Unlock());
        if (row.whose == Whose::Next) {
            EXPECT_EQ(waiters.front().Wait(), 0);
            EXPECT_NE(word(mutex->claim), gone);
        }
        WaitResult served = WaitResult::Failed;
        std::thread([&] {
            served = mutex->Lock(::velmora::test::kHangBoundMs);
            if (served == WaitResult::Signaled) mutex->Unlock();
        }).join();
        EXPECT_EQ(served, WaitResult::Signaled);
        waiters.clear();
        EXPECT_NE(word(mutex->claim), gone);
        EXPECT_NE(word(mutex->next), gone);
    }
}

// A process sharing the calling one's memory and descriptors that waits until
// killed, touching nothing of the caller's: the caller's end then neither
// tears down its memory nor closes its files. Its pid, or -1.
pid_t ShareMemoryAndFilesUntilKilled() {
    static char stack[16384];
    // The system's call that waits for a signal runs on the new stack, and
    // nothing of this program's (which the sanitizers would follow as the
    // caller's thread).
    const auto waitForASignal =
        reinterpret_cast<int (*)(void*)>(reinterpret_cast<void (*)()>(&syscall));
    return clone(waitForASignal, stack + sizeof(stack), CLONE_VM | CLONE_FILES | SIGCHLD,
                 reinterpret_cast<void*>(SYS_pause));
}

// Killed owners, whatever outlives them: the next owner is told it was
// abandoned. A forked child of the owner holds nothing of its parent's: it
// cannot take or let go of the lock as its parent's, and its parent's death
// lets go of the lock while it lives. The death lets go before the dying
// process's memory is torn down and its files closed, which a process that
// shares them puts off until it ends too.
TEST(PlatformMutexTest, KilledOwnerLeavesItAbandonedForTheNextOwner) {
    enum class Beside { Nothing, ForkedChild, SharerOfMemoryAndFiles };
    for (const Beside beside :
         {Beside::Nothing, Beside::ForkedChild, Beside::SharerOfMemoryAndFiles}) {
        SCOPED_TRACE(beside == Beside::Nothing ? "killed"
                     : beside == Beside::ForkedChild
                         ? "killed while its forked child lives"
                         : "killed while a process shares its memory and files");
        Pipe locked;
        Pipe lives;  // the pid of what lives on the owner (0: nothing)
        Pipe apart;  // whether the owner's forked child found the lock not its own
        Child child([&] {
            auto mutex = NamedMutex::Create("PlatformMutex.Killed");
            if (!mutex || mutex->Lock(::velmora::test::kHangBoundMs) != WaitResult::Signaled)
                return 1;
            mutex->Lock(::velmora::test::kHangBoundMs);  // held twice: death releases every level
            pid_t livesOn = 0;
            if (beside == Beside::ForkedChild) {
                livesOn = fork();
                if (livesOn == 0) {
                    apart.Signal(mutex->Lock(0) == WaitResult::Timeout && !mutex->Unlock() ? 1 : 0);
                    for (;;)
                        pause();
                }
            }
            if (beside == Beside::SharerOfMemoryAndFiles)
                livesOn = ShareMemoryAndFilesUntilKilled();
            if (livesOn < 0 ||
                write(lives.WriteEnd(), &livesOn, sizeof(livesOn)) != sizeof(livesOn))
                return 2;
            locked.Signal();
            for (;;)
                pause();
        });
        ASSERT_TRUE(locked.Wait());
        pid_t livesOn = 0;
        ASSERT_EQ(read(lives.ReadEnd(), &livesOn, sizeof(livesOn)),
                  static_cast<ssize_t>(sizeof(livesOn)));
        if (beside == Beside::ForkedChild) {
            char own = 0;
            ASSERT_TRUE(apart.Wait(::velmora::test::kHangBoundMs, &own));
            EXPECT_EQ(own, 1) << "the forked child took its parent's lock for its own";
        }

        auto mutex = NamedMutex::Create("PlatformMutex.Killed");
        ASSERT_TRUE(mutex);
        EXPECT_TRUE(mutex->AlreadyExisted());
        EXPECT_EQ(mutex->Lock(50), WaitResult::Timeout);
        child.Kill();

        EXPECT_EQ(mutex->Lock(::velmora::test::kHangBoundMs), WaitResult::Abandoned);
        if (livesOn > 0) {
            EXPECT_EQ(kill(livesOn, 0), 0) << "what outlives the owner ended first";
            kill(livesOn, SIGKILL);
        }
        EXPECT_TRUE(mutex->Unlock());
        EXPECT_FALSE(mutex->Unlock());
        EXPECT_EQ(mutex->Lock(::velmora::test::kHangBoundMs), WaitResult::Signaled);
        EXPECT_TRUE(mutex->Unlock());
    }
}

TEST(PlatformMutexTest, EndedOwnerThreadLeavesItAbandoned) {
    auto mutex = NamedMutex::Create("PlatformMutex.Thread");
    ASSERT_TRUE(mutex);
    std::thread owner(
        [&mutex] { EXPECT_EQ(mutex->Lock(::velmora::test::kHangBoundMs), WaitResult::Signaled); });
    owner.join();
    EXPECT_EQ(mutex->Lock(::velmora::test::kHangBoundMs), WaitResult::Abandoned);
    EXPECT_TRUE(mutex->Unlock());
}

TEST(PlatformMutexTest, RecursiveForItsOwnerOnlyAndOthersCannotUnlockIt) {
    auto mutex = NamedMutex::Create("PlatformMutex.Recursive");
    auto other = NamedMutex::Create("PlatformMutex.Recursive");
    ASSERT_TRUE(mutex && other);
    EXPECT_FALSE(mutex->Unlock());  // nobody owns it

    ASSERT_EQ(mutex->Lock(), WaitResult::Signaled);
    ASSERT_EQ(mutex->Lock(0), WaitResult::Signaled);
    auto tryFromOtherThread = [&other] {
        WaitResult result = WaitResult::Failed;
        bool unlocked = true;
        std::thread thread([&] {
            unlocked = other->Unlock();
            result = other->Lock(50);
            if (result == WaitResult::Signaled) other->Unlock();
        });
        thread.join();
        EXPECT_FALSE(unlocked);
        return result;
    };
    EXPECT_EQ(tryFromOtherThread(), WaitResult::Timeout);
    EXPECT_TRUE(mutex->Unlock());
    EXPECT_EQ(tryFromOtherThread(), WaitResult::Timeout);  // still held once
    EXPECT_TRUE(mutex->Unlock());
    EXPECT_EQ(tryFromOtherThread(), WaitResult::Signaled);
    EXPECT_FALSE(mutex->Unlock());
}

// Also while the holder closes every descriptor it did not open itself and
// puts others in their places, as a program that starts by letting go of
// what it inherited does: a life is nothing a program can close. (The
// mutexes' blocks are held here meanwhile: a block that nobody holds open is
// made anew by the next open.) A call that gives up at its deadline behind
// the holder says so once, whichever of its waits gave up.
TEST(PlatformMutexTest, WaitsTimeOutWhileAnotherProcessHoldsIt) {
    auto mutex = NamedMutex::Create("PlatformMutex.Held");
    auto second = NamedMutex::Create("PlatformMutex.HeldToo");
    ASSERT_TRUE(mutex && second);
    Pipe locked, release;
    Child child([&] {
        auto mutex = NamedMutex::Create("PlatformMutex.Held");
        auto second = NamedMutex::Create("PlatformMutex.HeldToo");
        if (!mutex || mutex->Lock(::velmora::test::kHangBoundMs) != WaitResult::Signaled) return 1;
        if (!second || second->Lock(::velmora::test::kHangBoundMs) != WaitResult::Signaled)
            return 1;
        const int pipes[] = {locked.ReadEnd(), locked.WriteEnd(), release.ReadEnd(),
                             release.WriteEnd()};
        const int stand = open("/dev/null", O_RDONLY);
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd == stand || std::find(std::begin(pipes), std::end(pipes), fd) != std::end(pipes))
                continue;
            // Another file put over it first, then closed.
            dup2(stand, fd);
            close(fd);
        }
        locked.Signal();
        if (!release.Wait()) return 2;
        return second->Unlock() && mutex->Unlock() ? 0 : 3;
    });
    ASSERT_TRUE(locked.Wait());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mutex->Lock(0), WaitResult::Timeout);
    EXPECT_EQ(mutex->Lock(100), WaitResult::Timeout);
    {
        // A call's deadline is spent by its waits for others, not by its own
        // work, however slowly a busy machine runs it.
        const test::ShortCallDeadline shortened(std::chrono::milliseconds(200));
        const CallDeadline call;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(CallDeadline::Bound(100u), 100u);
        EXPECT_EQ(mutex->Lock(50), WaitResult::Timeout);
        EXPECT_LE(CallDeadline::Bound(1000u), 150u);
    }
    {
        // A wait whose first look the machine ran late was held out from its
        // start all the same.
        const test::ShortCallDeadline shortened(std::chrono::milliseconds(200));
        const CallDeadline call;
        CallDeadline::HeldOut heldOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(heldOut.Within(1));
        heldOut.GaveUp();
        EXPECT_LE(CallDeadline::Bound(1000u), 150u);
    }
    {
        // Held by another thread of this process: not another process's.
        auto own = NamedMutex::Create("PlatformMutex.HeldHere");
        ASSERT_TRUE(own);
        Pipe taken, done;
        std::thread holder([&] {
            auto held = NamedMutex::Create("PlatformMutex.HeldHere");
            const bool locked = held && held->Lock(0) == WaitResult::Signaled;
            taken.Signal();
            done.Wait();
            if (locked) held->Unlock();
        });
        taken.Wait();
        const test::ShortCallDeadline shortened(std::chrono::milliseconds(100));
        const CallDeadline call;
        EXPECT_EQ(own->Lock(), WaitResult::Timeout);
        done.Signal();
        holder.join();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (int calls = 0; calls < 2; ++calls) {
        ::testing::internal::CaptureStderr();
        {
            const test::ShortCallDeadline shortened(std::chrono::milliseconds(100));
            const CallDeadline call;
            EXPECT_EQ(mutex->Lock(), WaitResult::Timeout);
            EXPECT_EQ(second->Lock(), WaitResult::Timeout);
            EXPECT_EQ(mutex->Lock(), WaitResult::Timeout);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Velmora: named mutex PlatformMutex.Held is held by another process: gave up\n");
    }
    EXPECT_FALSE(mutex->Unlock());
    release.Signal();
    EXPECT_EQ(mutex->Lock(::velmora::test::kHangBoundMs), WaitResult::Signaled);
    EXPECT_TRUE(mutex->Unlock());
    EXPECT_EQ(child.Wait(), 0);
}

TEST(PlatformMutexTest, ClosingAnOwnedMutexReleasesIt) {
    auto mutex = NamedMutex::Create("PlatformMutex.Close");
    auto other = NamedMutex::Create("PlatformMutex.Close");
    ASSERT_TRUE(mutex && other);
    ASSERT_EQ(mutex->Lock(), WaitResult::Signaled);
    ASSERT_EQ(mutex->Lock(), WaitResult::Signaled);
    mutex.reset();
    WaitResult result = WaitResult::Failed;
    std::thread thread([&] {
        result = other->Lock(::velmora::test::kHangBoundMs);
        other->Unlock();
    });
    thread.join();
    EXPECT_EQ(result, WaitResult::Signaled);
}

TEST(PlatformMutexTest, NonRecursiveProcessSharedMutexRefusesRelockAndForeignUnlock) {
    auto memory = SharedMemory::Open("", sizeof(ProcessSharedMutex));
    ASSERT_TRUE(memory);
    auto* mutex = new (memory->Data()) ProcessSharedMutex;
    ASSERT_TRUE(mutex->Init(false));
    ASSERT_EQ(mutex->Lock(), WaitResult::Signaled);
    EXPECT_EQ(mutex->Lock(0), WaitResult::Failed);
    bool unlocked = true;
    std::thread([&] { unlocked = mutex->Unlock(); }).join();
    EXPECT_FALSE(unlocked);
    EXPECT_TRUE(mutex->Unlock());
}

}  // namespace
}  // namespace velmora::platform
