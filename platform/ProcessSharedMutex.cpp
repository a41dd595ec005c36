#include "platform/ProcessSharedMutex.h"

#include <linux/futex.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include "platform/CallDeadline.h"
#include "platform/Thread.h"
#include "platform/Time.h"

namespace velmora::platform {
namespace {

// A mutex that processes share, and that the system lets go of when its
// owner dies. A plain one: the other types compare the owner's thread id
// with the caller's, which a thread of another pid namespace may share.
bool InitRobust(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    const bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL) == 0 &&
                    pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

thread_local uint64_t t_mark = 0;

void ForgetMark() {
    t_mark = 0;
}

// The calling thread's mark, drawn at random the first time it is asked
// for: no thread of any process draws the same. A forked child's only
// thread, a copy of the forking one, draws its own.
uint64_t Mark() {
    static const bool forgottenInChildren = pthread_atfork(nullptr, nullptr, ForgetMark) == 0;
    static_cast<void>(forgottenInChildren);
    while (t_mark == 0) {
        uint64_t drawn = 0;
        if (getrandom(&drawn, sizeof(drawn), 0) == sizeof(drawn)) t_mark = drawn;
    }
    return t_mark;
}

}  // namespace

bool ProcessSharedMutex::Init(bool isRecursive) {
    claim = 0;
    next = 0;
    claims = 0;
    holds = 0;
    claimedUs = 0;
    owner = 0;
    depth = 0;
    recursive = isRecursive ? 1 : 0;
    std::fill(std::begin(tenure), std::end(tenure), 0);
    if (!InitRobust(&mutex)) return false;
    for (pthread_mutex_t& seat : seats) {
        if (!InitRobust(&seat)) return false;
    }
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// How often a long wait looks whether its thread is to end.
constexpr auto kSlice = Ms(50);
// How often a claimant waiting for the mutex looks whether its claim still
// stands: one taken over is made again soon, not a slice later.
constexpr auto kClaimantSlice = Ms(10);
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
// both (a dead one costs nothing: its lost seat tells).
constexpr auto kClaimHonoured = Ms(10);

// A claim's value: its seat in the low bits (kSeats: none), the claim's
// number above it.
constexpr uint32_t kSeatBits = 3;
static_assert(ProcessSharedMutex::kSeats < uint32_t{1} << kSeatBits);
constexpr uint32_t kNumberMask = (uint32_t{1} << (32 - kSeatBits)) - 1;

int* Word(pthread_mutex_t& mutex) {
    return &mutex.__data.__lock;
}

// A robust mutex keeps its owner's thread id in its lock word, and the system
// marks the word when that owner dies (clearing the id).
bool Held(int word) {
    return (word & FUTEX_TID_MASK) != 0 && (word & FUTEX_OWNER_DIED) == 0;
}

bool Held(const pthread_mutex_t& mutex) {
    return Held(__atomic_load_n(&mutex.__data.__lock, __ATOMIC_SEQ_CST));
}

// The words waited on are shared by processes: no private futex.
void FutexWait(void* word, uint32_t seen, Clock::duration timeout) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::max(timeout, Clock::duration::zero()))
                        .count();
    const timespec relative{static_cast<time_t>(ns / 1000000000),
                            static_cast<long>(ns % 1000000000)};
    syscall(SYS_futex, word, FUTEX_WAIT, seen, &relative, nullptr, 0);
}

