#include "platform/ThreadLife.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/CallDeadline.h"
#include "platform/ForkSafeLock.h"
#include "platform/IpcName.h"
#include "platform/SharedMemory.h"
#include "platform/Trace.h"

namespace velmora::platform {
namespace {

constexpr uint32_t kSeatBits = 12;
// Threads of one namespace that may have a life at once, in all its processes.
constexpr uint32_t kSeats = uint32_t{1} << kSeatBits;
// A life is its seat's tenure above the seat's number, and odd.
constexpr int kTenureShift = kSeatBits + 1;
constexpr uint64_t kTenures = uint64_t{1} << (64 - kTenureShift);
// How long a claim waits for a block that another process holds whole (it
// removes it, which takes a moment) before the thread goes without a life.
constexpr auto kClaimWait = std::chrono::seconds(10);
constexpr auto kClaimRetry = std::chrono::microseconds(200);
// Free seats whose bytes others hold that a claim passes before it waits that
// moment: a process removing the block holds every one.
constexpr int kRefusalsBeforeRetry = 8;

struct alignas(64) Seat {
    // Locked by its thread while it runs; the system's robust lock keeps the
    // holder's thread id in its first word, and marks that word when the
    // thread ends holding it.
    pthread_mutex_t word;
    // Raised by each claimant before it locks the word, so that a life is
    // told from the seat's next holder's.
    uint64_t tenure;
};
static_assert(sizeof(Seat) == 64);
constexpr size_t kBlockSize = sizeof(Seat) * kSeats;

uint32_t* WordOf(Seat& seat) {
    return reinterpret_cast<uint32_t*>(&seat.word);
}

uint32_t LoadWord(Seat& seat) {
    return std::atomic_ref<uint32_t>(*WordOf(seat)).load();
}

// A word that a living thread holds: the system clears the thread id and
// marks the owner dead at the end.
bool HeldByALivingThread(uint32_t word) {
    return (word & FUTEX_TID_MASK) != 0 && (word & FUTEX_OWNER_DIED) == 0;
}

uint64_t LifeOf(uint32_t seat, uint64_t tenure) {
    return tenure << kTenureShift | uint64_t{seat} << 1 | 1;
}

uint32_t SeatOf(uint64_t life) {
    return static_cast<uint32_t>(life >> 1) & (kSeats - 1);
}

uint64_t TenureOf(uint64_t life) {
    return life >> kTenureShift;
}

// A first tenure drawn at random, so that a life stored in a lock of a block
// that outlived the block of lives it came from is never taken for the life
// of the seat's holder in the block made after.
uint64_t FirstTenure() {
    uint64_t drawn = 0;
    while (getrandom(&drawn, sizeof(drawn), 0) != sizeof(drawn)) {
    }
    return drawn % (kTenures - 1) + 1;
}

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

std::string Cause(const std::string& name, const std::string& what) {
    return "/dev/shm" + name + ": " + what +
           ": a thread of this process has no life, so it can take no lock";
}

// A mapping of a block of lives, and the seats this process's threads hold
// in it.
struct Block {
    Seat* seats = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    std::bitset<kSeats> own;
    Block* older = nullptr;  // the mappings kept after this one was replaced

    bool Maps(int fd) const {
        struct stat status {};
        return fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
    }
};

Block* MapBlock(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || static_cast<size_t>(status.st_size) != kBlockSize)
        return nullptr;
    void* data = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return nullptr;
    Block* block = new Block;
    block->seats = static_cast<Seat*>(data);
    block->device = status.st_dev;
    block->inode = status.st_ino;
    return block;
}

void UnmapBlock(Block* block) {
    munmap(block->seats, kBlockSize);
    delete block;
}

thread_local uint64_t t_life = 0;
thread_local Block* t_block = nullptr;

// The process's blocks of lives: the current one, where its threads take
// their lives, and those removed while its threads still held seats there,
// kept until the last of those lets go (the system's list of the thread's
// robust locks still leads there).
class Lives {
  public:
    static Lives& Instance() {
        // Never destroyed: threads end after the process's static objects.
        static Lives* const instance = new Lives;
        return *instance;
    }

    static std::mutex& Lock() { return Instance().m_mutex; }

