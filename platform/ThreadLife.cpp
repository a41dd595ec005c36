#include "platform/ThreadLife.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/ForkSafeLock.h"
#include "platform/IpcName.h"
#include "platform/SharedMemory.h"

namespace velmora::platform {
namespace {

// Lives are numbers below this, so that each is an offset the system takes.
constexpr uint64_t kLives = uint64_t{1} << 62;
// How often a thread draws a life again before it gives up: a number drawn
// is held already only by chance, and the file is replaced only when it
// holds no life.
constexpr int kDraws = 8;

// Sets (F_WRLCK) or drops (F_UNLCK) this open file description's lock on
// `length` bytes from `start` (0: up to the file's end and past it), without
// waiting.
bool SetLock(int fd, short type, uint64_t start, uint64_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(start);
    lock.l_len = static_cast<off_t>(length);
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool SameFile(int fd, int other) {
    struct stat one {};
    struct stat two {};
    return fstat(fd, &one) == 0 && fstat(other, &two) == 0 && one.st_dev == two.st_dev &&
           one.st_ino == two.st_ino;
}

// Whether the file of lives is still at its name: it may have been removed
// between this process's open and its first life.
bool Named(int fd, const std::string& name) {
    const int named = OpenShmFile(name, false);
    const bool same = named >= 0 && SameFile(fd, named);
    if (named >= 0) close(named);
    return same;
}

uint64_t Draw() {
    uint64_t drawn = 0;
    while (getrandom(&drawn, sizeof(drawn), 0) != sizeof(drawn)) {
    }
    return drawn % kLives | 1;
}

thread_local uint64_t t_life = 0;

// The process's two open file descriptions of its namespace's file of lives:
// one holds the lives of its threads, the other looks at everyone's (the
// system shows no description its own locks, so the lives of this process's
// threads would look ended through the first).
class Lives {
  public:
    static Lives& Instance() {
        // Never destroyed: threads end after the process's static objects.
        static Lives* const instance = new Lives;
        return *instance;
    }

    uint64_t Take() {
        std::lock_guard guard(m_mutex);
        for (int draw = 0; draw < kDraws; ++draw) {
            if (m_held < 0 && !Open()) return 0;
            const uint64_t life = Draw();
            if (!SetLock(m_held, F_WRLCK, life, 1)) {
                // A file locked whole is being removed: the next open finds
                // the new one.
                if (!Named(m_held, m_name)) Close();
                continue;
            }
            if (Named(m_held, m_name)) return life;
            Close();
        }
        return 0;
    }

    void Give(uint64_t life) {
        std::lock_guard guard(m_mutex);
        if (life != 0 && m_held >= 0) SetLock(m_held, F_UNLCK, life, 1);
    }

    bool Alive(uint64_t life) {
        std::lock_guard guard(m_mutex);
        if (m_look < 0) return true;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(life);
        lock.l_len = 1;
        return fcntl(m_look, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
    }

    bool Taken() {
        std::lock_guard guard(m_mutex);
        return m_held >= 0;
    }

    // The process's end: its file of lives goes when no other process has a
    // life in it. Locked whole through the description that holds this
    // process's lives, which only the lives of others stand in the way of,
    // and removed while so locked, so that no other process takes a life in
    // it meanwhile. False when this process has no life.
    bool RemoveAtEnd() {
        std::lock_guard guard(m_mutex);
        if (m_held < 0) return false;
        if (SetLock(m_held, F_WRLCK, 0, 0) && Named(m_held, m_name)) shm_unlink(m_name.c_str());
        return true;
    }

    static std::mutex& Lock() { return Instance().m_mutex; }

    // The child's descriptions are its parent's: closing its copies lets go
    // of nothing of the parent's, and its thread draws a life of its own.
    void ForgetInChild() {
        Close();
        t_life = 0;
    }

  private:
    bool Open() {
        m_name = ThreadLife::FileName(IpcNamespace());
        m_held = OpenShmFile(m_name, true);
        m_look = m_held < 0 ? -1 : OpenShmFile(m_name, false);
        if (m_look >= 0 && SameFile(m_held, m_look)) return true;
        Close();
        return false;
    }

    void Close() {
        if (m_held >= 0) close(m_held);
        if (m_look >= 0) close(m_look);
        m_held = -1;
        m_look = -1;
    }

    std::mutex m_mutex;
    std::string m_name;
    int m_held = -1;
    int m_look = -1;
};

// The lock is taken last before a fork, after those of the callers that take
// it while they hold their own (a driver's thread locks a card's mutex under
// its own lock).
const int g_LivesForkHandlers =
    KeepLockUsableInForkedChild<std::mutex, &Lives::Lock>() |
    pthread_atfork(nullptr, nullptr, [] { Lives::Instance().ForgetInChild(); });

// Lets go of the life of a thread as it ends, after its thread-local objects
// (whose destructors may still lock). A thread-specific value of the system's
// rather than a thread-local object: registering the latter's destructor
// allocates, and a forked child, which has none of its parent's other
// threads, would hold that memory for nobody.
pthread_key_t LifeEndKey() {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        pthread_key_create(&made, [](void* life) {
            Lives::Instance().Give(reinterpret_cast<uintptr_t>(life));
            t_life = 0;
        });
        return made;
    }();
    return key;
}

}  // namespace

uint64_t ThreadLife::Mine() {
    if (t_life != 0) return t_life;
    t_life = Lives::Instance().Take();
    // The main thread's life goes with the process: its end handlers, which
    // run after its thread-local objects are gone, still lock.
    if (t_life != 0 && gettid() != getpid())
        pthread_setspecific(LifeEndKey(), reinterpret_cast<void*>(static_cast<uintptr_t>(t_life)));
    return t_life;
}

bool ThreadLife::Alive(uint64_t mark) {
    return Lives::Instance().Alive(mark);
}

std::string ThreadLife::FileName(const std::string& ns) {
    return MapObjectNameIn(ns, "lives", {});
}

bool ThreadLife::Taken() {
    return Lives::Instance().Taken();
}

// Locked whole while it is removed, so that no thread takes a life in it
// meanwhile.
void ThreadLife::RemoveUnused(const std::string& ns, bool processEnding) {
    if (processEnding && ns == IpcNamespace() && Lives::Instance().RemoveAtEnd()) return;
    const std::string name = FileName(ns);
    const int fd = OpenShmFile(name, false);
    if (fd < 0) return;
    if (SetLock(fd, F_WRLCK, 0, 0)) shm_unlink(name.c_str());
    close(fd);
}

}  // namespace velmora::platform