void FutexWakeAll(void* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while the mutex is held, until `end`. The word is marked as slept
// on, so that its release, or its holder's death, wakes one sleeper.
void SleepWhileHeld(pthread_mutex_t& mutex, Clock::time_point end) {
    int seen = __atomic_load_n(Word(mutex), __ATOMIC_SEQ_CST);
    while ((seen & FUTEX_WAITERS) == 0) {
        if (!Held(seen)) return;
        if (__atomic_compare_exchange_n(Word(mutex), &seen, seen | FUTEX_WAITERS, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            seen |= FUTEX_WAITERS;
        }
    }
    if (Held(seen)) FutexWait(Word(mutex), static_cast<uint32_t>(seen), end - Clock::now());
}

}  // namespace

uint32_t ProcessSharedMutex::SeatOf(uint32_t value) {
    return std::min(value & ((uint32_t{1} << kSeatBits) - 1), kSeats);
}

int ProcessSharedMutex::TakeBy(Clock::time_point end) {
    bool slept = false;
    for (;;) {
        const int result = pthread_mutex_trylock(&mutex);
        if (result != EBUSY) {
            // Others may have slept beside this thread, their mark taken off
            // the word with the take: it is put back, so that this thread's
            // release wakes the next.
            if (slept && (result == 0 || result == EOWNERDEAD)) {
                __atomic_fetch_or(Word(mutex), FUTEX_WAITERS, __ATOMIC_SEQ_CST);
            }
            return result;
        }
        if (Clock::now() >= end) return ETIMEDOUT;
        SleepWhileHeld(mutex, end);
        slept = true;
    }
}

// Waits in slices of at most kSlice, so that a thread told to stop does not
// wait on for a holder that may never let go (a stopped process keeps what
// it holds).
int ProcessSharedMutex::TakeInTurn(uint32_t timeoutMs, CallDeadline::HeldOut& heldOut) {
    std::atomic_ref<uint32_t> shared(claim);
    std::atomic_ref<uint64_t> sharedSince(claimedUs);
    std::atomic_ref<uint32_t> sharedNext(next);
    const bool forever = timeoutMs == kInfinite;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + Ms(forever ? 0 : timeoutMs);
    uint32_t seat = kSeats;  // this thread's seat, once it needed one
    uint32_t mine = 0;       // this thread's claim while it stands
    uint32_t waiting = 0;    // this thread's value as the one next in line
    uint32_t seen = 0;       // another's claim, and since when this thread sees it ripe
    Clock::time_point seenSince;
    // A value for a claim or a place in line, from this thread's seat. A
    // claim may do without one when every seat is held (by waiters stopped
    // there, or it would have been given back); a place may not: 0 then.
    const auto newValue = [&](bool seatless) {
        if (seat == kSeats) seat = TakeSeat();
        if (seat == kSeats && !seatless) return uint32_t{0};
        return Draw() << kSeatBits | seat;
    };
    // Claims the next turn in place of `current` (0: nobody's).
    const auto claimTurn = [&](uint32_t current) {
        const uint32_t value = newValue(true);
        if (!shared.compare_exchange_strong(current, value)) return;
        sharedSince.store(MonotonicUs());
        mine = value;
        // Its place next in line is no longer needed.
        uint32_t place = waiting;
        if (place != 0 && sharedNext.compare_exchange_strong(place, 0)) waiting = 0;
        FutexWakeAll(&claim);
    };
    // Takes the place next in line when nobody's stands there, or one whose
    // waiter died does.
    const auto takePlace = [&] {
        if (waiting != 0) return;
        uint32_t standing = sharedNext.load();
        if (standing != 0 && Seated(standing)) return;
        const uint32_t value = newValue(false);
        if (value != 0 && sharedNext.compare_exchange_strong(standing, value)) waiting = value;
    };
    int result = ETIMEDOUT;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (!forever && now >= end) break;
        if (!heldOut.Within(Hold())) break;
        const Clock::time_point stepEnd =
            std::min(forever ? now + kSlice : std::min(end, now + kSlice), heldOut.End());
        const uint32_t current = shared.load();
        // Handed the turn by the claimant before it.
        if (waiting != 0 && current == waiting) {
            mine = waiting;
            waiting = 0;
        }
        // Taken over: this thread was not seen to come for its turn.
        if (mine != 0 && current != mine) mine = 0;
        if (current != 0 && current != mine) {
            const auto age = std::chrono::microseconds(
                static_cast<int64_t>(MonotonicUs() - std::min(MonotonicUs(), sharedSince.load())));
            if (age < kClaimRipens) {
                // A claim that has not stood a moment yet: the mutex is
                // still everyone's until then.
                result = TakeBy(std::min(stepEnd, now + (kClaimRipens - age)));
                if (result != ETIMEDOUT || Thread::EndAwaited()) break;
                continue;
            }
            if (current != seen) {
                seen = current;
                seenSince = now;
            }
            const Clock::time_point honoured = seenSince + kClaimHonoured;
            takePlace();
            if (now < honoured && Seated(current)) {
                FutexWait(&claim, current, std::min(stepEnd, honoured) - now);
                if (Thread::EndAwaited()) break;
                continue;
            }
            claimTurn(current);
            continue;
        }
        if (mine == 0) {
            result = pthread_mutex_trylock(&mutex);
            if (result != EBUSY) break;
            result = ETIMEDOUT;
            claimTurn(0);
            continue;
        }
        // The claimant's wait.
        result = TakeBy(std::min(stepEnd, now + kClaimantSlice));
        if (result != ETIMEDOUT || Thread::EndAwaited()) break;
    }
    // Out of line: a place next in line is given up; a claim is handed to
    // the one next in line, already ripe (it has waited), or given back.
    uint32_t place = waiting;
    if (place != 0 && !sharedNext.compare_exchange_strong(place, 0) && shared.load() == waiting) {
        mine = waiting;
    }
    if (mine != 0) {
        uint32_t after = result == 0 || result == EOWNERDEAD ? sharedNext.exchange(0) : 0;
        // One next in line that died is handed nothing.
        if (after != 0 && !Seated(after)) after = 0;
        if (after != 0) sharedSince.store(MonotonicUs() - kClaimRipensUs);
        if (shared.compare_exchange_strong(mine, after)) {
            FutexWakeAll(&claim);
        } else if (after != 0) {
            // Taken over meanwhile: the one next in line stays so.
            uint32_t none = 0;
            sharedNext.compare_exchange_strong(none, after);
        }
    }
    // Only once nothing of this thread's stands: a claim whose seat is not
    // held is taken for one whose waiter died.
    if (seat != kSeats) pthread_mutex_unlock(&seats[seat]);
    return result;
}

