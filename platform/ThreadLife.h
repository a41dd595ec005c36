#pragma once

#include <cstdint>
#include <string>

namespace velmora::platform {

// A thread's life as every process of its namespace sees it: a number drawn
// for the thread, and the system's lock on the byte at that number in the
// namespace's file of lives, which this process holds while the thread runs.
// The system lets go of it as the process ends, however it ends, and the
// thread's end lets go of it; no thread or process id is part of it, so
// processes in pid namespaces of their own, whose threads carry the same ids,
// never take one's life for another's. A process's main thread keeps its life
// until the process ends (its end handlers still run on it), and a forked
// child's thread draws a life of its own.
class ThreadLife {
  public:
    // The calling thread's life, taken the first time it asks; 0 when the
    // file of lives cannot be had (logged). Odd, so never 0.
    static uint64_t Mine();
    // Whether the thread of life `mark` runs still; true too when that
    // cannot be told, so that no living thread is ever taken for dead.
    static bool Alive(uint64_t mark);
    // The file of lives of namespace ns (as IpcNamespace gives it).
    static std::string FileName(const std::string& ns);
    // Removes that file when no thread has a life in it (a thread that
    // opened it as it went takes its life in the next one); at this
    // process's end, when none but this process's threads have one.
    static void RemoveUnused(const std::string& ns, bool processEnding);
    // Whether a thread of this process has taken a life.
    static bool Taken();
};

}  // namespace velmora::platform