    Block* Current() const { return m_current.load(); }

    uint64_t Take(Block** where) {
        std::string refusal;
        const uint64_t life = Take(where, &refusal);
        // Told outside the lock: telling may take locks of its own.
        if (!refusal.empty()) ShowRefusal(refusal);
        return life;
    }

    // The calling thread's seat, back to whoever claims it next.
    void Give(Block* block, uint64_t life) {
        Seat& seat = block->seats[SeatOf(life)];
        pthread_mutex_unlock(&seat.word);
        std::lock_guard guard(m_mutex);
        block->own.reset(SeatOf(life));
        RetireUnused();
    }

    bool Alive(uint64_t life) { return Holder(life, FUTEX_TID_MASK) != 0; }

    bool Ours(uint64_t life) {
        std::lock_guard guard(m_mutex);
        Block* block = m_current.load();
        return block && block->own.test(SeatOf(life)) && Holder(life, 0) != 0;
    }

    // The word of life's seat while the life stands, 0 once it ended;
    // `unknown` when that cannot be told.
    uint32_t Holder(uint64_t life, uint32_t unknown) {
        Reading reading(m_readers);
        Block* block = m_current.load();
        if (!block) return unknown;
        Seat& seat = block->seats[SeatOf(life)];
        if (!InTenure(seat, life)) return 0;
        // The word before the tenure again: a claimant raises the tenure
        // before it takes the word, so a word held by the seat's next holder
        // is never read with the tenure of the life asked about.
        const uint32_t word = LoadWord(seat);
        return HeldByALivingThread(word) && InTenure(seat, life) ? word : 0;
    }

    // Read before the word as well: the word is made before the first tenure
    // is set, so that one who sees the tenure reads the word made.
    static bool InTenure(Seat& seat, uint64_t life) {
        return std::atomic_ref<uint64_t>(seat.tenure).load() == TenureOf(life);
    }

    bool Watch(uint64_t life, ThreadLife::EndWatch* watch) {
        Reading reading(m_readers);
        Block* block = m_current.load();
        if (!block) return false;
        Seat& seat = block->seats[SeatOf(life)];
        if (!InTenure(seat, life)) return false;
        std::atomic_ref<uint32_t> word(*WordOf(seat));
        uint32_t value = word.load();
        for (;;) {
            if (!HeldByALivingThread(value) || !InTenure(seat, life)) return false;
            // The system wakes a sleeper at the thread's end only when the
            // word says someone waits; the holder's own release at its end
            // wakes one as well.
            if ((value & FUTEX_WAITERS) != 0 ||
                word.compare_exchange_weak(value, value | FUTEX_WAITERS)) {
                watch->word = WordOf(seat);
                watch->value = value | FUTEX_WAITERS;
                return true;
            }
        }
    }

    bool Taken() const { return m_current.load() != nullptr; }

    // Removes namespace ns's block when only this process's threads (for its
    // own namespace) have lives in it. Locked whole meanwhile, so that no
    // process claims a seat in it; a claim under way keeps it.
    void Remove(const std::string& ns) {
        std::lock_guard guard(m_mutex);
        const std::string name = ThreadLife::FileName(ns);
        const int fd = OpenShmFile(name, false);
        if (fd < 0) return;
        if (SetLock(fd, F_WRLCK, 0, 0) && NamesBlock(name, fd)) {
            Block* current = ns == IpcNamespace() ? m_current.load() : nullptr;
            Block* block = current && current->Maps(fd) ? current : MapBlock(fd);
            if (block && !OthersLiveIn(*block)) {
                shm_unlink(name.c_str());
                if (block == current) Replace(nullptr);
            }
            if (block && block != current) UnmapBlock(block);
        }
        close(fd);
    }

    // A forked child's thread has no seat: its parent's threads hold theirs.
    void ForgetInChild() {
        if (Block* current = m_current.load()) current->own.reset();
        for (Block* block = m_older; block; block = block->older)
            block->own.reset();
        t_life = 0;
        t_block = nullptr;
    }

