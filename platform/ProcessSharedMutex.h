#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>

#include "platform/CallDeadline.h"
#include "platform/WaitResult.h"

namespace velmora::platform {

// A mutex that lives inside shared memory and is shared by every process that
// maps it. It is robust: when its owner dies the next Lock returns Abandoned
// (and owns it). Initialise it once, in the process that created the memory.
//
// Processes that share the memory need not share their process ids: in pid
// namespaces of their own (containers) the threads of two processes carry the
// same numbers. So the owner is known by a mark of its thread that no thread
// of another process has, not by its thread id, and the system's mutex under
// it is a plain robust one, which tells nothing by thread ids but a death.
// Nobody waits inside the system's lock either: a thread that dies there is
// taken by the system for the owner when the owner's id equals its own, so a
// waiter sleeps on the lock word itself and only ever tries the lock.
//
// A waiter is served in a bounded time whatever the others do. One that
// finds the mutex held claims the next turn; once a claim has stood a moment
// the other lockers leave the mutex to the claimant, instead of taking it
// again at once as they let go of it (before that moment they may, so that
// short waits cost no hand-over). The first waiter that finds a claim
// standing is next in line: the claimant, served, hands the turn to it, so
// that it does not have to run first to claim it again.
//
// A waiter with a claim or a place in line holds a seat, a robust mutex of
// its own, for as long as it waits; its claim names the seat and the seat's
// tenure. A claimant or one next in line that died lost its seat with its
// life (the system lets go of a dead thread's robust mutexes), which the next
// waiter to look sees at once, and takes its place. One that lives but does
// not come for its turn (stopped, or not run) is honoured only for a moment
// (kClaimHonoured), then a waiter behind it claims instead, with a seat or,
// when stopped waiters hold every seat, without one (a claim without a seat
// is taken for a living one). A claim and a seat are all a waiter leaves in
// the shared bytes, and it takes both back when it stops waiting, so a
// waiter that gives up costs the others nothing.
struct ProcessSharedMutex {
    static constexpr uint32_t kSeats = 4;

    pthread_mutex_t mutex;
    // Held by the waiters whose claims stand (in `claim` or `next`), and by
    // a waiter that was stopped while its claim was taken over, until it
    // runs again.
    pthread_mutex_t seats[kSeats];
    // The waiter that has the next turn: its seat (kSeats: none) in the low
    // bits, the claim's number above them, so that two claims differ; 0 when
    // none.
    uint32_t claim;
    // The waiter that has waited behind the claim and has the turn after it
    // (its claim's value); 0 when none.
    uint32_t next;
    // Claims made so far, and seats taken: the numbers of claims.
    uint32_t claims;
    // Holds so far: with the owner's thread id it tells one hold from the
    // next, also when one thread takes the mutex again and again.
    uint32_t holds;
    // When the standing claim was made, in microseconds of the monotonic
    // clock, which all processes share.
    uint64_t claimedUs;
    // The owner's thread mark (0: none) and how often it holds the mutex.
    uint64_t owner;
    uint32_t depth;
    // Whether the owner may lock again.
    uint32_t recursive;
    // The number drawn as each seat was taken: the claims made from it since
    // have that number or a later one, a claim of an earlier holder an
    // earlier one.
    uint32_t tenure[kSeats];

    // The seat a claim's value names, kSeats for a claim without one.
    static uint32_t SeatOf(uint32_t value);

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

  private:
    // Waits for the mutex, claiming the next turn once it has waited a
    // moment; a system result.
    int TakeInTurn(uint32_t timeoutMs, CallDeadline::HeldOut& heldOut);
    // Tries the mutex until it is taken or `end` has come, asleep on its
    // word meanwhile; a system result.
    int TakeBy(std::chrono::steady_clock::time_point end);
    // Whether the calling thread owns the mutex.
    bool OwnedByCaller() const;
    // The owner's lock again: counted when the mutex is recursive, Failed
    // when not.
    WaitResult Again();
    // Who holds the mutex now, a hold told from the next: 0 when nobody.
    uint64_t Hold();
    // What a lock's system result means to its caller (a new hold counted,
    // and the owner noted).
    WaitResult Outcome(int result);
    // The number of a new claim (never 0).
    uint32_t Draw();
    // Takes a free seat (one whose holder died is free): its number, or
    // kSeats when every seat is held.
    uint32_t TakeSeat();
    // Whether the waiter whose claim is `value` still holds the seat the
    // claim names: false once it died.
    bool Seated(uint32_t value) const;
};

}  // namespace velmora::platform
