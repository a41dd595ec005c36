#pragma once

#include <cstdint>
#include <string>

namespace velmora::platform {

// A thread's life as every process of its namespace sees it: a seat in the
// namespace's block of lives, whose word only that thread ever locks (a
// robust lock of the system's, taken as the thread first asks for its life
// and kept while it runs), and the seat's tenure, which each new holder of
// the seat raises.
//
// The system lets go of the word as the thread ends, however it ends, and
// marks it so. For a killed process it does so early in its ending, before
// it tears down the process's memory or closes its files. A waiter reads the
// word without asking the system, and may sleep on it to be woken at the
// end. Nothing the program does with its descriptors touches a life, and no
// thread or process id tells whose it is, so processes in pid namespaces of
// their own, whose threads carry the same ids, never take one's life for
// another's. As no other thread ever locks the word, no robust operation of
// the system is ever pending on a word another process may hold.
//
// A free seat is claimed under the system's lock on its byte of the block's
// file, an order that every process sharing the folder shares (and which a
// process that removes the block takes whole); that lock is let go of as
// soon as the word is had. A process's main thread keeps its life until the
// process ends (its end handlers still lock), and a forked child's thread
// takes one of its own.
class ThreadLife {
  public:
    // The calling thread's life, taken the first time it asks, and again
    // after the block it had its life in was removed; 0 when no life can be
    // had (one line naming the cause). Odd, so never 0.
    static uint64_t Mine();
    // The calling thread's life as it stands, taking none: 0 without one.
    static uint64_t Held();
    // Whether the thread of life `life` runs still; true too when that
    // cannot be told, so that no living thread is ever taken for dead.
    static bool Alive(uint64_t life);
    // Whether `life` is one of this process's threads' (false once it ended).
    static bool OfThisProcess(uint64_t life);
    // A word to sleep on, with the value it holds now, that the system's end
    // of the thread of `life` changes and wakes a sleeper on; false when that
    // thread has ended or cannot be watched.
    struct EndWatch {
        uint32_t* word;
        uint32_t value;
    };
    static bool WatchEnd(uint64_t life, EndWatch* watch);
    // The id of the thread of `life`, as its own pid namespace numbers it:
    // 0 once it ended. For telling whose a life is from outside.
    static int32_t ThreadIdOf(uint64_t life);
    // The block of lives of namespace ns (as IpcNamespace gives it).
    static std::string FileName(const std::string& ns);
    // Removes that block when no thread of another process has a life in it
    // (the lives of this process's threads are taken anew in the next one).
    static void RemoveUnused(const std::string& ns);
    // Whether this process has its namespace's block of lives at hand.
    static bool Taken();
};

}  // namespace velmora::platform