  private:
    uint64_t Take(Block** where, std::string* refusal) {
        std::unique_lock guard(m_mutex);
        const std::string name = ThreadLife::FileName(IpcNamespace());
        const auto end = CallDeadline::Bound(std::chrono::steady_clock::now() + kClaimWait);
        for (;;) {
            std::string cause;
            const int fd = Open(name, &cause);
            if (fd < 0) {
                if (!cause.empty()) *refusal = Cause(name, cause);
                return 0;
            }
            bool refused = false;
            const uint64_t life = Claim(fd, name, &refused);
            // Closing lets go of the byte's lock: the word is what holds the seat.
            close(fd);
            if (life != 0) {
                *where = m_current.load();
                return life;
            }
            if (!refused) {
                *refusal = Cause(
                    name, "all " + std::to_string(kSeats) + " seats are held by living threads");
                return 0;
            }
            if (std::chrono::steady_clock::now() >= end) {
                *refusal = Cause(
                    name, "another process kept it locked (it may be stopped while it removes it)");
                return 0;
            }
            // Another process removes the block or claims the seats tried:
            // each holds them for a moment.
            guard.unlock();
            std::this_thread::sleep_for(kClaimRetry);
            guard.lock();
        }
    }

    // Keeps blocks that are no longer current mapped while a thread of this
    // process reads one.
    class Reading {
      public:
        explicit Reading(std::atomic<uint32_t>& readers) : m_readers(readers) {
            m_readers.fetch_add(1);
        }
        ~Reading() { m_readers.fetch_sub(1); }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

      private:
        std::atomic<uint32_t>& m_readers;
    };

    // The namespace's block, made when missing, mapped as the current one.
    int Open(const std::string& name, std::string* cause) {
        const int fd = OpenShmFile(name, true);
        if (fd < 0) {
            // OpenShmFile names links and other users' files itself.
            if (errno != ELOOP && errno != EACCES)
                *cause = std::string("cannot be opened: ") + strerror(errno);
            return -1;
        }
        Block* current = m_current.load();
        if (current && current->Maps(fd)) return fd;
        struct stat status {};
        if (fstat(fd, &status) == 0 && status.st_size == 0) {
            // A new block; whoever opened it first sizes it, alike.
            if (ftruncate(fd, static_cast<off_t>(kBlockSize)) != 0) {
                *cause = std::string("cannot be sized: ") + strerror(errno);
                close(fd);
                return -1;
            }
        } else if (fstat(fd, &status) != 0 || static_cast<size_t>(status.st_size) != kBlockSize) {
            *cause = "laid out by another build, or cut short: not used";
            close(fd);
            return -1;
        }
        Block* block = MapBlock(fd);
        if (!block) {
            *cause = std::string("cannot be mapped: ") + strerror(errno);
            close(fd);
            return -1;
        }
        Replace(block);
        return fd;
    }

    // Claims a free seat of the current block for the calling thread. A seat
    // whose byte another process holds is being claimed, or the block is
    // being removed: `refused` then.
    uint64_t Claim(int fd, const std::string& name, bool* refused) {
        Block& block = *m_current.load();
        uint32_t first = 0;
        while (getrandom(&first, sizeof(first), 0) != sizeof(first)) {
        }
        int refusals = 0;
        for (uint32_t step = 0; step < kSeats; ++step) {
            const uint32_t index = (first + step) % kSeats;
            Seat& seat = block.seats[index];
            if (HeldByALivingThread(LoadWord(seat))) continue;
            if (!SetLock(fd, F_WRLCK, index, 1)) {
                *refused = true;
                if (++refusals == kRefusalsBeforeRetry) return 0;
                continue;
            }
            // The byte had, the seat can be taken by nobody else; but the
            // block may have been removed before it was had.
            if (!NamesBlock(name, fd)) {
                *refused = true;
                return 0;
            }
            const uint64_t life = TakeSeat(seat, index);
            SetLock(fd, F_UNLCK, index, 1);
            if (life != 0) {
                block.own.set(index);
                return life;
            }
        }
        return 0;
    }