uint32_t ProcessSharedMutex::Draw() {
    for (;;) {
        const uint32_t number = (std::atomic_ref<uint32_t>(claims).fetch_add(1) + 1) & kNumberMask;
        if (number != 0) return number;
    }
}

uint32_t ProcessSharedMutex::TakeSeat() {
    for (uint32_t index = 0; index < kSeats; ++index) {
        const int result = pthread_mutex_trylock(&seats[index]);
        if (result == EOWNERDEAD) pthread_mutex_consistent(&seats[index]);
        if (result == 0 || result == EOWNERDEAD) {
            // Drawn once the seat is this thread's: every claim of an earlier
            // holder has an earlier number.
            std::atomic_ref<uint32_t>(tenure[index]).store(Draw());
            return index;
        }
    }
    return kSeats;
}

bool ProcessSharedMutex::Seated(uint32_t value) const {
    const uint32_t seat = SeatOf(value);
    // A claim without a seat is taken for one whose waiter lives: it is
    // honoured a moment, as a stopped one is.
    if (seat == kSeats) return true;
    if (!Held(seats[seat])) return false;
    const uint32_t since =
        ((value >> kSeatBits) - __atomic_load_n(&tenure[seat], __ATOMIC_SEQ_CST)) & kNumberMask;
    return since <= kNumberMask / 2;
}

bool ProcessSharedMutex::OwnedByCaller() const {
    return __atomic_load_n(&owner, __ATOMIC_SEQ_CST) == Mark();
}

WaitResult ProcessSharedMutex::Lock(uint32_t timeoutMs) {
    CallDeadline::HeldOut heldOut;
    // The owner locking again (a recursive mutex counts it, another refuses
    // it) waits for nobody.
    if (OwnedByCaller()) return Again();
    const int result =
        timeoutMs == 0 ? pthread_mutex_trylock(&mutex) : TakeInTurn(timeoutMs, heldOut);
    const WaitResult outcome = Outcome(result);
    if (outcome == WaitResult::Timeout) heldOut.GaveUp();
    return outcome;
}

WaitResult ProcessSharedMutex::TryLock() {
    if (OwnedByCaller()) return Again();
    return Outcome(pthread_mutex_trylock(&mutex));
}

uint64_t ProcessSharedMutex::Hold() {
    const uint32_t holder =
        static_cast<uint32_t>(__atomic_load_n(Word(mutex), __ATOMIC_RELAXED)) & FUTEX_TID_MASK;
    return holder == 0 ? 0 : uint64_t{std::atomic_ref<uint32_t>(holds).load()} << 32 | holder;
}

WaitResult ProcessSharedMutex::Again() {
    if (recursive == 0) return WaitResult::Failed;
    std::atomic_ref<uint32_t>(depth).fetch_add(1);
    std::atomic_ref<uint32_t>(holds).fetch_add(1);
    return WaitResult::Signaled;
}

WaitResult ProcessSharedMutex::Outcome(int result) {
    switch (result) {
        case EOWNERDEAD:
            // The owner died holding it; the caller owns it now and must be
            // told that what it guards may be half-changed.
            pthread_mutex_consistent(&mutex);
            [[fallthrough]];
        case 0:
            std::atomic_ref<uint64_t>(owner).store(Mark());
            std::atomic_ref<uint32_t>(depth).store(1);
            std::atomic_ref<uint32_t>(holds).fetch_add(1);
            return result == 0 ? WaitResult::Signaled : WaitResult::Abandoned;
        case EBUSY:
        case ETIMEDOUT:
            return WaitResult::Timeout;
        default:
            return WaitResult::Failed;
    }
}

bool ProcessSharedMutex::Unlock() {
    if (!OwnedByCaller()) return false;
    std::atomic_ref<uint32_t> held(depth);
    if (held.load() > 1) {
        held.fetch_sub(1);
        return true;
    }
    held.store(0);
    std::atomic_ref<uint64_t>(owner).store(0);
    // The system's release wakes one of those asleep on the word (it is
    // marked so), which on its take marks it again for the others: waking
    // them all at each release would have them all run for one hold.
    return pthread_mutex_unlock(&mutex) == 0;
}

}  // namespace velmora::platform
