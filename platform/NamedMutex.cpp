#include "platform/NamedMutex.h"

#include <unistd.h>

#include <cstddef>
#include <new>

#include "platform/CallDeadline.h"
#include "platform/IpcName.h"
#include "platform/ProcessSharedMutex.h"
#include "platform/SharedMemory.h"
#include "platform/Trace.h"

namespace velmora::platform {
namespace {

// A named mutex's block: the lock, behind a mark of its layout. Builds whose
// lock is laid out otherwise must not share one: each would read the other's
// words as its own.
struct NamedMutexBlock {
    static constexpr uint32_t kMagic = 0x5854564D;  // "MVTX"
    static constexpr uint32_t kLayoutVersion = 3;

    uint32_t magic;
    uint32_t layoutVersion;
    alignas(64) ProcessSharedMutex mutex;
};

static_assert(offsetof(NamedMutexBlock, mutex) == NamedMutex::kLockOffset);

bool Initialise(NamedMutexBlock* block) {
    if (!block->mutex.Init(true)) return false;
    block->magic = NamedMutexBlock::kMagic;
    block->layoutVersion = NamedMutexBlock::kLayoutVersion;
    return true;
}

bool LaidOutAsThisBuild(const NamedMutexBlock& block) {
    return block.magic == NamedMutexBlock::kMagic &&
           block.layoutVersion == NamedMutexBlock::kLayoutVersion;
}

}  // namespace

NamedMutex::NamedMutex(std::unique_ptr<SharedMemory> memory, std::string_view name)
    : m_memory(std::move(memory)),
      m_mutex(&static_cast<NamedMutexBlock*>(m_memory->Data())->mutex),
      m_name(name) {}

std::unique_ptr<NamedMutex> NamedMutex::Create(std::string_view name) {
    bool initialised = true;
    const std::string posixName = name.empty() ? std::string() : MapObjectName("mutex", name);
    // A block of another size is another build's whatever its bytes say;
    // builds older than the mark would write their lock over this one's.
    bool otherSize = false;
    SharedMemory::Layout layout;
    layout.otherSize = &otherSize;
    layout.hiddenFromUnmarkedBuilds = true;
    auto memory = SharedMemory::OpenLaidOut(
        posixName, sizeof(NamedMutexBlock),
        [&initialised](void* data) { initialised = Initialise(new (data) NamedMutexBlock); },
        layout);
    if (memory && !initialised) return nullptr;
    if (otherSize ||
        (memory && !LaidOutAsThisBuild(*static_cast<const NamedMutexBlock*>(memory->Data())))) {
        ShowRefusal("named mutex " + posixName +
                    " was made by a build of the SDK whose lock is laid out otherwise: not "
                    "used (end the processes of the other build first)");
        return nullptr;
    }
    if (!memory) return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(memory), name));
}

NamedMutex::~NamedMutex() {
    uint32_t depth = m_depth.load();
    if (depth == 0) return;
    const int owner = m_ownerThread.load();
    if (owner == gettid()) {
        // Closing an owned mutex releases it rather than leaving it held by a
        // handle that no longer exists.
        m_depth = 0;
        m_ownerThread = 0;
        while (depth-- > 0)
            m_mutex->Unlock();
    }
}

WaitResult NamedMutex::Lock(uint32_t timeoutMs) {
    const WaitResult result = m_mutex->Lock(timeoutMs);
    if (result == WaitResult::Timeout && m_mutex->GaveUpBehindAnotherProcess())
        CallDeadline::TellHeldByAnotherProcess("named mutex " + m_name);
    return Taken(result);
}

WaitResult NamedMutex::TryLock() {
    return Taken(m_mutex->TryLock());
}

WaitResult NamedMutex::Taken(WaitResult result) {
    if (result == WaitResult::Signaled || result == WaitResult::Abandoned) {
        const int self = gettid();
        if (result == WaitResult::Signaled && m_ownerThread.load() == self) {
            ++m_depth;
        } else {
            m_ownerThread = self;
            m_depth = 1;
        }
    }
    return result;
}

bool NamedMutex::Unlock() {
    const int self = gettid();
    if (m_ownerThread.load() != self || m_depth.load() == 0) {
        // Not taken through this object; the thread may still own it through
        // another one of the same name, and the system knows.
        return m_mutex->Unlock();
    }
    // The bookkeeping changes before the release, while no other thread can
    // take the mutex through this object.
    if (--m_depth == 0) m_ownerThread = 0;
    return m_mutex->Unlock();
}

bool NamedMutex::AlreadyExisted() const {
    return m_memory->AlreadyExisted();
}

}  // namespace velmora::platform
