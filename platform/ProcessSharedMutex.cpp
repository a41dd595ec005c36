#include "platform/ProcessSharedMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <ctime>

#include "platform/Thread.h"
#include "platform/ThreadLife.h"
#include "platform/Time.h"

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// How often a long wait looks whether its thread is to end.
constexpr auto kSlice = Ms(50);
// How often a claimant waiting for the mutex looks whether its claim still
// stands: one taken over is made again soon, not a slice later.
constexpr auto kClaimantSlice = Ms(10);
// The longest a waiter sleeps before it looks again: what wakes it may be
// lost (a sleeper killed after it was woken, before it ran), and those who
// leave the mutex to a claim are not woken by the claimant's end.
constexpr auto kSleepMost = Ms(2);
// How long a claim stands before the other lockers leave the mutex to its
// claimant: a wait shorter than this is served without a hand-over, and
// others that take the mutex again and again keep a waiter out no longer.
constexpr auto kClaimRipens = Ms(1);
constexpr uint64_t kClaimRipensUs = 1000;
// How long a waiter leaves the mutex to the claim of a claimant that lives.
// One that has not had its turn by then is taken to be stopped or not run
// (it would have been served within a hold of the mutex), and its claim is
// taken over. Short, since the claim of a stopped claimant may be handed to
// one next in line that is stopped too, and whoever waits behind them pays
// both (an ended one costs nothing: its life tells).
constexpr auto kClaimHonoured = Ms(10);

template <typename T>
std::atomic_ref<T> Shared(T& word) {
    return std::atomic_ref<T>(word);
}

// How many it woke.
long FutexWake(uint32_t* word, int count) {
    return syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// Those who leave the mutex to a claim sleep on its word under a bit of their
// life, so that a claim handed on wakes the one it is handed to (and seldom
// another), not all of them for one hold.
uint32_t BitOf(uint64_t life) {
    return 1u << ((life >> 1) & 31);
}

// The monotonic clock's time `timeout` from now, as the system's waits take it.
timespec Until(Clock::duration timeout) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::max(timeout, Clock::duration::zero()))
                           .count() +
                       until.tv_nsec;
    until.tv_sec += static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
    return until;
}

// Sleeps on `word` while it reads `seen`, for at most `timeout`, woken by a
// wake whose bits share one with `bits`. The words slept on are shared by
// processes: no private futex.
void FutexWait(uint32_t* word, uint32_t seen, Clock::duration timeout,
               uint32_t bits = FUTEX_BITSET_MATCH_ANY) {
    const timespec until = Until(timeout);
    syscall(SYS_futex, word, FUTEX_WAIT_BITSET, seen, &until, nullptr, bits);
}

// Whether the system sleeps on two words at once (from Linux 5.16 on).
std::atomic<bool> g_waitsOnTwo{true};

// Sleeps on `word` while it reads `seen`, for at most `timeout`, and with
// `watchOwner` on the owner's life too while it stands: the system then wakes
// the sleeper at the owner's end as at a release, however the owner ends.
// Without the system's wait on two words only a look after the sleep tells
// the end.
void SleepUntilReleased(uint32_t* word, uint32_t seen, uint64_t owner, bool watchOwner,
                        Clock::duration timeout) {
    // Free, or its owner ended: the next try takes it.
    if (owner == 0 || !ThreadLife::Alive(owner)) return;
    ThreadLife::EndWatch end{};
    if (watchOwner && g_waitsOnTwo.load(std::memory_order_relaxed) &&
        ThreadLife::WatchEnd(owner, &end)) {
        futex_waitv both[2] = {};
        both[0] = {seen, reinterpret_cast<uintptr_t>(word), FUTEX_32, 0};
        both[1] = {end.value, reinterpret_cast<uintptr_t>(end.word), FUTEX_32, 0};
        const timespec until = Until(timeout);
        if (syscall(SYS_futex_waitv, both, 2, 0, &until, CLOCK_MONOTONIC) >= 0 || errno != ENOSYS)
            return;
        g_waitsOnTwo.store(false, std::memory_order_relaxed);
    }
    FutexWait(word, seen, timeout);
}

// Wakes the sleepers on `word` of life `life`, or all of them (0).
void FutexWakeLife(uint32_t* word, uint64_t life) {
    syscall(SYS_futex, word, FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr,
            life == 0 ? FUTEX_BITSET_MATCH_ANY : BitOf(life));
}

// Those who leave the mutex to a claim sleep on the low half of its word,
// which every new claim changes (lives are odd, and two seldom share it).
static_assert(std::endian::native == std::endian::little);
uint32_t* LowHalf(uint64_t& word) {
    return reinterpret_cast<uint32_t*>(&word);
}

}  // namespace