    // The seat, free and its byte held: a new tenure, then the word. The
    // word is made once, before the seat's first tenure: made again at each
    // claim, it was written while other threads read it to tell whether the
    // seat's last holder lives. A word let go of, or marked by its holder's
    // end, is taken as it is.
    static uint64_t TakeSeat(Seat& seat, uint32_t index) {
        if (HeldByALivingThread(LoadWord(seat))) return 0;
        std::atomic_ref<uint64_t> tenure(seat.tenure);
        const uint64_t last = tenure.load();
        if (last == 0) MakeWord(seat);
        const uint64_t next = last == 0 || last + 1 >= kTenures ? FirstTenure() : last + 1;
        tenure.store(next);
        const int taken = pthread_mutex_trylock(&seat.word);
        if (taken == EOWNERDEAD) pthread_mutex_consistent(&seat.word);
        return taken == 0 || taken == EOWNERDEAD ? LifeOf(index, next) : 0;
    }

    static void MakeWord(Seat& seat) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&seat.word, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }

    bool OthersLiveIn(const Block& block) const {
        for (uint32_t index = 0; index < kSeats; ++index) {
            if (!block.own.test(index) && HeldByALivingThread(LoadWord(block.seats[index])))
                return true;
        }
        return false;
    }

    // Makes `block` the current one; the one before is kept while this
    // process's threads hold seats in it.
    void Replace(Block* block) {
        Block* before = m_current.exchange(block);
        if (before) {
            before->older = m_older;
            m_older = before;
        }
        RetireUnused();
    }

    // Unmaps the blocks replaced in which no thread of this process holds a
    // seat any more, once no thread reads one.
    void RetireUnused() {
        for (Block** link = &m_older; *link;) {
            Block* block = *link;
            if (block->own.none() && m_readers.load() == 0) {
                *link = block->older;
                UnmapBlock(block);
            } else {
                link = &block->older;
            }
        }
    }

    std::mutex m_mutex;
    std::atomic<Block*> m_current{nullptr};
    Block* m_older = nullptr;
    std::atomic<uint32_t> m_readers{0};
};

// The lock is taken last before a fork, after those of the callers that take
// it while they hold their own (a driver's thread locks a card's mutex under
// its own lock).
const int g_LivesForkHandlers =
    KeepLockUsableInForkedChild<std::mutex, &Lives::Lock>() |
    pthread_atfork(nullptr, nullptr, [] { Lives::Instance().ForgetInChild(); });

// Gives a thread's seat back as it ends, after its thread-local objects
// (whose destructors may still lock). A thread-specific value of the
// system's rather than a thread-local object: registering the latter's
// destructor allocates, and a forked child, which has none of its parent's
// other threads, would hold that memory for nobody.
pthread_key_t LifeEndKey() {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        pthread_key_create(&made, [](void*) {
            if (t_life != 0) Lives::Instance().Give(t_block, t_life);
            t_life = 0;
            t_block = nullptr;
        });
        return made;
    }();
    return key;
}

}  // namespace

uint64_t ThreadLife::Mine() {
    Lives& lives = Lives::Instance();
    if (t_life != 0 && t_block == lives.Current()) return t_life;
    // The block the thread had its life in was removed: its life there can
    // tell nobody else anything.
    if (t_life != 0) lives.Give(t_block, t_life);
    t_life = lives.Take(&t_block);
    // The main thread's life goes with the process: its end handlers, which
    // run after its thread-local objects are gone, still lock.
    if (t_life != 0 && gettid() != getpid()) pthread_setspecific(LifeEndKey(), &t_life);
    return t_life;
}

uint64_t ThreadLife::Held() {
    return t_life;
}

bool ThreadLife::Alive(uint64_t life) {
    return Lives::Instance().Alive(life);
}

bool ThreadLife::OfThisProcess(uint64_t life) {
    return Lives::Instance().Ours(life);
}

bool ThreadLife::WatchEnd(uint64_t life, EndWatch* watch) {
    return Lives::Instance().Watch(life, watch);
}

int32_t ThreadLife::ThreadIdOf(uint64_t life) {
    return static_cast<int32_t>(Lives::Instance().Holder(life, 0) & FUTEX_TID_MASK);
}

std::string ThreadLife::FileName(const std::string& ns) {
    return MapObjectNameIn(ns, "seats", {});
}

bool ThreadLife::Taken() {
    return Lives::Instance().Taken();
}

void ThreadLife::RemoveUnused(const std::string& ns) {
    Lives::Instance().Remove(ns);
}

}  // namespace velmora::platform
