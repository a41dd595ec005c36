#pragma once

#include <chrono>
#include <cstdint>

#include "platform/CallDeadline.h"
#include "platform/WaitResult.h"

namespace velmora::platform {

// A mutex that lives inside shared memory and is shared by every process that
// maps it; initialise it once, in the process that created the memory.
//
// Every party to it is named by its thread's life (ThreadLife), which the
// system keeps and lets go of with the thread or its process, and which knows
// no thread ids: the owner, the waiter that has the next turn (the claim) and
// the one after it (next in line). Each change is one atomic write of a plain
// word, so a thread killed at any instruction, in any pid namespace, leaves at
// most its life behind in one of them, and the next waiter to look passes a
// life that ended: an owner's end leaves the mutex Abandoned to the next
// owner, a claimant's or next one's end passes its turn at once. A look reads
// shared memory only, so a waiter looks at every try; one asleep is woken by
// the owner's end as by a release.
//
// A waiter that finds the mutex held claims the next turn when nobody has.
// Others take the mutex as it comes free until the claim has stood
// kClaimRipens, then leave it to the claimant; a claimant that does not come
// for it (stopped, or not run) keeps it kClaimHonoured, then a waiter claims
// in its place. A claimant served hands the turn to the one next in line.
struct ProcessSharedMutex {
    uint64_t owner;      // the owner's life; 0 when free
    uint64_t claim;      // the claimant's life; 0 when none
    uint64_t next;       // the life of the one next in line; 0 when none
    uint64_t claimedUs;  // when the claim was made (the monotonic clock's µs)
    uint32_t released;   // counts releases; those waiting for one sleep on it
    uint32_t sleepers;   // how many sleep on `released`
    uint32_t waking;     // 1 while a sleeper woken by a release has not run
    uint32_t depth;      // how often the owner holds it
    uint32_t recursive;  // whether the owner may lock again
    uint32_t holds;      // holds so far: tells one hold from the next

    // Recursive: the owning thread may lock again and must unlock as often.
    bool Init(bool isRecursive);
    // Inside an exported call the wait also ends once one owner has kept the
    // mutex for the call's deadline. On a thread whose end another awaits (it
    // is to stop), it gives up within a moment.
    WaitResult Lock(uint32_t timeoutMs = kInfinite);
    // Takes the mutex only if it is free now (also when a claimant waits for
    // it). A holder elsewhere is no wait given up: the call's deadline is
    // left as it is.
    WaitResult TryLock();
    // Returns false (and does nothing) when the calling thread is not the owner.
    bool Unlock();
    // After a Lock that timed out: whether it gave up at the call's deadline
    // while a thread of another process held the mutex.
    bool GaveUpBehindAnotherProcess();

  private:
    enum class Take { Taken, Abandoned, Busy };
    // Takes the mutex if it is free, or if its owner has ended.
    Take TakeNow(uint64_t mine);
    // Takes it as it comes free or its owner ends, asleep meanwhile, until
    // `end`. Only the claimant, whose turn comes next, is woken by the
    // owner's end (`watchOwner`): the system wakes one sleeper at a thread's
    // end, and a sleep on two words costs every wake more.
    Take TakeBy(uint64_t mine, std::chrono::steady_clock::time_point end, bool watchOwner);
    // Waits for it in turn, claiming the next turn when nobody has.
    Take TakeInTurn(uint64_t mine, uint32_t timeoutMs, CallDeadline::HeldOut& heldOut);
    // The lock of its owner again: counted when recursive, Failed when not.
    WaitResult Again();
    WaitResult Outcome(Take take);
    // Who holds the mutex now, a hold told from the next: 0 when nobody.
    uint64_t Hold();
};

}  // namespace velmora::platform