bool ProcessSharedMutex::Init(bool isRecursive) {
    owner = 0;
    claim = 0;
    next = 0;
    claimedUs = 0;
    released = 0;
    sleepers = 0;
    waking = 0;
    depth = 0;
    recursive = isRecursive ? 1 : 0;
    holds = 0;
    return true;
}

ProcessSharedMutex::Take ProcessSharedMutex::TakeNow(uint64_t mine) {
    uint64_t holder = 0;
    if (Shared(owner).compare_exchange_strong(holder, mine)) return Take::Taken;
    // A life that ended is its own: no thread has it again.
    if (!ThreadLife::Alive(holder) && Shared(owner).compare_exchange_strong(holder, mine))
        return Take::Abandoned;
    return Take::Busy;
}

// A sleeper tries the mutex after each sleep, before it may leave: a release
// wakes one, which either takes the mutex or finds it taken by another, whose
// release wakes the next. One killed after its wake, before it ran, leaves
// the others to wake at the end of their sleep (kSleepMost). A sleeper killed
// asleep is counted on, which costs each release a wake that finds nobody.
ProcessSharedMutex::Take ProcessSharedMutex::TakeBy(uint64_t mine, Clock::time_point end,
                                                    bool watchOwner) {
    for (;;) {
        const Take take = TakeNow(mine);
        if (take != Take::Busy) return take;
        const Clock::time_point now = Clock::now();
        if (now >= end) return Take::Busy;
        Shared(sleepers).fetch_add(1);
        const uint32_t seen = Shared(released).load();
        SleepUntilReleased(&released, seen, Shared(owner).load(), watchOwner,
                           std::min(end - now, Clock::duration(kSleepMost)));
        // Woken or not, a sleeper that runs again lets the next release wake
        // another.
        Shared(waking).store(0);
        Shared(sleepers).fetch_sub(1);
    }
}

// Waits in slices of at most kSlice, so that a thread told to stop does not
// wait on for a holder that may never let go (a stopped process keeps what
// it holds).
ProcessSharedMutex::Take ProcessSharedMutex::TakeInTurn(uint64_t mine, uint32_t timeoutMs,
                                                        CallDeadline::HeldOut& heldOut) {
    std::atomic_ref<uint64_t> turn(claim);
    std::atomic_ref<uint64_t> since(claimedUs);
    std::atomic_ref<uint64_t> after(next);
    const bool forever = timeoutMs == kInfinite;
    const Clock::time_point end = Clock::now() + Ms(forever ? 0 : timeoutMs);
    // Another's claim as this thread saw it last, and since when.
    uint64_t seen = 0;
    uint64_t seenUs = 0;
    Clock::time_point seenSince;
    // Claims the next turn in place of `current` (0: nobody's). Those who
    // leave the mutex to `current` need not wake: they leave it to this
    // claim as well.
    const auto claimTurn = [&](uint64_t current) {
        if (!turn.compare_exchange_strong(current, mine)) return;
        since.store(MonotonicUs());
        // Its place next in line is no longer needed.
        uint64_t place = mine;
        after.compare_exchange_strong(place, 0);
    };
    // Takes the place next in line when nobody's stands there, or one whose
    // waiter ended does.
    const auto takePlace = [&] {
        uint64_t standing = after.load();
        if (standing == mine || (standing != 0 && ThreadLife::Alive(standing))) return;
        after.compare_exchange_strong(standing, mine);
    };
    Take result = Take::Busy;
    // A wait looks once however late the machine runs it: a mutex come free
    // is taken, and a claimant or one next in line that ended is passed, by
    // a wait of any length.
    for (bool first = true;; first = false) {
        const Clock::time_point now = Clock::now();
        const bool within = heldOut.Within(Hold());
        if (!first && ((!forever && now >= end) || !within)) break;
        const Clock::time_point stepEnd =
            std::min(forever ? now + kSlice : std::min(end, now + kSlice), heldOut.End());
        const uint64_t current = turn.load();
        if (current == mine) {
            // The claimant's wait (its own claim, or one handed to it).
            result = TakeBy(mine, std::min(stepEnd, now + kClaimantSlice), true);
            if (result != Take::Busy || Thread::EndAwaited()) break;
            continue;
        }
        if (current == 0) {
            result = TakeNow(mine);
            if (result != Take::Busy) break;
            claimTurn(0);
            continue;
        }
        const uint64_t claimedAt = since.load();
        const auto age = std::chrono::microseconds(
            static_cast<int64_t>(MonotonicUs() - std::min(MonotonicUs(), claimedAt)));
        if (age < kClaimRipens) {
            // A claim that has not stood a moment yet: the mutex is still
            // everyone's until then.
            result = TakeBy(mine, std::min(stepEnd, now + (kClaimRipens - age)), false);
            if (result != Take::Busy || Thread::EndAwaited()) break;
            continue;
        }
        if (current != seen || claimedAt != seenUs) {
            seen = current;
            seenUs = claimedAt;
            seenSince = now;
        }
        const Clock::time_point honoured = seenSince + kClaimHonoured;
        takePlace();
        if (now < honoured && ThreadLife::Alive(current)) {
            FutexWait(LowHalf(claim), static_cast<uint32_t>(current),
                      std::min({stepEnd, honoured, now + kSleepMost}) - now, BitOf(mine));
            if (Thread::EndAwaited()) break;
            continue;
        }
        claimTurn(current);
    }
    // Out of line: a place next in line is given up; a claim is handed to
    // the one next in line, already ripe (it has waited), or given back to
    // everyone.
    uint64_t place = mine;
    after.compare_exchange_strong(place, 0);
    uint64_t own = mine;
    if (turn.load() == own) {
        uint64_t handed = result != Take::Busy ? after.exchange(0) : 0;
        // One next in line that ended is handed nothing.
        if (handed != 0 && !ThreadLife::Alive(handed)) handed = 0;
        if (handed != 0) since.store(MonotonicUs() - kClaimRipensUs);
        if (turn.compare_exchange_strong(own, handed)) {
            FutexWakeLife(LowHalf(claim), handed);
        } else if (handed != 0) {
            // Taken over meanwhile: the one next in line stays so.
            uint64_t none = 0;
            after.compare_exchange_strong(none, handed);
        }
    }
    return result;
}

WaitResult ProcessSharedMutex::Lock(uint32_t timeoutMs) {
    CallDeadline::HeldOut heldOut;
    const uint64_t mine = ThreadLife::Mine();
    if (mine == 0) return WaitResult::Failed;
    // The owner locking again (a recursive mutex counts it, another refuses
    // it) waits for nobody.
    if (Shared(owner).load() == mine) return Again();
    const Take take = timeoutMs == 0 ? TakeNow(mine) : TakeInTurn(mine, timeoutMs, heldOut);
    const WaitResult outcome = Outcome(take);
    if (outcome == WaitResult::Timeout) heldOut.GaveUp();
    return outcome;
}

WaitResult ProcessSharedMutex::TryLock() {
    const uint64_t mine = ThreadLife::Mine();
    if (mine == 0) return WaitResult::Failed;
    if (Shared(owner).load() == mine) return Again();
    return Outcome(TakeNow(mine));
}

bool ProcessSharedMutex::GaveUpBehindAnotherProcess() {
    if (!CallDeadline::Missed()) return false;
    const uint64_t holder = Shared(owner).load();
    return holder != 0 && !ThreadLife::OfThisProcess(holder);
}

uint64_t ProcessSharedMutex::Hold() {
    // Lives are odd: a hold is never 0.
    const uint64_t holder = Shared(owner).load(std::memory_order_relaxed);
    return holder == 0 ? 0 : holder ^ uint64_t { Shared(holds).load() } << 32;
}

WaitResult ProcessSharedMutex::Again() {
    if (recursive == 0) return WaitResult::Failed;
    Shared(depth).fetch_add(1);
    Shared(holds).fetch_add(1);
    return WaitResult::Signaled;
}

WaitResult ProcessSharedMutex::Outcome(Take take) {
    if (take == Take::Busy) return WaitResult::Timeout;
    Shared(depth).store(1);
    Shared(holds).fetch_add(1);
    // Abandoned: the owner ended holding it; what it guards may be half-changed.
    return take == Take::Taken ? WaitResult::Signaled : WaitResult::Abandoned;
}

bool ProcessSharedMutex::Unlock() {
    // The life the thread locked with: a release takes none.
    const uint64_t mine = ThreadLife::Held();
    if (mine == 0 || Shared(owner).load() != mine) return false;
    if (Shared(depth).load() > 1) {
        Shared(depth).fetch_sub(1);
        return true;
    }
    Shared(depth).store(0);
    Shared(owner).store(0);
    Shared(released).fetch_add(1);
    // One sleeper is woken, unless one woken before has not run yet: it takes
    // the mutex, or finds it taken and sleeps again until the next release.
    // Waking more would have them all run for one hold, and cost each release
    // a call to the system while the first is on its way.
    if (Shared(sleepers).load() != 0 && Shared(waking).exchange(1) == 0 &&
        FutexWake(&released, 1) == 0) {
        Shared(waking).store(0);
    }
    return true;
}

}  // namespace velmora::platform
