// Several processes capture from one card: this process's capture beside
// another's that starts, stops, dies, stops reading or is stopped, as each of
// them sees it (its packets, its log's count of what it lost); processes
// that end or are stopped inside the card's locks; and the peer process that
// these tests, and the card's playback tests, start.
//
// The card runs its built-in stream on the manual clock unless a test says
// otherwise: the generator's packet n carries the tick n x 4000 in its PCR,
// so every captured packet can be checked against the one the card was sent,
// and nothing arrives but what a test steps the clock for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CardTestSupport.h"
#include "PlatformTestSupport.h"
#include "RecorderTestSupport.h"
#include "TsCardTestSupport.h"
#include "TsEngineTestSupport.h"
#include "card/BaseCard.h"
#include "card/LogFile.h"
#include "hw/Fpga.h"
#include "platform/CallDeadline.h"
#include "platform/IpcName.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "platform/ThreadLife.h"
#include "sim/SimCard.h"
#include "sim/SimDriver.h"
#include "ts/AsiPort.h"
#include "ts/TsDemultiplexer.h"
#include "ts/TsProgramEngine.h"

namespace velmora::tstest {
namespace {

// What the "count" peer leaves with: this, plus 10 for an answer of 1, plus
// 1 + the count when the call wrote one.
constexpr int kCountAnswerBase = 10;
// The "reader" peer: where it and the test share its progress, and where it
// leaves what it measured.
constexpr const char* kPeerProgress = "VELMORA_TEST_TS_PEER_PROGRESS";
constexpr const char* kPeerMeasured = "VELMORA_TEST_TS_PEER_MEASURED";
// Set when the card runs on by a packet after each of the reader's register
// reads on its own clock.
constexpr const char* kPeerCardRunsOn = "VELMORA_TEST_TS_PEER_CARD_RUNS_ON";
constexpr const char kPeerOutputText[] = "the peer's own output, written as it ends\n";
constexpr int kOtherUsersStatus = 16;

// Whether the peer's output file holds what it left for its end to write.
bool EndedWithItsOutput(const std::string& path) {
    const Bytes written = test::ReadWholeFile(path);
    return std::string(written.begin(), written.end()).find(kPeerOutputText) != std::string::npos;
}

// The field event the "events" peer registers.
constexpr const wchar_t* kPeerFieldEvent = L"TsPeerFieldEvent";
VELMORA_HANDLE g_peerField = nullptr;

// One field run on the card's manual clock sets this process's field event.
bool AFieldReaches(VELMORA_HANDLE field) {
    VelmoraOs_ResetEvent(field);
    return sim::StepFields(0, 1) &&
           VelmoraOs_WaitForSingleObject(field, test::kHangBoundMs) == VELMORA_WAIT_OBJECT_0;
}

// What the "reader" peer tells the test as it reads, in a file both map.
struct PeerProgress {
    // The generator's number of the packet after the last one the peer read
    // and placed; before its first, of the next arrival once its capture
    // was on (0 until then).
    std::atomic<uint64_t> next;
    // Set while it reads packets that no PCR has placed yet, after a gap.
    std::atomic<uint32_t> placing;
    // Counts its looks that found nothing to read.
    std::atomic<uint64_t> emptyLooks;
    // Set once it has read its last packet.
    std::atomic<uint32_t> done;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

class MappedProgress {
  public:
    // `create`: a new file, made by the test before it starts the peer.
    MappedProgress(const std::string& path, bool create) {
        const int file = open(path.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0600);
        if (file < 0) return;
        if (ftruncate(file, sizeof(PeerProgress)) == 0) {
            void* mapped =
                mmap(nullptr, sizeof(PeerProgress), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
            if (mapped != MAP_FAILED)
                m_progress =
                    create ? new (mapped) PeerProgress{} : static_cast<PeerProgress*>(mapped);
        }
        close(file);
    }
    ~MappedProgress() {
        if (m_progress) munmap(m_progress, sizeof(PeerProgress));
    }
    MappedProgress(const MappedProgress&) = delete;
    MappedProgress& operator=(const MappedProgress&) = delete;

    bool Valid() const { return m_progress != nullptr; }
    PeerProgress* operator->() const { return m_progress; }

  private:
    PeerProgress* m_progress = nullptr;
};

// The peer process: this test program started again with only this test and
// its settings in the environment. It opens card 0, captures and lets go as
// its mode says ("disable", "close", "hold": capture until killed, "step":
// die inside the card's step that captures, "reader": read across a stop and
// check the count of what it missed, "random": restart and close at random
// until the test's go, recording a program, "play": play 13,000 packets of
// PID 0x101 out, "player": play until the test's go, "output": play until
// told how to let the output go, "open": close at once, "end": start some
// work and end the process without a close, "lock": hold locks of the card
// and stop, "count": count the cards, "beside": open beside a stopped holder
// of locks and capture once it let go, "user": another user's process,
// "reach": end at once, without the card). Its log is its own.
void PeerSignalReady() {
    if (const char* ready = std::getenv(kPeerReady)) {
        FILE* file = std::fopen(ready, "w");
        if (file) std::fclose(file);
    }
}

// Capture through the program engine with the peer's program recorded.
void PeerStartRecording(const std::wstring& path) {
    ASSERT_EQ(Quorvel_Velmora_TsCaptureSetWorkMode(1, 0), 1u);
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    TS_PROGRAM_INFORMATION info;
    uint32_t state = 0;
    ASSERT_TRUE(WaitFor([&] {
        return Quorvel_Velmora_TsCaptureGetProgramInformation(&info, &state, 0) == 1 && state == 2;
    }));
    ASSERT_EQ(Quorvel_Velmora_TsCaptureRecorderEnable(2, path.c_str(), 0), 1u);
    ASSERT_EQ(TsCardTest::Capture(ts::kChunkBytes / 188).size(), ts::kChunkBytes / 188);
}

// Whether the test's go is there.
bool PeerToldToEnd() {
    return std::filesystem::exists(std::getenv(kPeerGo));
}

// Stops, restarts, changes work mode and closes at random until the test's
// go, recording a program whenever it captures.
void PeerRestartsAtRandom() {
    const std::wstring path = Wide(std::getenv(kPeerRecording));
    std::mt19937 random(static_cast<uint32_t>(std::strtoul(std::getenv(kPeerSeed), nullptr, 10)));
    ASSERT_NO_FATAL_FAILURE(PeerStartRecording(path));
    while (!PeerToldToEnd()) {
        const size_t packets = random() % (4 * ts::kChunkBytes / 188);
        ASSERT_EQ(TsCardTest::Capture(packets).size(), packets);
        switch (random() % 3) {
            case 0:
                ASSERT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
                break;
            case 1:
                ASSERT_EQ(Quorvel_Velmora_TsCaptureSetWorkMode(0, 0), 1u);
                break;
            default:
                ASSERT_EQ(Quorvel_Velmora_CloseCard(0), 1u);
                ASSERT_EQ(Quorvel_Velmora_OpenCard(0), 1u);
                break;
        }
        ASSERT_NO_FATAL_FAILURE(PeerStartRecording(path));
    }
}

uintmax_t FileSize(const std::string& path) {
    std::error_code absent;
    const uintmax_t size = std::filesystem::file_size(path, absent);
    return absent ? 0 : size;
}

// Starts the work and waits until it runs: "capture" in work mode 0,
// "record" a program into `file`, "file" the whole stream into `file` or
// "stamp" (capture only) in work mode 1, "play" or "video" capture, or
// "events", "waiter", "objects" or "mailbox", which register a field event
// (the last also opens the mailbox's block as its peers do), or close the
// card and "reopen" it, or create and close one named "event" (also
// "waiting", which makes another as it ends).
void PeerStartWork(const std::string& work, const std::string& file) {
    if (work == "reopen" || work == "event" || work == "waiting") {
        ASSERT_EQ(Quorvel_Velmora_CloseCard(0), 1u);
        if (work == "reopen") {
            ASSERT_EQ(Quorvel_Velmora_OpenCard(0), 1u);
        } else {
            ASSERT_EQ(VelmoraOs_CloseHandle(VelmoraOs_CreateEvent(0, 0, L"TsPeerObject")), 1);
        }
        return;
    }
    if (work == "events" || work == "waiter" || work == "objects" || work == "mailbox") {
        ASSERT_EQ(Quorvel_Velmora_InitialFieldEvent(kPeerFieldEvent, &g_peerField, 0), 1u);
        if (work == "mailbox") {
            ASSERT_NE(VelmoraOs_MapSharedMemory(
                          VelmoraOs_OpenSharedMemory(L"MAP_TQ5110_Read_0", 0x10000)),
                      nullptr);
        }
        return;
    }
    if (work == "play") {
        ASSERT_EQ(Quorvel_Velmora_TsPlaybackEnable(0), 1u);
        ASSERT_TRUE(
            TsCardTest::Play(GeneratorPackets(0, VELMORA_TS_PLAYBACK_START_PACKETS + 1000), 188));
        return;
    }
    if (work == "video") {
        ASSERT_EQ(Quorvel_Velmora_VideoCaptureStart(0), 1u);
        Bytes frame(720 * 576 * 4);
        uint64_t stamp = 0;
        ASSERT_TRUE(
            WaitFor([&] { return Quorvel_Velmora_ReadOneVideoFrame(&stamp, frame.data(), 0); }));
        return;
    }
    ASSERT_EQ(Quorvel_Velmora_TsCaptureSetWorkMode(work == "capture" ? 0 : 1, 0), 1u);
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    ASSERT_EQ(TsCardTest::Capture(500).size(), 500u);
    if (work == "record") {
        ASSERT_NE(TsCardTest::ProgramInformation(), nullptr);
        ASSERT_EQ(Quorvel_Velmora_TsCaptureRecorderEnable(1, Wide(file).c_str(), 0), 1u);
        RECORD_LENGTH length = {};
        ASSERT_TRUE(WaitFor([&] {
            TsCardTest::Capture(100);
            return Quorvel_Velmora_TsCaptureRecorderGetLength(1, 0, &length, 0) == 1 &&
                   length.dwFrames >= 2;
        }));
    } else if (work == "file") {
        ASSERT_EQ(Quorvel_Velmora_StartWriteTsFile(Wide(file).c_str(), 0), 1u);
        ASSERT_TRUE(WaitFor([&] {
            TsCardTest::Capture(100);
            return FileSize(file) > 0;
        }));
    }
}

// Plays the generator's stream until the test's go.
void PeerPlays() {
    ASSERT_EQ(Quorvel_Velmora_TsPlaybackSetBitRate(38000000, 0), 1u);
    ASSERT_EQ(Quorvel_Velmora_TsPlaybackEnable(0), 1u);
    for (uint64_t next = 0; !PeerToldToEnd(); next += 1000)
        ASSERT_TRUE(TsCardTest::Play(GeneratorPackets(next, 1000), 188));
    EXPECT_EQ(Quorvel_Velmora_TsPlaybackDisable(0), 1u);
}

// Takes the named mutexes `names` lists, separated by commas, until the
// result goes; none when one of them is not taken whole.
std::vector<std::unique_ptr<platform::NamedMutex>> LockNamed(const std::string& names) {
    std::vector<std::unique_ptr<platform::NamedMutex>> held;
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');) {
        held.push_back(platform::NamedMutex::Create(name));
        if (!held.back() || held.back()->Lock() != platform::WaitResult::Signaled) return {};
    }
    return held;
}

// Holds the locks `names` lists ("sim": the simulated card's own, "namespace":
// the named objects' lock, else named mutexes separated by commas), says so
// and stops itself there. Continued, it lets them go and ends.
// It stops in a process group of its own. The system hangs up the stopped
// processes of a group that the shell which started the test leaves behind,
// which would end this one and let its locks go. Its own group is never left
// behind while the test runs: its parent, the test, is in another group of
// the same session. It makes no session of its own: the system schedules each
// session as one group (autogroup), and a holder alone in a new one, beside a
// busy machine, waited over a minute for a processor.
void PeerHoldsLocks(const std::string& names) {
    const auto holdStopped = [] {
        setpgid(0, 0);
        PeerSignalReady();
        raise(SIGSTOP);
    };
    if (names == "sim") {
        const auto card = sim::SimDriver::Instance().HoldCard(0);
        ASSERT_NE(card, nullptr);
        card->WithState([&](sim::SimCardState&) { holdStopped(); });
        return;
    }
    if (names == "namespace") {
        // A block's set-up runs under the lock.
        platform::SharedMemory::Open("TsNamespaceHeld", 64, [&](void*) { holdStopped(); });
        FAIL() << "the namespace's lock was not had";
    }
    const auto held = LockNamed(names);
    ASSERT_FALSE(held.empty());
    holdStopped();
}

// On the card's own clock, the card runs on by a packet after each register
// read of this process, as it does during a transfer from a real card: an
// entry read at the card's oldest is written over while it is read, however
// fast the machine runs the reader.
void CardRunsOnAfterEachRead() {
    sim::RunAfterNextRegisterAccess(0, false, [] {
        const auto card = sim::SimDriver::Instance().HoldCard(0);
        if (!card) return;
        bool ownClock = true;
        const auto arrivals = [&] {
            uint64_t next = 0;
            card->WithState([&](sim::SimCardState& state) {
                next = state.asi.arrivals;
                ownClock = state.clockMode == sim::ClockMode::Realtime;
            });
            return next;
        };
        const uint64_t before = arrivals();
        while (ownClock && arrivals() == before) {
        }
        CardRunsOnAfterEachRead();
    });
}

// Captures and reads as an application does, with the card's clock left to
// the test, and tells its progress as it goes. Once told to go on after its
// stop, with the generator's number of the first packet that arrived after
// it, it reads until it has read 1,000 packets past those that arrived until
// it went on, then disables. Its log's last count must be what it missed in
// the stream it read, with what it lost before its first packet (whose number
// it knows up to the packets that arrived during its enable), and no more
// than what arrived between its last read and the end of its disable. It
// leaves what it missed of the packets that arrived across its stop, and the
// counts it compared.
void PeerReadsAcrossItsStop() {
    const MappedProgress progress(std::getenv(kPeerProgress), false);
    ASSERT_TRUE(progress.Valid());
    if (std::getenv(kPeerCardRunsOn)) CardRunsOnAfterEachRead();
    const size_t logged = cardtest::LogText().size();
    const uint64_t arrivingBefore = NextArrival();
    const uint64_t cardLostBefore = sim::AsiCaptureCounts(0)->overflows;
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    const uint64_t arrivingAfter = NextArrival();
    progress->next = arrivingAfter;
    SteppedCapture capture;
    const auto read = [&] {
        const uint64_t before = capture.Count();
        capture.TakeAcrossGaps();
        if (capture.Next()) progress->next = *capture.Next();
        progress->placing = capture.Count() > 0 && !capture.Next();
        if (capture.Count() == before) ++progress->emptyLooks;
    };
    ASSERT_TRUE(WaitFor([&] {
        read();
        return capture.Count() >= 1000;
    }));
    PeerSignalReady();
    const char* go = std::getenv(kPeerGo);
    uint64_t arrivedAfterStop = 0;
    ASSERT_TRUE(WaitFor([&] {
        read();
        std::ifstream told(go);
        return static_cast<bool>(told >> arrivedAfterStop);
    }));
    // Told once this process goes on: what arrived from the stop until now
    // and is missing was lost across the stop, in one gap or in several
    // (while another capture still let the card write).
    const uint64_t arrivingAfterGo = NextArrival();
    ASSERT_TRUE(WaitFor(
        [&] {
            read();
            return capture.Next() && *capture.Next() >= arrivingAfterGo + 1000;
        },
        "1,000 packets read past those that arrived across the stop"));
    const uint64_t missedAcrossStop = capture.MissingBetween(arrivedAfterStop, arrivingAfterGo);
    progress->done = 1;
    EXPECT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
    // What arrived after the last packet read, by the end of the disable: a
    // reader behind its backlog may lose it before its last read.
    const uint64_t arrivedAfterLastRead = NextArrival() - *capture.Next();
    EXPECT_EQ(Quorvel_Velmora_CloseCard(0), 1u);
    const uint64_t counted = LoggedDrops(logged);
    const uint64_t missed = capture.Missing();
    const uint64_t first = capture.First().value_or(0);
    const uint64_t lostFirstLeast = first > arrivingAfter ? first - arrivingAfter : 0;
    const uint64_t lostFirstMost = first > arrivingBefore ? first - arrivingBefore : 0;
    // What the card dropped meanwhile tells a short count's cause: the
    // card's drops miscounted, or a loss the card never saw.
    EXPECT_GE(counted, missed + lostFirstLeast)
        << "missed " << missed << ", " << lostFirstLeast << " to " << lostFirstMost
        << " before the first packet, in " << capture.Gaps().size() << " gaps; the card dropped "
        << sim::AsiCaptureCounts(0)->overflows - cardLostBefore << " from the enable to the close";
    EXPECT_LE(counted, missed + lostFirstMost + arrivedAfterLastRead)
        << "missed " << missed << ", " << lostFirstLeast << " to " << lostFirstMost
        << " before the first packet, " << arrivedAfterLastRead << " arrived after the last read";
    FILE* measured = std::fopen(std::getenv(kPeerMeasured), "w");
    ASSERT_NE(measured, nullptr);
    std::fprintf(
        measured, "%llu logged %llu missed %llu first %llu arrivals %llu-%llu after %llu\n",
        static_cast<unsigned long long>(missedAcrossStop), static_cast<unsigned long long>(counted),
        static_cast<unsigned long long>(missed), static_cast<unsigned long long>(first),
        static_cast<unsigned long long>(arrivingBefore),
        static_cast<unsigned long long>(arrivingAfter),
        static_cast<unsigned long long>(arrivedAfterLastRead));
    std::fclose(measured);
}

// Stops `peer` where it holds none of the card's locks that a capture takes
// (the simulated card's, the registers', a DMA channel's): stopped inside
// one, it would hold up every process of the card.
bool StopOutsideTheCard(platform::test::Child& peer) {
    const auto free = [](const std::string& name) {
        auto mutex = platform::NamedMutex::Create(name);
        const platform::WaitResult result = mutex ? mutex->TryLock() : platform::WaitResult::Failed;
        if (result != platform::WaitResult::Signaled && result != platform::WaitResult::Abandoned)
            return false;
        mutex->Unlock();
        return true;
    };
    for (int tries = 0; tries < 10000; ++tries) {
        if (!peer.Stop()) return false;
        if (sim::CardLockFree(0) && free(std::string(cardtest::kCardName) + "FpgaMutex_0") &&
            free(DmaChannelMutex(0)) && free(DmaChannelMutex(1))) {
            return true;
        }
        peer.Continue();
    }
    return false;
}

// Opens once the test's go is there and says so, then captures once the
// locks `names` lists are free.
void PeerOpensBesideAHolder(const std::string& names) {
    const char* go = std::getenv(kPeerGo);
    ASSERT_TRUE(WaitFor([go] { return std::filesystem::exists(go); }));
    ASSERT_EQ(Quorvel_Velmora_OpenCard(0), 1u);
    PeerSignalReady();
    ASSERT_FALSE(LockNamed(names).empty());
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    EXPECT_EQ(TsCardTest::Capture(500).size(), 500u);
    EXPECT_EQ(Quorvel_Velmora_CloseCard(0), 1u);
}

// The deadline of the calls that meet a stopped holder of a lock: long enough
// that an ordinary holder of the namespace lock, which the machine's load may
// deschedule for a while, never makes them give up; short beside the bound of
// a hang, so that a call that gives up on a stopped holder is told apart from
// one that hangs on it.
constexpr auto kStoppedHolderDeadline = std::chrono::seconds(5);
// What a process's end may take of its own beside the deadlines it gives up
// at, in deadlines: a busy machine runs the end of a sanitized process (its
// leak check among it) for seconds.
constexpr uint32_t kEndsOwnDeadlines = 2;

// Reads what it captures, if anything, until the test's go. The calls from
// then on, and the close at the process's end, give up a lock held elsewhere
// by kStoppedHolderDeadline, so that a stopped holder costs them little.
void PeerAwaitsGo() {
    platform::CallDeadline::SetLength(kStoppedHolderDeadline);
    const char* go = std::getenv(kPeerGo);
    // The test says when, however long a busy machine makes it take, and
    // however long it keeps this process from reading (starved inside a lock
    // that holds up every capture): only its end ends the wait otherwise.
    const pid_t test = getppid();
    while (!std::filesystem::exists(go)) {
        ASSERT_EQ(getppid(), test) << "the test ended before its go";
        TsCardTest::DropCaptured();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Has a thread make a named event and returns once it waits for the named
// objects' lock, which a stopped process holds: the thread then sleeps
// between its looks at the lock. Its call, and the process's end, may wait
// a deadline longer than the test's bound for the end, so that an end that
// waits for the thread misses that bound by a whole deadline.
void PeerWaitsForTheObjectsLock() {
    platform::CallDeadline::SetLength((kEndsOwnDeadlines + 2) * kStoppedHolderDeadline);
    static std::atomic<pid_t> s_maker{0};
    std::thread([] {
        s_maker = gettid();
        VelmoraOs_CreateEvent(0, 0, L"TsPeerWaiting");
        for (;;)
            pause();
    }).detach();
    ASSERT_TRUE(WaitFor([] {
        long call = -1;
        std::ifstream("/proc/self/task/" + std::to_string(s_maker.load()) + "/syscall") >> call;
        return s_maker != 0 && (call == SYS_clock_nanosleep || call == SYS_nanosleep);
    }));
}

// Plays the generator's stream at its rate, keeping the card's window full,
// until told on its pipe how to let the output go: "d" by a disable, "c" by
// a close, "e" by exit with the card open, "k" by being killed inside the
// card's next step that plays a packet. It tells on its ready pipe once its
// stream is on the card and once it let go.
void PeerHoldsTheOutput() {
    const int ready = std::atoi(std::getenv(kPeerReady));
    const int told = std::atoi(std::getenv(kPeerTold));
    const uint32_t rate = static_cast<uint32_t>(std::strtoul(std::getenv(kPeerRate), nullptr, 10));
    ASSERT_EQ(Quorvel_Velmora_TsPlaybackSetBitRate(rate, 0), 1u);
    ASSERT_EQ(Quorvel_Velmora_TsPlaybackEnable(0), 1u);
    // Enough for the engine to move the stream to the card.
    uint64_t next = VELMORA_TS_PLAYBACK_START_PACKETS + 1000;
    ASSERT_TRUE(TsCardTest::Play(GeneratorPackets(0, next), 188));
    ASSERT_EQ(write(ready, "r", 1), 1);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kHangBoundMs);
    char ending = 0;
    pollfd entry{told, POLLIN, 0};
    const auto playWhile = [&](const auto& more) {
        while (more() && std::chrono::steady_clock::now() < end) {
            ASSERT_TRUE(TsCardTest::Play(GeneratorPackets(next, 1000), 188));
            next += 1000;
        }
    };
    playWhile([&] { return poll(&entry, 1, 0) == 0; });
    ASSERT_EQ(read(told, &ending, 1), 1);
    if (ending == 'k') {
        ASSERT_TRUE(sim::RunInsideNextAsiStep(0, true, [] { raise(SIGKILL); }));
        playWhile([] { return true; });
    }
    if (ending == 'e') std::exit(0);
    EXPECT_EQ(ending == 'd' ? Quorvel_Velmora_TsPlaybackDisable(0) : Quorvel_Velmora_CloseCard(0),
              1u);
    ASSERT_EQ(write(ready, "g", 1), 1);
    for (;;)
        pause();
}

// Calls on the card ("stamp") or on its field event's handles ("events", or
// waits on it: "waiter") until an alarm's handler ends the process with
// `status` on this thread, which is inside a call nearly all the time.
[[noreturn]] void PeerEndsInsideACall(const std::string& work, const std::string& status) {
    static int s_status = 0;
    s_status = std::atoi(status.c_str());
    std::signal(SIGALRM, [](int) { std::exit(s_status); });
    ualarm(200000, 0);
    for (uint64_t stamp = 0;;) {
        if (work == "stamp") {
            Quorvel_Velmora_GetCardTimeStamp(&stamp, 0);
            continue;
        }
        if (work == "waiter") {
            VelmoraOs_WaitForSingleObject(g_peerField, VELMORA_INFINITE);
            continue;
        }
        // A closed handle: each call is little more than its look-up in the
        // handle table, so the alarm mostly comes while the table is locked.
        static const VELMORA_HANDLE closed = [] {
            const VELMORA_HANDLE event = VelmoraOs_OpenEvent(kPeerFieldEvent);
            VelmoraOs_CloseHandle(event);
            return event;
        }();
        VelmoraOs_ResetEvent(closed);
        VelmoraOs_SetEvent(closed);
        VelmoraOs_WaitForSingleObject(closed, 0);
        VelmoraOs_CloseHandle(closed);
    }
}

// A thread makes and closes a named event over and over. The process's end,
// once it has closed the card (which takes their lock often), goes on when
// the thread is back to it, so that it ends the thread nearly always inside
// a call.
void PeerMakesObjects() {
    static std::atomic<uint64_t> s_made{0};
    // The thread runs until the process ends; its object stays reachable
    // through a pointer the optimizer keeps, so that the leak check at the
    // end does not take it for lost.
    static std::thread* volatile s_maker = nullptr;
    s_maker = new std::thread([] {
        for (;; ++s_made)
            VelmoraOs_CloseHandle(VelmoraOs_CreateEvent(0, 0, L"TsPeerObject"));
    });
    static_cast<void>(s_maker);
    std::atexit([] {
        const uint64_t made = s_made;
        WaitFor([made] { return s_made > made + 2; });
    });
}

// Another user's process on the same namespace: it counts the cards, as a
// program does before it opens one, holds a named event until told on its
// pipe, then ends with its own status and output.
[[noreturn]] void PeerOfAnotherUser() {
    const int ready = std::atoi(std::getenv(kPeerReady));
    const int told = std::atoi(std::getenv(kPeerTold));
    uint32_t count = 0;
    Quorvel_Velmora_GetTotalCardNumber(&count);
    VELMORA_HANDLE event = nullptr;
    // Refused while a process of the other user holds the namespace's lock.
    WaitFor([&event] { return (event = VelmoraOs_CreateEvent(0, 0, L"TsOtherUsers")) != nullptr; });
    char byte = 0;
    if (!event || write(ready, "r", 1) != 1 || read(told, &byte, 1) != 1) std::_Exit(1);
    std::fputs(kPeerOutputText, stdout);
    std::exit(kOtherUsersStatus);
}

TEST(TsCardPeerProcess, CapturesAndLetsGo) {
    const char* mode = std::getenv(kPeerMode);
    if (!mode) GTEST_SKIP() << "runs as the peer process of the two-process capture tests";
    // A log of its own, beside the test's (which shares its folder): two
    // processes that open the card in one second would share a file, and
    // each would read the other's counts as its own. A pid tells processes
    // apart within their pid namespace only: its number goes with it.
    if (const char* folder = std::getenv("VELMORA_SIM_STATE_DIR")) {
        struct stat pids = {};
        stat("/proc/self/ns/pid", &pids);
        card::g_LogFile.SetLogBaseDirectory(std::string(folder) + "/peer-" +
                                            std::to_string(pids.st_ino) + "-" +
                                            std::to_string(getpid()));
    }
    if (std::string(mode) == "reach") return;
    if (std::string(mode) == "lock") return PeerHoldsLocks(std::getenv(kPeerLocks));
    if (std::string(mode) == "user") PeerOfAnotherUser();
    if (std::string(mode) == "beside") return PeerOpensBesideAHolder(std::getenv(kPeerLocks));
    if (std::string(mode) == "count") {
        ASSERT_NO_FATAL_FAILURE(PeerAwaitsGo());
        constexpr uint32_t kUnwritten = 99;
        uint32_t count = kUnwritten;
        const int answer = static_cast<int>(Quorvel_Velmora_GetTotalCardNumber(&count));
        std::_Exit(kCountAnswerBase + 10 * answer +
                   (count == kUnwritten ? 0 : 1 + static_cast<int>(count)));
    }
    const char* work = std::getenv(kPeerWork);
    if (work && std::string(work) == "objects") PeerMakesObjects();
    ASSERT_EQ(Quorvel_Velmora_OpenCard(0), 1u);
    if (std::string(mode) == "open") {
        EXPECT_EQ(Quorvel_Velmora_CloseCard(0), 1u);
        return;
    }
    if (std::string(mode) == "play") {
        EXPECT_TRUE(PlayOut(0x101));
        EXPECT_EQ(Quorvel_Velmora_CloseCard(0), 1u);
        return;
    }
    if (std::string(mode) == "output") {
        PeerHoldsTheOutput();
        return;
    }
    if (std::string(mode) == "reader") return PeerReadsAcrossItsStop();
    if (std::string(mode) == "end") {
        ASSERT_NO_FATAL_FAILURE(PeerStartWork(std::getenv(kPeerWork), std::getenv(kPeerRecording)));
        PeerSignalReady();
        if (std::getenv(kPeerGo)) {
            ASSERT_NO_FATAL_FAILURE(PeerAwaitsGo());
        }
        // "return": from the test, and so from main; "disable": its capture
        // disabled first, which it tells by taking the go away.
        const std::string ending = std::getenv(kPeerEnding);
        if (ending == "disable") {
            ASSERT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
            std::remove(std::getenv(kPeerGo));
            std::exit(0);
        }
        const std::string work = std::getenv(kPeerWork);
        if (work == "waiting") {
            ASSERT_NO_FATAL_FAILURE(PeerWaitsForTheObjectsLock());
        }
        if (std::getenv(kPeerOutput)) std::fputs(kPeerOutputText, stdout);
        if (work == "stamp" || work == "events" || work == "waiter")
            PeerEndsInsideACall(work, ending);
        if (ending != "return") std::exit(std::atoi(ending.c_str()));
        return;
    }
    if (std::string(mode) == "random" || std::string(mode) == "player") {
        if (std::string(mode) == "random") {
            PeerRestartsAtRandom();
        } else {
            PeerPlays();
        }
        EXPECT_EQ(Quorvel_Velmora_CloseCard(0), 1u);
        return;
    }
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    ASSERT_EQ(TsCardTest::Capture(500).size(), 500u);
    PeerSignalReady();
    if (std::string(mode) == "disable") {
        EXPECT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
    } else if (std::string(mode) == "hold") {
        for (;;)
            pause();
    } else if (std::string(mode) == "step") {
        // Dies half-way through the card's step that captures a field's packets.
        ASSERT_TRUE(sim::RunInsideNextAsiStep(0, false, [] { raise(SIGKILL); }));
        sim::StepFields(0, 1);
    }
    EXPECT_EQ(Quorvel_Velmora_CloseCard(0), 1u);
}

// Starts the peer process in `mode` with `settings` in its environment; with
// `output`, its standard output goes to that file, as a shell's redirection
// sends it, and with `user` it runs as that user.
// Whether `user` can start this test program, which it cannot from a folder
// only its owner may enter.
bool RunsAs(const passwd* user) {
    return StartPeer("reach", {}, {}, user)->Wait() == 0;
}

// This process's capture beside the others', on the card's manual clock.
class TsCaptureProcessTest : public SteppedCardTest {
  protected:
    // Starts this process's capture and reads all that arrived since: none
    // waits for it.
    static void StartCaughtUp(SteppedCapture& capture) {
        ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
        capture.Restart();
        ASSERT_TRUE(capture.TakeMore(1000));
        ASSERT_TRUE(capture.TakeAll());
    }
    // On the card's own clock, at `rate`: starts this process's capture,
    // then another process's (StartAReaderBeside).
    void StartBesideAReader(uint32_t rate, SteppedCapture& capture, const std::string& go,
                            const std::string& ending,
                            std::unique_ptr<platform::test::Child>* pOther) {
        ASSERT_TRUE(sim::SetAsiInputRate(0, rate));
        ASSERT_TRUE(sim::SetClockMode(0, sim::ClockMode::Realtime));
        ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
        capture.Restart();
        ASSERT_NO_FATAL_FAILURE(StartAReaderBeside(capture, go, ending, pOther));
    }
    // Starts another process's capture, which reads until the test's `go`,
    // reading this one on until that one captures.
    void StartAReaderBeside(SteppedCapture& capture, const std::string& go,
                            const std::string& ending,
                            std::unique_ptr<platform::test::Child>* pOther) {
        const std::string ready = TempPath("peer_ready");
        std::remove(ready.c_str());
        *pOther = StartPeer("end", {{kPeerWork, "capture"},
                                    {kPeerRecording, ""},
                                    {kPeerReady, ready},
                                    {kPeerGo, go},
                                    {kPeerEnding, ending}});
        ASSERT_TRUE(WaitFor([&] {
            capture.TakeAcrossGaps();
            return std::filesystem::exists(ready) || !(*pOther)->Running();
        }));
        ASSERT_TRUE(std::filesystem::exists(ready)) << "the other ended before it captured";
    }
};
// The card on its own clock, and processes that end or stop beside it.
class TsCardProcessTest : public TsCardTest {};

// Never steps the clock: what a capture takes is there already.
bool NeverStep() {
    return false;
}

// Writes `text` to `path` whole: another process that reads it finds it
// missing or complete.
void WriteWhole(const std::string& path, const std::string& text) {
    const std::string part = path + ".part";
    std::ofstream(part) << text;
    std::filesystem::rename(part, path);
}

// Another process's capture on the same card starts, then stops, closes or
// dies (killed, or inside the card's step that captures), or the other only
// opens and closes the card: this process's capture goes on whole
// throughout, every field still reaches its field event, and the input stays
// on; once this capture stops too, the input goes off, whatever the dead
// held.
TEST_F(TsCaptureProcessTest, AnotherCaptureThatEndsLeavesThisOneWholeAndTheInputOn) {
    SteppedCapture capture;
    VELMORA_HANDLE field = nullptr;
    ASSERT_EQ(Quorvel_Velmora_InitialFieldEvent(L"TsRestartField", &field, 0), 1u);
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    capture.Restart();
    ASSERT_TRUE(capture.TakeMore(1000));
    const std::string ready = TempPath("peer_ready");
    for (const std::string mode : {"disable", "close", "hold", "step", "open"}) {
        SCOPED_TRACE(mode);
        std::remove(ready.c_str());
        auto peer = StartPeer(mode, {{kPeerReady, ready}});
        if (mode == "open") {
            // No card time passes meanwhile: its close comes while this
            // process's field thread waits for the next field.
            EXPECT_EQ(peer->Wait(), 0);
        } else {
            ASSERT_TRUE(WaitFor([&] {
                capture.Turn();
                return std::filesystem::exists(ready) || !peer->Running();
            }));
            ASSERT_TRUE(std::filesystem::exists(ready)) << "the peer ended before it captured";
            if (mode == "hold") {
                peer->Kill();
            } else {
                ASSERT_TRUE(WaitFor([&] {
                    capture.Turn();
                    return !peer->Running();
                }));
                EXPECT_EQ(peer->Wait(), mode == "step" ? -1 : 0);
            }
        }
        EXPECT_TRUE(InputEnabled());
        EXPECT_TRUE(AFieldReaches(field));
        ASSERT_TRUE(capture.TakeMore(3000));
        EXPECT_TRUE(capture.Whole());
    }
    EXPECT_EQ(Quorvel_Velmora_CloseFieldEvent(field, 0), 1u);
    ASSERT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
    EXPECT_FALSE(InputEnabled());
}

// Another process opens between this reader's pointer write and its commit,
// while the card writes a few dozen units before its window's end: a window
// start committed there would make the card count itself full. The card is
// brought there a packet a field, each once the reader has taken what it
// takes, so that no read passes over the spot.
TEST_F(TsCaptureProcessTest, AnOpenBetweenThisReadersPointerAndItsCommitCostsNothing) {
    SteppedCapture capture;
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    capture.Restart();
    ASSERT_TRUE(capture.TakeMore(1000));
    const uint64_t overflows = sim::AsiCaptureCounts(0)->overflows;
    ASSERT_TRUE(WaitFor([&] {
        capture.Turn();
        return UnitsToEnd(kRegWrite) <= 250;
    }));
    std::atomic<int> stage{0};
    std::function<void()> onCommit = [&] {
        if (!(sim::PeekRegister(0, kBlockC).value() & kInputCommit)) {
            sim::RunAfterNextRegisterWrite(0, kBlockC, onCommit);
            return;
        }
        sim::SetAsiInputRate(0, sim::SimAsiEngine::kDefaultInputRate);
        sim::StepFields(0, 1);
        stage = 2;
    };
    std::function<void()> onPointer = [&] {
        const uint32_t left = UnitsToEnd(kRegRead);
        if (left < 40 || left > 120) {
            sim::RunAfterNextRegisterWrite(0, kRegRead, onPointer);
            return;
        }
        stage = 1;
        EXPECT_EQ(StartPeer("open", {})->Wait(), 0);
        sim::RunAfterNextRegisterWrite(0, kBlockC, onCommit);
    };
    ASSERT_TRUE(sim::SetAsiInputRate(0, 188 * 8 * 50));
    ASSERT_TRUE(sim::RunAfterNextRegisterWrite(0, kRegRead, onPointer));
    ASSERT_TRUE(WaitFor([&] {
        if (stage == 0 && UnitsToEnd(kRegRead) - UnitsToEnd(kRegWrite) < 32) sim::StepFields(0, 1);
        return stage == 2;
    }));
    ASSERT_TRUE(capture.TakeMore(3000));
    EXPECT_TRUE(capture.Whole());
    EXPECT_EQ(sim::AsiCaptureCounts(0)->overflows, overflows);
}

// This process's read pointer as its reader writes it to the card, and the
// entries it has moved past since the look began: a hook on the register
// sees each write of this process (made under the input's DMA channel, so no
// other process's write comes between it and the hook's look).
class OwnReadPointer {
  public:
    OwnReadPointer() : m_state(std::make_shared<State>()) {
        m_state->pointer = sim::PeekRegister(0, kRegRead).value();
        std::lock_guard<std::mutex> lock(m_state->arming);
        Arm(m_state);
    }
    ~OwnReadPointer() {
        // A hook running now arms no other once this holds.
        std::lock_guard<std::mutex> lock(m_state->arming);
        m_state->on = false;
        sim::RunAfterNextRegisterWrite(0, kRegRead, nullptr);
    }
    OwnReadPointer(const OwnReadPointer&) = delete;
    OwnReadPointer& operator=(const OwnReadPointer&) = delete;

    uint32_t Pointer() const { return m_state->pointer; }
    // The entries the card holds behind this process's pointer.
    uint64_t Holds() const {
        return (UnitsToWindowEnd(m_state->pointer) + kWindow - UnitsToEnd(kRegWrite)) % kWindow;
    }
    uint64_t Moved() const { return m_state->moved; }

  private:
    struct State {
        std::mutex arming;
        bool on = true;
        std::atomic<uint32_t> pointer{0};
        std::atomic<uint64_t> moved{0};
    };
    // Under `arming`.
    static void Arm(const std::shared_ptr<State>& state) {
        sim::RunAfterNextRegisterWrite(0, kRegRead, [state] {
            const uint32_t pointer = sim::PeekRegister(0, kRegRead).value();
            state->moved +=
                (UnitsToWindowEnd(state->pointer) + kWindow - UnitsToWindowEnd(pointer)) % kWindow;
            state->pointer = pointer;
            std::lock_guard<std::mutex> lock(state->arming);
            if (state->on) Arm(state);
        });
    }
    std::shared_ptr<State> m_state;
};

// This capture stops reading for longer than the card's window while another
// process's capture reads on: what its two rings took comes whole, then,
// after a gap, what the card kept for it, and its log counts the gap. Card
// time moves on only while the capture that is to take what comes keeps up:
// this one until its rings are full, then the other, which starts only then:
// a reader behind the card's pointer writes none, so this capture's progress
// is seen on the card's register only while it reads alone.
TEST_F(TsCaptureProcessTest, ACaptureThatStopsReadingBesideAReaderKeepsItsRingsAndCountsTheRest) {
    const size_t logged = cardtest::LogText().size();
    SteppedCapture capture;
    ASSERT_NO_FATAL_FAILURE(StartCaughtUp(capture));
    const uint64_t pausedAt = Received();
    {
        const OwnReadPointer own;
        ASSERT_TRUE(WaitFor(
            [&] {
                if (own.Holds() < 32) sim::StepFields(0, 1);
                return own.Moved() >= kRingsHold;
            },
            "this capture's rings full"));
    }
    const std::string ready = TempPath("peer_ready");
    const std::string go = TempPath("peer_go");
    auto reader = StartPeer("end", {{kPeerWork, "capture"},
                                    {kPeerRecording, ""},
                                    {kPeerReady, ready},
                                    {kPeerGo, go},
                                    {kPeerEnding, "0"}});
    // The other's start lets go of what the card holds, and its pointer is
    // the card's from then on.
    ASSERT_TRUE(WaitFor(
        [&] {
            if (!reader->Running()) return true;
            if (CardHolds() < 32) sim::StepFields(0, 1);
            return std::filesystem::exists(ready) &&
                   Received() > pausedAt + kRingsHold + 2 * kWindow;
        },
        "more than the rings and the window arrived"));
    ASSERT_TRUE(std::filesystem::exists(ready)) << "the peer ended before it captured";
    ASSERT_TRUE(capture.TakeMore(kRingsHold, NeverStep));
    EXPECT_TRUE(capture.Whole());
    const uint64_t next = capture.Next().value_or(0);
    capture.Restart();
    ASSERT_TRUE(capture.TakeMore(1000));
    EXPECT_TRUE(capture.Whole());
    const uint64_t lost = capture.Next().value_or(0) - capture.Count() - next;
    EXPECT_GT(lost, 0u);
    WriteWhole(go, "go");
    EXPECT_EQ(reader->Wait(), 0);
    // Nothing arrived since this capture's last read.
    ASSERT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
    EXPECT_EQ(LoggedDrops(logged), lost);
}

// A reader in another process is stopped, where it holds none of the card's
// locks, while more than three windows arrive (and, unless this process's
// capture reads on, the card drops more than one), alone on the card or
// beside this process's capture; once it goes on, it reads on, having missed
// more than a window of what arrived across its stop, and its log counts what
// it missed (the peer checks its count). Card time moves on (on the manual
// clock) only while the reader keeps up, but while it is stopped, and no more
// once it has read its last packet. Beside it this capture misses nothing
// while it reads (on the manual clock). With `ringAtItsEnd`, the reader has
// read, before its stop, as many packets as leave the write pointer of its
// ring of card entries on the ring's last entry, and the card runs on its own
// clock at its top rate from the stop on while this capture reads on: the
// reader goes on a window behind, at the card's oldest entry, which the card
// writes over next, with one entry left before its ring's end, and reads on
// there while the card writes over that entry again and again (the card runs
// on by a packet after each of the reader's register reads). A card that
// dropped packets first (this capture kept from reading for longer than the
// window lasts) wrote over nothing, and the case is skipped, saying so.
class TsStoppedReaderTest : public TsCaptureProcessTest {
  protected:
    // 199 fields of 521 packets: four laps of the ring less one entry.
    static constexpr uint64_t kPacketsAField = 521;
    static constexpr uint64_t kReadBeforeStop = 199 * kPacketsAField;
    static_assert(kReadBeforeStop % kWindow == kWindow - 1);

    void StopAReader(bool beside, bool realTime, bool thisReads, bool ringAtItsEnd = false) {
        SteppedCapture capture;
        if (beside) {
            ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
            capture.Restart();
            ASSERT_TRUE(capture.TakeMore(1000));
        }
        if (realTime) {
            ASSERT_TRUE(sim::SetAsiInputRate(0, 20000000));
            ASSERT_TRUE(sim::SetClockMode(0, sim::ClockMode::Realtime));
        }
        // A packet a field is 188 bytes in 20 ms.
        if (ringAtItsEnd) {
            ASSERT_TRUE(
                sim::SetAsiInputRate(0, static_cast<uint32_t>(kPacketsAField * 188 * 8 * 50)));
        }
        const std::string ready = TempPath("peer_ready");
        const std::string go = TempPath("peer_go");
        const std::string measured = TempPath("peer_measured");
        const std::string progressFile = TempPath("peer_progress");
        const MappedProgress progress(progressFile, true);
        ASSERT_TRUE(progress.Valid());
        enum class Phase { kBefore, kStopped, kAfter } phase = Phase::kBefore;
        // The reader keeps up when what it read reaches close to what
        // arrives; across its stop's gap, when it has found nothing to read
        // since the last step.
        uint64_t emptyLooksAtStep = 0;
        const auto mayStep = [&] {
            bool step = phase == Phase::kStopped;
            if (!step && !progress->done) {
                const bool close =
                    progress->placing || NextArrival() < progress->next + kReaderSlack;
                step = (close ||
                        (phase == Phase::kAfter && progress->emptyLooks != emptyLooksAtStep)) &&
                       (beside || CardHolds() < 32);
            }
            if (step) emptyLooksAtStep = progress->emptyLooks;
            return step;
        };
        const auto moveOn = [&] {
            if (beside && (thisReads || phase == Phase::kBefore)) {
                capture.Turn(UINT64_MAX, mayStep);
            } else if (!realTime && mayStep()) {
                sim::StepFields(0, 1);
            }
        };
        std::vector<std::pair<const char*, std::string>> settings = {{kPeerReady, ready},
                                                                     {kPeerGo, go},
                                                                     {kPeerMeasured, measured},
                                                                     {kPeerProgress, progressFile}};
        if (ringAtItsEnd) settings.emplace_back(kPeerCardRunsOn, "1");
        auto reader = StartPeer("reader", settings);
        if (ringAtItsEnd) {
            // Nothing arrives before the first step: the reader's first
            // packet is the next arrival at its enable.
            ASSERT_TRUE(WaitFor([&] { return progress->next != 0 || !reader->Running(); }));
            const uint64_t last = progress->next + kReadBeforeStop;
            ASSERT_TRUE(WaitFor([&] {
                capture.Turn(UINT64_MAX, [&] { return NextArrival() < last && mayStep(); });
                return (progress->next == last && std::filesystem::exists(ready)) ||
                       !reader->Running();
            }));
        } else {
            ASSERT_TRUE(WaitFor([&] {
                moveOn();
                return std::filesystem::exists(ready) || !reader->Running();
            }));
        }
        ASSERT_TRUE(std::filesystem::exists(ready)) << "the reader ended before it read";
        ASSERT_TRUE(StopOutsideTheCard(*reader));
        if (ringAtItsEnd) {
            ASSERT_TRUE(sim::SetAsiInputRate(0, 216000000));
            ASSERT_TRUE(sim::SetClockMode(0, sim::ClockMode::Realtime));
        }
        phase = Phase::kStopped;
        const uint64_t arrivingAfterStop = NextArrival();
        const uint64_t stoppedAt = Received();
        // Unless this capture reads on, until the card has dropped more than
        // a window too: beside a capture that stopped reading the card goes on
        // writing as long as that capture's library fills its rings and
        // commits, which a busy machine runs late.
        const uint64_t droppedAtStop = sim::AsiCaptureCounts(0)->overflows;
        const bool cardFills = !(beside && thisReads);
        ASSERT_TRUE(WaitFor([&] {
            moveOn();
            return Received() > stoppedAt + 3 * kWindow &&
                   (!cardFills || sim::AsiCaptureCounts(0)->overflows > droppedAtStop + kWindow);
        }));
        phase = Phase::kAfter;
        const uint64_t readToStop = progress->next;
        const auto atGo = sim::AsiCaptureCounts(0);
        ASSERT_TRUE(reader->Continue());
        WriteWhole(go, std::to_string(arrivingAfterStop));
        bool judged = true;
        if (ringAtItsEnd) {
            ASSERT_TRUE(WaitFor([&] {
                moveOn();
                const auto now = sim::AsiCaptureCounts(0);
                return progress->next > readToStop || now->overflows != atGo->overflows ||
                       now->captured > atGo->captured + kReadOnWindows * kWindow;
            }));
            judged = sim::AsiCaptureCounts(0)->overflows == atGo->overflows;
            ASSERT_TRUE(progress->next > readToStop || !judged)
                << "the reader read nothing while the card wrote " << kReadOnWindows
                << " windows over what it reads next";
        }
        ASSERT_TRUE(WaitFor([&] {
            moveOn();
            return !reader->Running();
        }));
        EXPECT_EQ(reader->Wait(), 0);
        const Bytes text = test::ReadWholeFile(measured);
        const std::string told(text.begin(), text.end());
        EXPECT_GT(std::strtoull(told.c_str(), nullptr, 10), kWindow)
            << "missed across the stop, logged, missed, first packet, arrivals at the "
               "enable, after the last read: "
            << told;
        // On the manual clock card time waits for this capture, which
        // misses nothing; on the card's own clock a capture starved for
        // longer than the card's window takes would.
        if (beside && !realTime && !ringAtItsEnd) {
            EXPECT_TRUE(capture.Whole());
        }
        if (!judged) {
            GTEST_SKIP() << "the card dropped packets before the reader read on: this capture "
                            "was kept from reading for longer than the window lasts, and the "
                            "card wrote over nothing the reader read";
        }
    }

    // How far behind what arrives a reader that keeps up may be: a few
    // fields, and a block.
    static constexpr uint64_t kReaderSlack = 1000;
    // How many windows the card writes, over the entries a reader a window
    // behind reads next, before that reader has read on: one that runs reads
    // on at its first transfer.
    static constexpr uint64_t kReadOnWindows = 8;
};

TEST_F(TsStoppedReaderTest, Alone) {
    StopAReader(false, false, false);
}

TEST_F(TsStoppedReaderTest, BesideThisCapture) {
    StopAReader(true, false, true);
}

// On the card's own clock at a broadcast rate packets arrive while the
// reader starts and while it looks (a rate at which the simulated card's
// lock is free often enough under the thread sanitizer on a busy machine for
// the reader to be stopped outside it).
TEST_F(TsStoppedReaderTest, AloneOnTheCardsClock) {
    StopAReader(false, true, false);
}

// This capture stops reading while the reader is stopped: the card, full
// behind this capture's pointer, takes up the reader's once it has let go of
// all it held (at once, not after the library's two seconds of quiet: see
// ACaptureThatLetGoOfAllItHeldTakesTheCardsPointerAtOnce, which the stop here
// outlasts).
TEST_F(TsStoppedReaderTest, BesideThisCaptureWhichStopsReadingOnTheCardsClock) {
    StopAReader(true, true, false);
}

TEST_F(TsStoppedReaderTest, BesideThisCaptureWithItsEntryRingAtItsEnd) {
    StopAReader(true, false, true, true);
}

// This capture stopped reading while another process's reader read on and
// committed last; that reader is stopped, and more than the window arrives:
// the card fills behind the stopped reader's pointer. This capture keeps what
// the card has not written over, a whole window, reads it, and, past the
// stopped reader's pointer, its commit is the card's, so that the card
// writes for it again. A capture that let go of all it held there would find
// nothing to read, and the card would stay full for every capture.
TEST_F(TsCaptureProcessTest, ACaptureWrittenOverBesideAStoppedReaderReadsOnPastItsPointer) {
    constexpr uint64_t kReaderSlack = 1000;
    const std::string ready = TempPath("peer_ready");
    const std::string go = TempPath("peer_go");
    const std::string progressFile = TempPath("peer_progress");
    const MappedProgress progress(progressFile, true);
    ASSERT_TRUE(progress.Valid());
    bool stopped = false;
    uint64_t emptyLooksAtStep = 0;
    // The other reader keeps up: close to what arrives, or, after its stop,
    // it found nothing to read since the last step; never after its last read.
    const auto readerKeepsUp = [&] {
        if (progress->done) return false;
        const bool keepsUp = progress->placing || NextArrival() < progress->next + kReaderSlack ||
                             (stopped && progress->emptyLooks != emptyLooksAtStep);
        if (keepsUp) emptyLooksAtStep = progress->emptyLooks;
        return keepsUp;
    };
    auto reader = StartPeer("reader", {{kPeerReady, ready},
                                       {kPeerGo, go},
                                       {kPeerMeasured, TempPath("peer_measured")},
                                       {kPeerProgress, progressFile}});
    SteppedCapture capture;
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    capture.Restart();
    ASSERT_TRUE(WaitFor([&] {
        capture.Turn(UINT64_MAX, readerKeepsUp);
        return std::filesystem::exists(ready) || !reader->Running();
    }));
    ASSERT_TRUE(std::filesystem::exists(ready)) << "the reader ended before it read";
    ASSERT_TRUE(capture.TakeAll());
    // This capture stops reading; its reader fills its rings, then takes no
    // more, and commits no more while the card holds some for it. The other
    // reads on and commits last, and then reads what is left.
    {
        // Card time moves on as the other keeps up, the card's pointer being
        // the other's once it reads past this capture.
        const uint64_t pausedAt = Received();
        std::optional<uint64_t> arrivingAtFull;
        ASSERT_TRUE(WaitFor(
            [&] {
                if (!arrivingAtFull && Received() >= pausedAt + kRingsHold + 1000)
                    arrivingAtFull = NextArrival();
                const bool othersLast = arrivingAtFull && progress->next >= *arrivingAtFull;
                if (!othersLast && CardHolds() < 32 && readerKeepsUp()) sim::StepFields(0, 1);
                return othersLast;
            },
            "this capture's rings full, the other reading on past them"));
    }
    ASSERT_TRUE(
        WaitFor([&] { return progress->next >= NextArrival(); }, "the other's last packets read"));
    ASSERT_TRUE(StopOutsideTheCard(*reader));
    stopped = true;
    const uint64_t arrivingAfterStop = NextArrival();
    ASSERT_TRUE(sim::StepFields(0, 2 * kWindow / (sim::SimTsGenerator::kPacketsPerFrame / 2) + 1));
    {
        const OwnReadPointer own;
        const uint64_t taken = capture.Count();
        // New packets come for this capture once its commit is the card's.
        ASSERT_TRUE(WaitFor(
            [&] {
                capture.TakeAcrossGaps();
                if (sim::PeekRegister(0, kRegRead).value() == own.Pointer() && own.Holds() < 32)
                    sim::StepFields(0, 1);
                return capture.Count() > taken + kRingsHold + kWindow + 1000;
            },
            "this capture reading past the stopped reader's pointer"));
    }
    // The other goes on after its stop and reads on, and counts what it
    // missed.
    ASSERT_TRUE(reader->Continue());
    WriteWhole(go, std::to_string(arrivingAfterStop));
    ASSERT_TRUE(WaitFor([&] {
        if (readerKeepsUp()) sim::StepFields(0, 1);
        return !reader->Running();
    }));
    EXPECT_EQ(reader->Wait(), 0);
}

// Alone on the card, a capture that stops reading keeps what its two rings
// and the card's window hold, and counts what it loses after them. Card time
// moves on while its reader keeps its rings filling, then while the card's
// window fills, up to 1,000 packets past it.
TEST_F(TsCaptureProcessTest, AloneACaptureThatStopsReadingKeepsItsRingsAndTheWindow) {
    constexpr uint64_t kKept = kRingsHold + (kWindow - 1);
    SteppedCapture capture;
    ASSERT_NO_FATAL_FAILURE(StartCaughtUp(capture));
    const size_t logged = cardtest::LogText().size();
    const uint64_t pausedAt = Received();
    ASSERT_TRUE(WaitFor([&] {
        // Alone, the card's pointer is this capture's.
        const uint64_t arrived = Received() - pausedAt;
        const uint64_t held = CardHolds();
        if (held < 32 || arrived - held >= kRingsHold) sim::StepFields(0, 1);
        return arrived > kKept + 1000;
    }));
    ASSERT_TRUE(capture.TakeMore(kKept - 1000, NeverStep));
    EXPECT_TRUE(capture.Whole());
    const uint64_t taken = capture.Count();
    ASSERT_TRUE(WaitFor([&] {
        if (CardHolds() < 32) sim::StepFields(0, 1);
        capture.TakeAcrossGaps();
        return capture.Missing() != 0 && capture.Count() > taken + 3000;
    }));
    const uint64_t lost = capture.Missing();
    // Nothing arrived since this capture's last read.
    ASSERT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
    EXPECT_EQ(LoggedDrops(logged), lost);
}

// While the capture's stream comes from IP, the ASI packets it does not read
// are no loss of its.
TEST_F(TsCaptureProcessTest, AsiPacketsThatComeWhileTheStreamIsTakenFromIpAreNoLoss) {
    ASSERT_EQ(Quorvel_Velmora_TsCaptureSetWorkMode(1, 0), 1u);
    ASSERT_EQ(Quorvel_Velmora_TsSetInputSource(VELMORA_TS_INPUT_IP, 0), 1u);
    const size_t logged = cardtest::LogText().size();
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    ASSERT_TRUE(sim::StepFields(0, 3 * kWindow / 100));
    ASSERT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
    EXPECT_GT(sim::AsiCaptureCounts(0)->overflows, 0u);
    EXPECT_EQ(cardtest::LogText().find("ring full", logged), std::string::npos);
}

// Stops `peer` where it holds a DMA channel of the card, the one its capture
// reads through, but not the simulated card's lock, which keeps the card's
// time: every transfer of this process's capture waits for it meanwhile.
// One seldom found there (a slow machine runs its transfers as seldom) is
// stopped outside the card's lock after a while.
bool StopInsideATransfer(platform::test::Child& peer) {
    const auto held = [](const std::string& name) {
        auto mutex = platform::NamedMutex::Create(name);
        const platform::WaitResult result = mutex ? mutex->TryLock() : platform::WaitResult::Failed;
        if (result == platform::WaitResult::Signaled || result == platform::WaitResult::Abandoned) {
            mutex->Unlock();
            return false;
        }
        return true;
    };
    constexpr int kTries = 2000;
    for (int tries = 0; tries < 2 * kTries; ++tries) {
        if (!peer.Stop()) return false;
        if (sim::CardLockFree(0) &&
            (tries >= kTries || held(DmaChannelMutex(0)) || held(DmaChannelMutex(1))))
            return true;
        peer.Continue();
    }
    return false;
}

// The threads of process `pid`.
std::vector<pid_t> ThreadsOf(pid_t pid) {
    std::vector<pid_t> threads;
    std::error_code gone;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone))
        threads.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    return threads;
}

// One file the system keeps of each thread of process `pid` (its call, its
// run time), opened once a thread and read afresh at each look. The files
// stay open until the process has been reaped: opened anew at each look, they
// left names in the system's cache that the reap then had to drop, and on a
// busy machine that kept the reaping thread busy in the system for minutes.
class ThreadFiles {
  public:
    ThreadFiles(pid_t pid, std::string name) : m_pid(pid), m_name(std::move(name)) {}
    ~ThreadFiles() {
        for (const auto& [thread, file] : m_open)
            close(file);
    }
    ThreadFiles(const ThreadFiles&) = delete;
    ThreadFiles& operator=(const ThreadFiles&) = delete;

    // What the file of each thread the process has now reads now.
    std::vector<std::string> Read() {
        std::vector<std::string> read;
        for (const pid_t thread : ThreadsOf(m_pid)) {
            auto file = m_open.find(thread);
            if (file == m_open.end()) {
                const std::string path = "/proc/" + std::to_string(m_pid) + "/task/" +
                                         std::to_string(thread) + "/" + m_name;
                const int opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (opened < 0) continue;
                file = m_open.emplace(thread, opened).first;
            }
            char text[512];
            const ssize_t length = pread(file->second, text, sizeof(text), 0);
            if (length > 0) read.emplace_back(text, static_cast<size_t>(length));
        }
        return read;
    }

  private:
    pid_t m_pid;
    std::string m_name;
    std::map<pid_t, int> m_open;
};

// How long the machine has let every thread of a process run, in ns, from
// the threads' `schedstat`.
uint64_t RanNs(ThreadFiles& runs) {
    uint64_t ran = 0;
    for (const std::string& run : runs.Read())
        ran += std::strtoull(run.c_str(), nullptr, 10);
    return ran;
}

// Starves every thread of process `pid` without a signal while it lives: kept
// to one processor this process may use, at idle priority, beside a busy
// thread of this process there at the usual priority. Undone as it goes.
class Starved {
  public:
    explicit Starved(pid_t pid) : m_pid(pid) {
        sched_getaffinity(0, sizeof(m_all), &m_all);
        // Copies of the test that run at once take different processors.
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &m_all)) cpus.push_back(cpu);
        CPU_ZERO(&m_one);
        CPU_SET(cpus[static_cast<size_t>(getpid()) % cpus.size()], &m_one);
        m_busy = std::thread([this] {
            sched_setaffinity(0, sizeof(m_one), &m_one);
            while (!m_done) {
            }
        });
        Each([this](pid_t thread) {
            const sched_param idle{0};
            sched_setaffinity(thread, sizeof(m_one), &m_one);
            sched_setscheduler(thread, SCHED_IDLE, &idle);
        });
    }
    ~Starved() {
        Each([this](pid_t thread) {
            const sched_param usual{0};
            sched_setscheduler(thread, SCHED_OTHER, &usual);
            sched_setaffinity(thread, sizeof(m_all), &m_all);
        });
        m_done = true;
        m_busy.join();
    }
    Starved(const Starved&) = delete;
    Starved& operator=(const Starved&) = delete;

  private:
    void Each(const std::function<void(pid_t)>& change) const {
        for (const pid_t thread : ThreadsOf(m_pid))
            change(thread);
    }

    pid_t m_pid;
    cpu_set_t m_all;
    cpu_set_t m_one;
    std::atomic<bool> m_done{false};
    std::thread m_busy;
};

// On the card's own clock, this process reads its capture on while another
// process's capture, which reads too, is held up inside a transfer, stopped
// or starved without a signal, each time until more than half the card's
// window has arrived: this process's transfers wait behind it meanwhile.
// Whatever the other does as it goes on, this capture loses nothing, and its
// log counts all it missed.
TEST_F(TsCaptureProcessTest, ACaptureHeldUpBesideAReaderCostsItNothing) {
    // A low rate leaves this process, which may itself be kept from running
    // on a busy machine (or slowed by a sanitizer), some three seconds to
    // read what waited for it.
    const size_t logged = cardtest::LogText().size();
    SteppedCapture capture;
    const std::string go = TempPath("peer_go");
    std::unique_ptr<platform::test::Child> other;
    ASSERT_NO_FATAL_FAILURE(StartBesideAReader(5000000, capture, go, "0", &other));
    ASSERT_TRUE(WaitFor([&] {
        capture.TakeAcrossGaps();
        return capture.Next().has_value();
    }));
    // Each way of holding it up twice: a hold-up starts wherever the other's
    // transfer was stopped, and each costs this process's reads the time a
    // busy machine takes over most of a window's arrival.
    for (int round = 0; round < 4; ++round) {
        const bool starved = round % 2 != 0;
        SCOPED_TRACE(starved ? "starved" : "stopped");
        const uint64_t missed = capture.Missing();
        const uint64_t readTo = *capture.Next();
        const uint64_t dropped = sim::AsiCaptureCounts(0)->overflows;
        ASSERT_TRUE(StopInsideATransfer(*other));
        {
            std::optional<Starved> starving;
            if (starved) {
                starving.emplace(other->Pid());
                ASSERT_TRUE(other->Continue());
            }
            const uint64_t from = Received();
            ASSERT_TRUE(WaitFor([&] {
                capture.TakeAcrossGaps();
                return Received() >= from + kWindow * 3 / 5;
            }));
            if (!starved) {
                ASSERT_TRUE(other->Continue());
            }
        }
        const uint64_t now = NextArrival();
        ASSERT_TRUE(WaitFor([&] {
            capture.TakeAcrossGaps();
            return capture.Next() && *capture.Next() >= now;
        }));
        // This capture loses only what the card dropped and what came more
        // than a window before the newest as it went on: nothing, unless
        // the other held it up for longer than the window lasts (starved
        // inside the card's lock, which holds the card's time) or a busy
        // machine kept this process from reading for the rest of it. The
        // newest is at most what has arrived by now.
        const uint64_t newest = NextArrival();
        const uint64_t writtenOver =
            newest > readTo + kWindow - 1 ? newest - readTo - kWindow + 1 : 0;
        EXPECT_LE(capture.Missing() - missed,
                  sim::AsiCaptureCounts(0)->overflows - dropped + writtenOver)
            << "read to " << readTo << " before the hold-up, " << newest << " arrived after it";
    }
    WriteWhole(go, "go");
    ASSERT_TRUE(WaitFor([&] {
        capture.TakeAcrossGaps();
        return !other->Running();
    }));
    EXPECT_EQ(other->Wait(), 0);
    ASSERT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
    EXPECT_GE(LoggedDrops(logged), capture.Missing());
}

// The card's locks that a capture takes (the simulated card's own, the
// registers', a DMA channel's) as process `pid` sees them: whether a thread
// of it waits for one, and whether it has the next turn of one.
class CardLocksOf {
  public:
    // Finds the locks in the process's memory, which holds them all once it
    // has captured.
    explicit CardLocksOf(pid_t pid)
        : m_pid(pid), m_proc("/proc/" + std::to_string(pid)), m_calls(pid, "syscall") {
        const std::string card = platform::MapObjectName("shm", "VelmoraSimCard0");
        const std::string mutexes[] = {
            platform::MapObjectName("mutex", std::string(cardtest::kCardName) + "FpgaMutex_0"),
            platform::MapObjectName("mutex", DmaChannelMutex(0)),
            platform::MapObjectName("mutex", DmaChannelMutex(1))};
        constexpr uint64_t kLock = offsetof(sim::SimCardState, lock);
        std::ifstream maps(m_proc + "/maps");
        for (std::string line; std::getline(maps, line);) {
            uint64_t start = 0;
            uint64_t end = 0;
            uint64_t offset = 0;
            char path[512] = {};
            if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %*s %" SCNx64 " %*s %*s %511s",
                            &start, &end, &offset, path) != 4) {
                continue;
            }
            const std::string name = path;
            if (name.ends_with(card) && offset <= kLock && kLock < offset + (end - start)) {
                m_cardLock = start + kLock - offset;
                m_locks.push_back(m_cardLock);
            }
            for (const std::string& mutex : mutexes)
                if (name.ends_with(mutex) && offset == 0)
                    m_locks.push_back(start + platform::NamedMutex::kLockOffset);
        }
    }

    // Blocked in the system's wait on a word of one, which it is given its
    // turn through: alone, or beside its owner's life.
    bool Waited() {
        for (const std::string& read : m_calls.Read()) {
            std::istringstream call(read);
            long number = -1;
            std::string first;
            std::string second;
            if (!(call >> number >> first >> second)) continue;
            const uint64_t address = std::stoull(first, nullptr, 16);
            if (number == SYS_futex_waitv) {
                futex_waitv waits[2] = {};
                iovec here{waits, sizeof(waits)};
                iovec there{reinterpret_cast<void*>(address), sizeof(waits)};
                if (std::stoul(second, nullptr, 16) != 2 ||
                    process_vm_readv(m_pid, &here, 1, &there, 1, 0) != sizeof(waits))
                    continue;
                if (OfALock(waits[0].uaddr) || OfALock(waits[1].uaddr)) return true;
            }
            // A wait on a word the process keeps to itself is none of the card's.
            if (number == SYS_futex &&
                (std::stoul(second, nullptr, 16) & FUTEX_PRIVATE_FLAG) == 0 && OfALock(address))
                return true;
        }
        return false;
    }

    // Of one of the locks, or of the simulated card's own only when
    // `cardsOwn`. A claim names its claimant's life, whose word holds the
    // claimant's thread id. The lock is read from the process's memory: a
    // descriptor of a lock's file that this process opened and closed would
    // drop the system's locks that tell the others this process holds the
    // file.
    std::optional<bool> Claimed(bool cardsOwn) const {
        const std::vector<pid_t> threads = ThreadsOf(m_pid);
        for (const uint64_t lock : m_locks) {
            if (cardsOwn && lock != m_cardLock) continue;
            platform::ProcessSharedMutex mutex;
            iovec here{&mutex, sizeof(mutex)};
            iovec there{reinterpret_cast<void*>(lock), sizeof(mutex)};
            if (process_vm_readv(m_pid, &here, 1, &there, 1, 0) != sizeof(mutex)) return {};
            const pid_t claimant =
                mutex.claim != 0 ? platform::ThreadLife::ThreadIdOf(mutex.claim) : 0;
            if (claimant != 0 &&
                std::find(threads.begin(), threads.end(), claimant) != threads.end())
                return true;
        }
        return false;
    }

  private:
    bool OfALock(uint64_t word) const {
        for (const uint64_t lock : m_locks)
            if (word >= lock && word < lock + sizeof(platform::ProcessSharedMutex)) return true;
        return false;
    }

    pid_t m_pid;
    std::string m_proc;
    ThreadFiles m_calls;
    // Where each lock lies in the process's memory, the card's own apart.
    std::vector<uint64_t> m_locks;
    uint64_t m_cardLock = 0;
};

// On the card's own clock at its top rate (a lower one under a sanitizer), this
// process reads its capture promptly beside another process's reader, a new one
// each round. The other is caught waiting its turn for one of the card's locks,
// which this process's capture and the card's clock keep taking, and stopped
// there at once (stopped where it holds one of the card's locks, it would hold
// up every capture: it is caught again). Caught as the one with the next turn
// of the card's own lock, it is then starved, so that it does not come for its
// turn, and killed; or, caught as the one with the next turn of the lock it
// waits for, it is left stopped while two of the card's windows arrive and let
// go on. A waiter that died, or that does not come for its turn, keeps the
// others from the lock for a moment only, far less than the 0.18 s the card's
// window lasts at the top rate: this capture loses nothing of what arrives
// from the other's stop until it goes on or is gone, and its log counts all it
// missed. A busy machine may keep this process from reading for longer than
// the window lasts in a round, which then loses some of that: the rounds go on
// until two lose nothing there, and the test fails when fewer do and a round
// judged lost some. A waiter honoured for longer than the window lasts costs
// nearly every round: one may lose nothing where this capture did not come for
// the lock the other held the turn of meanwhile (honoured for 3 s, 2 runs of 6
// on a quiet machine met one such round; needing two, 6 runs of 6 failed). A
// round in which this capture lost some of a window read before the hold-up or
// after it, with nobody held up, tells nothing of the waiter and is not
// judged, nor is one in which the other, let run for a while, was not caught;
// with too few rounds judged, the test is skipped, saying so.
class TsWaiterHeldUpTest : public TsCaptureProcessTest {
  protected:
    // The card's top rate; under a sanitizer, which slows every step, one
    // that this process's own reading (its checks of each packet built
    // without optimisation there) keeps up with on a busy machine. The
    // rounds end once two have lost nothing while the other was held up:
    // more of them cost a quiet machine nothing and give a busy one more
    // chances (the address sanitizer's run, 4 tests at once on 2 cores, lost
    // some in each of 3, and 4 copies of the optimised build beside a load
    // on 2 processors lost some in a third of the rounds they judged). The
    // thread sanitizer's timed lock polls instead of waiting in the system,
    // so the other is seldom seen waiting for a lock there: it has three
    // rounds.
#if defined(__SANITIZE_THREAD__)
    static constexpr uint32_t kRate = 20000000;
    static constexpr int kRounds = 3;
#elif defined(__SANITIZE_ADDRESS__)
    static constexpr uint32_t kRate = 50000000;
    static constexpr int kRounds = 10;
#else
    static constexpr uint32_t kRate = 216000000;
    static constexpr int kRounds = 10;
#endif
    // What the machine lets the other run while it is not caught waiting its
    // turn before the round ends unjudged: a few hundred times what a quiet
    // machine takes, several times what one beside 4 copies and a load on 2
    // processors took.
    static constexpr uint64_t kCatchRunNs = 10000000000;

    void HoldUpAWaiter(bool killed) {
        // The other is caught in its wait by what the system tells of its
        // threads' calls.
        long call = -1;
        if (!(std::ifstream("/proc/self/syscall") >> call)) {
            GTEST_SKIP() << "the system does not tell a thread's call (/proc/<pid>/syscall)";
        }
        const size_t logged = cardtest::LogText().size();
        SteppedCapture capture;
        const std::string go = TempPath("peer_go");
        std::unique_ptr<platform::test::Child> other;
        ASSERT_NO_FATAL_FAILURE(StartBesideAReader(kRate, capture, go, "0", &other));
        // A machine too busy to let the capture keep up reads on for long.
        const auto readToNow = [&] {
            const uint64_t now = NextArrival();
            return test::WaitWhileMoving(
                [&] {
                    capture.TakeAcrossGaps();
                    return capture.Next() && *capture.Next() >= now;
                },
                [&] { return capture.Count(); }, "this capture reading to what has arrived");
        };
        // Each is seen free at least once while the other is stopped (this
        // process's capture and clock take them too, each for a moment).
        std::vector<std::function<bool()>> locksFree = {[] { return sim::CardLockFree(0); }};
        for (const std::string& name : {std::string(cardtest::kCardName) + "FpgaMutex_0",
                                        DmaChannelMutex(0), DmaChannelMutex(1)}) {
            std::shared_ptr<platform::NamedMutex> mutex = platform::NamedMutex::Create(name);
            ASSERT_NE(mutex, nullptr);
            locksFree.emplace_back([mutex] {
                const platform::WaitResult result = mutex->TryLock();
                if (result != platform::WaitResult::Signaled &&
                    result != platform::WaitResult::Abandoned)
                    return false;
                mutex->Unlock();
                return true;
            });
        }
        const auto holdsNone = [&] {
            return std::all_of(locksFree.begin(), locksFree.end(), [](const auto& free) {
                for (int tries = 0; tries < 1000; ++tries)
                    if (free()) return true;
                return false;
            });
        };
        // What each judged round lost of what arrived while the other was
        // held up, until two lose nothing there.
        constexpr int kUnheldRounds = 2;
        std::vector<uint64_t> lost;
        int unheld = 0;
        int uncaught = 0;
        int round = 0;
        for (; round < kRounds && unheld < kUnheldRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            if (round > 0) {
                std::remove(go.c_str());
                ASSERT_NO_FATAL_FAILURE(StartAReaderBeside(capture, go, "0", &other));
            }
            ASSERT_TRUE(readToNow());
            // A window in which nobody is held up, before the hold-up and
            // after it, tells whether the machine lets this capture keep up.
            const auto keptUp = [&] {
                const uint64_t from = NextArrival();
                const uint64_t received = Received();
                if (!WaitFor([&] {
                        capture.TakeAcrossGaps();
                        return Received() >= received + kWindow;
                    }))
                    return false;
                const uint64_t to = NextArrival();
                return readToNow() && capture.MissingBetween(from, to) == 0;
            };
            const bool keptUpBefore = keptUp();
            CardLocksOf locks(other->Pid());
            ThreadFiles runs(other->Pid(), "schedstat");
            // The other waits its turn only when it meets a lock taken: the
            // tries go on while the machine lets it run, for a while.
            const uint64_t catchFrom = RanNs(runs);
            // Read once a look, for the budget and as the wait's progress.
            uint64_t ran = catchFrom;
            bool caught = false;
            for (bool spent = false; !caught && !spent;) {
                ASSERT_TRUE(test::WaitWhileMoving(
                    [&] {
                        capture.TakeAcrossGaps();
                        ran = RanNs(runs);
                        spent = ran > catchFrom && ran - catchFrom > kCatchRunNs;
                        if (spent) return true;
                        for (int looks = 0; looks < 100; ++looks)
                            if (locks.Waited()) return kill(other->Pid(), SIGSTOP) == 0;
                        return false;
                    },
                    [&] { return ran; }, "the other waiting its turn"));
                if (spent) break;
                ASSERT_TRUE(other->WaitStopped());
                // Stopped, it holds up the others most as the claimant of
                // its lock's next turn, which they honour for a moment. A
                // claimant killed costs this capture something only as the
                // claimant of the card's own lock, which this process's clock
                // takes at each step: with a dead claimant's turn honoured, a
                // round that killed the claimant of a channel's lock lost
                // nothing.
                const std::optional<bool> claimed = locks.Claimed(killed);
                if (!claimed) {
                    ASSERT_TRUE(other->Continue());
                    GTEST_SKIP() << "the system does not let this process read the other's memory";
                }
                caught = *claimed && holdsNone();
                if (!caught) {
                    ASSERT_TRUE(other->Continue());
                }
            }
            const auto endOther = [&] {
                WriteWhole(go, "go");
                ASSERT_TRUE(WaitFor([&] {
                    capture.TakeAcrossGaps();
                    return !other->Running();
                }));
                EXPECT_EQ(other->Wait(), 0);
            };
            if (!caught) {
                ++uncaught;
                ASSERT_NO_FATAL_FAILURE(endOther());
                continue;
            }
            const uint64_t heldFrom = NextArrival();
            uint64_t heldTo = 0;
            if (killed) {
                {
                    const Starved starving(other->Pid());
                    ASSERT_TRUE(other->Continue());
                    other->KillUnreaped();
                }
                ASSERT_TRUE(WaitFor([&] {
                    capture.TakeAcrossGaps();
                    return !other->Running();
                }));
                heldTo = NextArrival();
                EXPECT_EQ(other->Wait(), -1);
            } else {
                const uint64_t from = Received();
                ASSERT_TRUE(WaitFor([&] {
                    capture.TakeAcrossGaps();
                    return Received() >= from + 2 * kWindow;
                }));
                heldTo = NextArrival();
                ASSERT_TRUE(other->Continue());
                ASSERT_NO_FATAL_FAILURE(endOther());
            }
            ASSERT_TRUE(readToNow());
            const uint64_t held = capture.MissingBetween(heldFrom, heldTo);
            if (held == 0) ++unheld;
            if (keptUpBefore && keptUp()) lost.push_back(held);
        }
        const bool lostSome =
            std::any_of(lost.begin(), lost.end(), [](uint64_t held) { return held > 0; });
        EXPECT_TRUE(unheld >= kUnheldRounds || !lostSome)
            << "lost in the rounds judged while the other was held up: "
            << testing::PrintToString(lost);
        ASSERT_TRUE(readToNow());
        const uint64_t readTo = *capture.Next();
        ASSERT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
        // Also what arrived after the last read, by the end of the disable, may
        // have been lost and counted, on a slow machine.
        EXPECT_GE(LoggedDrops(logged), capture.Missing());
        EXPECT_LE(LoggedDrops(logged), capture.Missing() + (NextArrival() - readTo));
        if (unheld < kUnheldRounds && !lostSome) {
            GTEST_SKIP()
                << unheld << " of " << round << " rounds lost nothing, " << kUnheldRounds
                << " needed: " << uncaught << " did not catch the other waiting its turn, and in "
                << round - uncaught - static_cast<int>(lost.size())
                << " the machine kept this capture from keeping up while nobody was held up";
        }
    }
};

TEST_F(TsWaiterHeldUpTest, KilledCostsThisCaptureNothing) {
    HoldUpAWaiter(true);
}

TEST_F(TsWaiterHeldUpTest, StoppedCostsThisCaptureNothing) {
    HoldUpAWaiter(false);
}

// On the card's own clock, this capture stops reading while another
// process's reads on; the other disables its capture once all this
// capture's rings hold has arrived, and this one reads again once half a
// window more has: it keeps what its rings took and then the whole window the
// card held, the part the other had read as well as what lay past the
// other's last commit, which nobody moved the card's pointer past, however
// soon after the other's end it reads again. It loses only what the card
// wrote over while it was read, and what the card dropped meanwhile, full
// while a busy machine kept the other from reading, which it never held.
TEST_F(TsCaptureProcessTest, ACaptureThatReadsAgainSoonAfterTheOthersEndKeepsTheWindow) {
    SteppedCapture capture;
    const std::string go = TempPath("peer_go");
    std::unique_ptr<platform::test::Child> other;
    ASSERT_NO_FATAL_FAILURE(StartBesideAReader(50000000, capture, go, "disable", &other));
    // The card's counts at each look: what it had dropped of the packets
    // that arrived before (the generator's numbers below `arrivals`).
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    const auto note = [&] {
        const auto counts = sim::AsiCaptureCounts(0);
        seen.emplace_back(counts->arrivals, counts->overflows);
    };
    const uint64_t pausedAt = Received();
    ASSERT_TRUE(WaitFor([&] {
        note();
        return Received() >= pausedAt + kRingsHold + kWindow;
    }));
    const uint64_t overflows = sim::AsiCaptureCounts(0)->overflows;
    WriteWhole(go, "go");
    ASSERT_TRUE(WaitFor([&] {
        note();
        return !std::filesystem::exists(go) || !other->Running();
    }));
    // The card's pointer is the other's last commit, which a slow machine may
    // make well before the disable: the generator's number of the packet
    // there is what arrived, less what the card holds past it and what it
    // dropped once full. Taken between two looks at the arrivals that lie
    // close, it is never short, and over by less than what came between
    // them and what the card dropped past the pointer before the go: a
    // process kept from running between its reads moved it back. What the
    // card holds from there on stays for this capture.
    uint64_t committed = 0;
    ASSERT_TRUE(WaitFor([&] {
        const uint64_t before = sim::AsiCaptureCounts(0)->arrivals;
        const uint64_t holds = CardHolds();
        const auto after = sim::AsiCaptureCounts(0);
        committed = after->arrivals - holds - (after->overflows - overflows) + 200;
        return after->arrivals - before <= 100;
    }));
    const uint64_t endedAt = Received();
    ASSERT_TRUE(WaitFor([&] {
        note();
        return Received() >= endedAt + kWindow / 2;
    }));
    // What had arrived once each gap from here on was read past: the card
    // had written over what lay more than a window before it, and only that.
    // A machine too busy to let the capture keep up reads on for long.
    const size_t gapsBefore = capture.Gaps().size();
    std::vector<uint64_t> arrivedByGap;
    ASSERT_TRUE(test::WaitWhileMoving(
        [&] {
            capture.TakeAcrossGaps();
            const uint64_t arrived = NextArrival();
            while (gapsBefore + arrivedByGap.size() < capture.Gaps().size())
                arrivedByGap.push_back(arrived);
            return capture.Next() && *capture.Next() >= committed + kWindow / 2;
        },
        [&] { return capture.Count(); }, "this capture reading past the other's last commit"));
    note();
    EXPECT_EQ(other->Wait(), 0);
    // The most the card dropped of the packets from `from` to before `to`:
    // what it dropped between the last look before `from` arrived and the
    // first after `to` had.
    const auto droppedBetween = [&](uint64_t from, uint64_t to) {
        uint64_t least = 0;
        for (const auto& [arrivals, drops] : seen) {
            if (arrivals <= from) least = drops;
            if (arrivals >= to) return drops - least;
        }
        return uint64_t{0};
    };
    ASSERT_FALSE(arrivedByGap.empty()) << "no gap after the packets of this capture's rings";
    for (size_t at = 0; at < arrivedByGap.size(); ++at) {
        const SteppedCapture::Gap& gap = capture.Gaps()[gapsBefore + at];
        const uint64_t kept = std::max(gap.last + 1, arrivedByGap[at] - (kWindow - 1));
        if (gap.first <= kept) continue;
        const uint64_t dropped = droppedBetween(kept, gap.first);
        EXPECT_LE(gap.first - kept, dropped)
            << "lost " << kept << " to " << gap.first - 1 << " of the window the card held ("
            << arrivedByGap[at] << " had arrived, the other's last commit at about " << committed
            << "); it dropped " << dropped << " of them at most";
    }
    ASSERT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
}

// A capture that stopped reading keeps a whole window once another
// process's capture has come and gone: the newest the card wrote, its room
// counted from the point the other read to, which nobody moves on until this
// capture reads past it. The window it keeps reaches back behind the other's
// point, over what the other had read and this one had not, and is read
// whole; what the card wrote over of what this one held is counted exactly.
class TsAloneAgainTest : public TsCaptureProcessTest {
  protected:
    void AfterAnother(const std::string& mode) {
        SteppedCapture capture;
        ASSERT_NO_FATAL_FAILURE(StartCaughtUp(capture));
        const size_t logged = cardtest::LogText().size();
        const uint64_t overflows = sim::AsiCaptureCounts(0)->overflows;
        // Its rings fill, then the card holds what comes: a thousand more
        // packets than they take. Alone, the card's pointer is this
        // capture's.
        const uint64_t pausedAt = Received();
        ASSERT_TRUE(WaitFor([&] {
            const uint64_t arrived = Received() - pausedAt;
            const uint64_t held = CardHolds();
            if (arrived < kRingsHold + 1000 && (held < 32 || arrived - held >= kRingsHold))
                sim::StepFields(0, 1);
            return arrived >= kRingsHold + 1000 && arrived - held >= kRingsHold;
        }));
        // The generator's numbers of the first packets past this capture's
        // point and past the other's, where the card, not full, dropped
        // nothing of what it holds.
        const uint64_t ownPoint = NextArrival() - CardHolds();
        const std::string ready = TempPath("peer_ready");
        auto peer = StartPeer(mode, {{kPeerReady, ready}});
        // The card is moved on only while the other has little to read, and
        // never so far that it would write over what this capture holds.
        ASSERT_TRUE(WaitFor([&] {
            if (CardHolds() < 600 && Received() - pausedAt < kRingsHold + kWindow - 1000)
                sim::StepFields(0, 1);
            return std::filesystem::exists(ready) || !peer->Running();
        }));
        EXPECT_EQ(peer->Wait(), 0);
        const uint64_t othersPoint = NextArrival() - CardHolds();
        ASSERT_GT(othersPoint, ownPoint + 2);
        // The card writes on from the other's point until the window it
        // holds reaches back halfway from there to this capture's point.
        const uint64_t keptFrom = (ownPoint + othersPoint) / 2;
        ASSERT_TRUE(WaitFor([&] {
            if (NextArrival() < keptFrom + kWindow - 1) sim::StepFields(0, 1);
            return NextArrival() >= keptFrom + kWindow - 1;
        }));
        const uint64_t newest = NextArrival();
        ASSERT_TRUE(WaitFor([&] {
            capture.TakeAcrossGaps();
            return capture.Next() && *capture.Next() >= newest;
        }));
        // One gap, from its rings to the oldest the card holds, but for the
        // unit the card may be writing as it is read.
        ASSERT_EQ(capture.Gaps().size(), 1u);
        const SteppedCapture::Gap gap = capture.Gaps()[0];
        const uint64_t oldest = newest - (kWindow - 1);
        EXPECT_TRUE(gap.first == oldest || gap.first == oldest + 1)
            << "read again from " << gap.first << ", the card holding from " << oldest
            << ", the other having read to " << othersPoint;
        EXPECT_EQ(capture.Missing(), gap.first - gap.last - 1);
        EXPECT_EQ(capture.Next(), newest);
        const uint64_t dropped = sim::AsiCaptureCounts(0)->overflows - overflows;
        ASSERT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
        EXPECT_EQ(LoggedDrops(logged), capture.Missing() + dropped);
    }
};

TEST_F(TsAloneAgainTest, AfterTheOthersDisable) {
    AfterAnother("disable");
}

TEST_F(TsAloneAgainTest, AfterTheOthersClose) {
    AfterAnother("close");
}

// The input switched off under this capture (as another process's stop once
// did) comes back on with the next enable.
TEST_F(TsCaptureProcessTest, AnInputSwitchedOffUnderTheCaptureComesBackWithTheNextEnable) {
    SteppedCapture capture;
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    capture.Restart();
    ASSERT_TRUE(capture.TakeMore(1000));
    ASSERT_TRUE(
        sim::PokeRegister(0, kBlockC, sim::PeekRegister(0, kBlockC).value() & ~kInputEnable));
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    EXPECT_TRUE(InputEnabled());
    capture.Restart();
    ASSERT_TRUE(capture.TakeMore(1000));
    EXPECT_TRUE(capture.Whole());
}

// A stop that cannot have the switch's lock says so and leaves the input as
// it is; the next stop switches it off.
TEST_F(TsCaptureProcessTest, AStopWithoutTheInputsSwitchLeavesTheInputToTheNextStop) {
    SteppedCapture capture;
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    capture.Restart();
    ASSERT_TRUE(capture.TakeMore(1000));
    {
        const platform::test::ShortCallDeadline deadline;
        platform::test::Pipe held;
        platform::test::Child holder([&held] {
            return platform::test::HoldNamedMutexUntilKilled("QuorvelVelmoraTsInputMutex_0", held);
        });
        ASSERT_TRUE(held.Wait());
        EXPECT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 0u);
        EXPECT_TRUE(InputEnabled());
    }
    ASSERT_EQ(Quorvel_Velmora_TsCaptureDisable(0), 1u);
    EXPECT_FALSE(InputEnabled());
}

// while it captures, records, writes the whole stream, plays or captures
// video, makes named events on another thread or has the mailbox's block
// open, or by exit in an alarm's handler while the same thread calls on the
// card or on the handles of its field event: it ends with its own status and
// output, its files are whole up to its end, and its end closed the card and
// its named objects as its closes would have; also beside what it may not use
// under the namespace's names: a link, another user's file, or the objects of
// another user's process, which ends whole beside this user's objects too.
TEST_F(TsCardProcessTest, AProcessEndingWithTheCardOpenEndsWholeAndClosesIt) {
    struct Ending {
        const char* work;
        const char* ending;
        int status;
        const char* beside = "";
    };
    const Ending endings[] = {{"capture", "return", 0},
                              {"capture", "3", 3},
                              {"record", "4", 4},
                              {"file", "return", 0},
                              {"play", "5", 5},
                              {"video", "return", 0},
                              {"stamp", "9", 9},
                              {"events", "6", 6},
                              // Each catches a handler inside the handle table's lock about
                              // half the time.
                              {"events", "7", 7},
                              {"events", "8", 8},
                              {"waiter", "10", 10},
                              {"mailbox", "11", 11},
                              {"objects", "12", 12},
                              {"reopen", "13", 13, "a link"},
                              {"reopen", "14", 14, "another user's file"},
                              {"reopen", "15", 15, "another user's process"}};
    const std::string peerObjects[] = {platform::MapObjectName("event", "TsPeerFieldEvent"),
                                       platform::MapObjectName("event", "TsPeerObject"),
                                       platform::MapObjectName("shm", "MAP_TQ5110_Read_0"),
                                       platform::MapObjectName("lock", {})};
    const std::string file = TempPath("ending");
    const std::string output = TempPath("ending_output");
    const std::string otherOutput = TempPath("ending_other_output");
    const std::string planted = "/dev/shm" + platform::MapObjectName("shm", "TsPlanted");
    const passwd* nobody = getuid() == 0 ? getpwnam("nobody") : nullptr;
    const bool nobodyRuns = nobody && RunsAs(nobody);
    // An application's handler that calls exit is common, though the call
    // is not safe in a handler: the thread checker is not to report it.
    const char* checker = std::getenv("TSAN_OPTIONS");
    const std::string checkerOptions =
        std::string(checker ? checker : "") + " report_signal_unsafe=0";
    for (const Ending& row : endings) {
        SCOPED_TRACE(std::string(row.work) + ", ending " + row.ending + " " + row.beside);
        const std::string beside = row.beside;
        if (beside.starts_with("another user's") && !nobody) {
            std::printf("Row beside %s skipped: needs root and a user nobody\n", row.beside);
            continue;
        }
        if (beside == "another user's process" && !nobodyRuns) {
            std::printf(
                "Row beside %s skipped: user nobody cannot run this test program "
                "(a folder on its path only its owner may enter?)\n",
                row.beside);
            continue;
        }
        std::remove(file.c_str());
        if (beside == "a link") {
            ASSERT_EQ(symlink(file.c_str(), planted.c_str()), 0);
        }
        if (beside == "another user's file") {
            const int made = open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(made, 0);
            EXPECT_EQ(fchown(made, nobody->pw_uid, nobody->pw_gid), 0);
            close(made);
        }
        // It holds an object while the peer ends, and ends beside this one.
        VELMORA_HANDLE own = nullptr;
        platform::test::Pipe otherReady, otherTold;
        std::unique_ptr<platform::test::Child> other;
        if (beside == "another user's process") {
            own = VelmoraOs_CreateEvent(0, 0, L"TsThisUsers");
            ASSERT_NE(own, nullptr);
            other = StartPeer("user",
                              {{kPeerReady, std::to_string(otherReady.WriteEnd())},
                               {kPeerTold, std::to_string(otherTold.ReadEnd())}},
                              otherOutput, nobody);
            ASSERT_TRUE(otherReady.Wait());
        }
        auto peer = StartPeer("end",
                              {{kPeerWork, row.work},
                               {kPeerEnding, row.ending},
                               {kPeerRecording, file},
                               {"TSAN_OPTIONS", checkerOptions}},
                              output);
        EXPECT_EQ(peer->Wait(), row.status);
        EXPECT_TRUE(EndedWithItsOutput(output));
        // Looked at before anything here takes the namespace's lock.
        for (const std::string& object : peerObjects)
            EXPECT_FALSE(std::filesystem::exists("/dev/shm" + object)) << object;
        EXPECT_EQ(cardtest::SystemOpenCount(0), -1);
        EXPECT_FALSE(InputEnabled());
        if (std::string(row.work) == "record") {
            const test::PsFile ps = test::ReadPsFile(test::ReadWholeFile(file));
            EXPECT_EQ(ps.error, "");
            EXPECT_GE(ps.packs.size(), 2u);
        } else if (std::string(row.work) == "file") {
            const auto packets = ReadPackets(file);
            EXPECT_EQ(FileSize(file), packets.size() * 188);
            EXPECT_GE(packets.size(), 1u);
            EXPECT_TRUE(std::all_of(packets.begin(), packets.end(),
                                    [](const Bytes& p) { return p[0] == 0x47; }));
        }
        if (other) {
            ASSERT_TRUE(otherTold.Signal());
            EXPECT_EQ(other->Wait(), kOtherUsersStatus);
            EXPECT_TRUE(EndedWithItsOutput(otherOutput));
            EXPECT_EQ(VelmoraOs_CloseHandle(own), 1);
        }
        unlink(planted.c_str());
    }
    std::remove(file.c_str());
}

// What the system's scheduling statistics, which it keeps until the process
// is reaped, tell of the main thread of process `pid`: how long it has run,
// and how long it has waited for a processor while it was ready to run;
// nothing where they do not tell.
struct ScheduledNs {
    uint64_t ran = 0;
    uint64_t queued = 0;
};
std::optional<ScheduledNs> ScheduledNsOf(pid_t pid) {
    std::ifstream stats("/proc/" + std::to_string(pid) + "/schedstat");
    ScheduledNs times;
    if (stats >> times.ran >> times.queued) return times;
    return std::nullopt;
}

// Another process holds a lock of the card (the register mutex, the DMA
// channels' mutexes or the simulated card's own lock) or the named objects'
// lock and is stopped there, as a debugger stops it, while a capture runs: the
// capture still closes, and a process with the card open still ends with its
// own status and output, each within its calls' deadline (the bound here only
// stops a hang, but for an end that has no second deadline to spend), and a
// new process's count of cards answers (0 when it could not reach the card).
// A holder of the DMA channels costs a third process's open nothing: it
// answers while the holder is stopped, and captures once the holder goes on.
// An end waits for no call of its other threads that waits for the held lock,
// and a set of the length the card has, or a restore of the defaults on a
// card of 188-byte packets, answers beside a process stopped in its open.
// A close that gives up behind the holder writes one line in its log that
// names the lock. Once the holder has gone, the card works (for the next row,
// and at the end).
TEST_F(TsCardProcessTest, AStoppedHolderOfALockCostsACloseOrAnEndNoMoreThanItsDeadline) {
    constexpr const char* kHeldByAnother = " is held by another process: gave up";
    // Those of the register mutex and the simulated card's lock give up.
    int closesGivenUp = 0;
    const std::string dmaMutexes = DmaChannelMutex(0) + "," + DmaChannelMutex(1);
    const std::string fpgaMutex = std::string(cardtest::kCardName) + "FpgaMutex_0";
    const std::string openMutex =
        std::string(cardtest::kCardName) + card::CBaseCard::kOpenMutexSuffix;
    struct Row {
        std::string locks;
        bool exits;
        const char* work = "capture";
        // Deadlines that the end gives up at, at most (-1: only a hang's
        // bound): one that its close gives up once for all its named objects,
        // none when it has nothing of its own left to remove.
        int deadlines = -1;
        bool opens = false;  // another process opens beside this one's open card
    };
    const Row rows[] = {{fpgaMutex, false},
                        {dmaMutexes, false},
                        {"sim", false},
                        {dmaMutexes, true},
                        {"sim", true},
                        {"namespace", true, "capture", 1},
                        {"namespace", true, "event", 0},
                        {"namespace", true, "waiting", 0},
                        {openMutex, false, "length"},
                        {dmaMutexes, false, "capture", -1, true}};
    const std::string ready = TempPath("lock_user_ready");
    const std::string go = TempPath("lock_user_go");
    const std::string held = TempPath("lock_held");
    const std::string output = TempPath("lock_user_output");
    constexpr auto kHang = std::chrono::seconds(40);
    constexpr uint32_t kHangMs = 40000;
    constexpr uint32_t kDeadlineMs = std::chrono::milliseconds(kStoppedHolderDeadline).count();
    const auto overflows = [] { return sim::AsiCaptureCounts(0).value().overflows; };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locks + (row.exits   ? ", exit after " + std::string(row.work)
                                  : row.opens ? ", open"
                                              : ", close"));
        for (const std::string& path : {ready, go, held})
            std::remove(path.c_str());
        std::optional<platform::test::ShortCallDeadline> deadline;
        std::unique_ptr<platform::test::Child> user;
        if (row.opens) {
            user = StartPeer("beside",
                             {{kPeerLocks, row.locks}, {kPeerGo, held}, {kPeerReady, ready}});
        } else if (row.exits) {
            // It reads what it captures until it is told to end.
            user = StartPeer("end",
                             {{kPeerWork, row.work},
                              {kPeerEnding, "3"},
                              {kPeerRecording, ""},
                              {kPeerReady, ready},
                              {kPeerGo, go}},
                             output);
            ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }));
        }
        if (!row.exits) Open();
        if (!row.exits && !row.opens) {
            ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
            deadline.emplace(kStoppedHolderDeadline);
        }
        const auto readCapture = [&] {
            if (!row.exits) DropCaptured();
        };
        const uint64_t lost = overflows();
        // Started first: this process forks no child while the lock is held.
        auto counter = StartPeer("count", {{kPeerGo, held}});
        auto holder = StartPeer("lock", {{kPeerLocks, row.locks}, {kPeerReady, held}});
        // A machine that runs the holder seldom (it starts, then waits its
        // turn at locks this process's capture takes) stretches the wait.
        ASSERT_TRUE(test::WaitWhileMoving(
            [&] {
                readCapture();
                return std::filesystem::exists(held) || !holder->Running();
            },
            [&] {
                const std::optional<ScheduledNs> times = ScheduledNsOf(holder->Pid());
                return times ? times->ran : 0;
            },
            "the holder to take the locks"));
        ASSERT_TRUE(std::filesystem::exists(held)) << "the holder ended before it held the locks";
        // It says so before it stops itself: only once stopped is it the
        // holder each row is about, and a continue before then is lost.
        ASSERT_TRUE(holder->WaitStopped()) << "the holder of the lock ended";
        // The card loses input once the capture's thread waits for the lock
        // (the simulated card's own answers no one; every thread waits on it;
        // the named objects' is none of the capture's). A holder that ended
        // has let the lock go, and the card would never fill: told at once.
        const bool mutexes = row.locks != "sim" && row.locks != "namespace";
        if (mutexes && !row.opens && std::string(row.work) == "capture") {
            ASSERT_TRUE(WaitFor([&] {
                readCapture();
                return overflows() > lost || !holder->Running();
            }));
            ASSERT_TRUE(holder->Running()) << "the holder of the lock ended";
        }
        std::future<uint32_t> closed;
        if (row.opens) {
            ASSERT_TRUE(
                WaitFor([&] { return std::filesystem::exists(ready) || !user->Running(); }));
            EXPECT_TRUE(std::filesystem::exists(ready)) << "the open did not answer 1";
            ASSERT_TRUE(holder->Continue());
            EXPECT_EQ(user->Wait(kHangMs), 0);
            EXPECT_EQ(Quorvel_Velmora_CloseCard(0), 1u);
        } else if (row.exits) {
            // The end is judged by what the machine let its process run:
            // the time it took less the time its main thread, which runs
            // the end, was kept from a processor by other processes.
            const auto told = std::chrono::steady_clock::now();
            const std::optional<ScheduledNs> before = ScheduledNsOf(user->Pid());
            std::fclose(std::fopen(go.c_str(), "w"));
            // Ended but not reaped: the system still tells its statistics.
            ASSERT_TRUE(WaitFor([&] { return !user->Running(); }, "the end"));
            const std::optional<ScheduledNs> after = ScheduledNsOf(user->Pid());
            const auto queued =
                std::chrono::nanoseconds(before && after ? after->queued - before->queued : 0);
            EXPECT_EQ(user->Wait(kHangMs), 3);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - told - queued);
            if (row.deadlines >= 0) {
                EXPECT_LE(took.count(), (row.deadlines + int64_t{kEndsOwnDeadlines}) * kDeadlineMs)
                    << "the end waited for more than " << row.deadlines << " deadlines";
            }
            EXPECT_TRUE(EndedWithItsOutput(output));
        } else {
            if (std::string(row.work) == "length") {
                const auto atOnce = [](const std::function<uint32_t()>& call) {
                    const size_t logged = cardtest::LogText().size();
                    // A wait for the open mutex would have given up, and said so.
                    return call() == 1 &&
                           cardtest::LogText().find("open mutex", logged) == std::string::npos;
                };
                EXPECT_TRUE(atOnce([] {
                    return Quorvel_Velmora_TsSetAsiPacketLength(VELMORA_ASI_PACKET_188, 0);
                }));
                EXPECT_TRUE(atOnce([] { return Quorvel_Velmora_RestoreDefault(0); }));
            }
            const size_t logged = cardtest::LogText().size();
            closed = std::async(std::launch::async, [] { return Quorvel_Velmora_CloseCard(0); });
            EXPECT_EQ(closed.wait_for(kHang), std::future_status::ready);
            // A close that gave up behind the holder, whichever of its locks
            // it met, says so in one line of its log that names the lock.
            const std::string told = cardtest::LogText().substr(logged);
            std::vector<std::string> lines;
            for (size_t at = told.find(kHeldByAnother); at != std::string::npos;
                 at = told.find(kHeldByAnother, at + 1)) {
                const size_t start = told.rfind(" : ", at) + 3;
                lines.push_back(told.substr(start, at - start));
            }
            const bool gaveUp = closed.get() == 0;
            ASSERT_EQ(lines.size(), gaveUp ? 1u : 0u) << told;
            std::vector<std::string> held;
            for (const auto& name : std::views::split(row.locks, ','))
                held.push_back("named mutex " + std::string(name.begin(), name.end()));
            if (row.locks == "sim") held = {"the lock of simulated card 0"};
            if (gaveUp) {
                EXPECT_NE(std::find(held.begin(), held.end(), lines[0]), held.end()) << told;
                ++closesGivenUp;
            }
        }
        // Given up, it leaves the count alone; else it counts the one card.
        EXPECT_EQ(counter->Wait(kHangMs), kCountAnswerBase + (mutexes ? 10 + 2 : 0));
        holder->Kill();
        if (closed.valid()) closed.get();
        deadline.reset();
        EXPECT_EQ(cardtest::SystemOpenCount(0), -1);
    }
    EXPECT_GE(closesGivenUp, 2);
    Open();
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    EXPECT_EQ(Capture(500).size(), 500u);
    EXPECT_EQ(Quorvel_Velmora_CloseCard(0), 1u);
}

// The recording's length in frames.
uint64_t RecordedFrames(uint32_t program) {
    RECORD_LENGTH length = {};
    Quorvel_Velmora_TsCaptureRecorderGetLength(program, 0, &length, 0);
    return ((uint64_t{length.dwHours} * 60 + length.dwMinutes) * 60 + length.dwSeconds) * 25 +
           length.dwFrames;
}

// Two processes capture and record from one card while the other one stops,
// restarts, changes work mode and closes at random (seeded), a third plays
// out, and others one after another record and end without a close: this
// one's packets arrive whole, in order and once, and its recording keeps
// growing, look after look. The others go on until this one has looked often
// enough, however long a slow machine takes over it.
TEST_F(TsCaptureProcessTest, TwoProcessesCaptureAndRecordWhileOneRestartsAtRandom) {
    constexpr uint32_t kSeed = 31;
    constexpr uint64_t kPacketsBetweenLooks = 50000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr uint64_t kLooks = 2;
#else
    constexpr uint64_t kLooks = 4;
#endif
    const std::string recording = TempPath("stress") + ".mpg";
    const std::string peerRecording = TempPath("stress_peer") + ".mpg";
    const uint64_t overflows = sim::AsiCaptureCounts(0)->overflows;
    SteppedCapture capture;
    ASSERT_EQ(Quorvel_Velmora_TsCaptureSetWorkMode(1, 0), 1u);
    ASSERT_EQ(Quorvel_Velmora_TsCaptureEnable(0), 1u);
    capture.Restart();
    TS_PROGRAM_INFORMATION info;
    uint32_t state = 0;
    ASSERT_TRUE(WaitFor([&] {
        capture.Turn();
        return Quorvel_Velmora_TsCaptureGetProgramInformation(&info, &state, 0) == 1 && state == 2;
    }));
    ASSERT_EQ(Quorvel_Velmora_TsCaptureRecorderEnable(1, Wide(recording).c_str(), 0), 1u);

    const std::string enderRecording = TempPath("stress_ender") + ".mpg";
    const std::string end = TempPath("stress_end");
    auto peer = StartPeer(
        "random",
        {{kPeerSeed, std::to_string(kSeed)}, {kPeerGo, end}, {kPeerRecording, peerRecording}});
    auto player = StartPeer("player", {{kPeerGo, end}});
    std::unique_ptr<platform::test::Child> ender;
    const auto nextEnder = [&] {
        if (ender) {
            EXPECT_EQ(ender->Wait(), 3);
        }
        ender = StartPeer(
            "end", {{kPeerWork, "record"}, {kPeerEnding, "3"}, {kPeerRecording, enderRecording}});
    };
    uint64_t frames = 0;
    uint64_t looks = 0;
    // Each look waits for the packets it needs; the wait's turn a
    // millisecond is plenty for both processes and their engines, which
    // share the machine with the other tests.
    while (looks < kLooks) {
        const uint64_t lookAt = capture.Count() + kPacketsBetweenLooks;
        ASSERT_TRUE(test::WaitWhileMoving(
            [&] {
                if (!ender || !ender->Running()) nextEnder();
                capture.Turn();
                return capture.Count() >= lookAt || !peer->Running();
            },
            [&] { return capture.Count(); }, "the packets of the next look"));
        // What went wrong is told below.
        if (!peer->Running() || !capture.Whole()) break;
        ++looks;
        EXPECT_TRUE(WaitFor([&] { return RecordedFrames(1) > frames; }, "the recording to grow"))
            << "after " << capture.Count() << " packets";
        frames = RecordedFrames(1);
    }
    std::fclose(std::fopen(end.c_str(), "w"));
    // The others go on only while card time does.
    EXPECT_TRUE(WaitFor([&] {
        capture.Turn();
        return !peer->Running() && !player->Running() && !ender->Running();
    }));
    EXPECT_EQ(peer->Wait(), 0);
    EXPECT_EQ(player->Wait(), 0);
    EXPECT_EQ(ender->Wait(), 3);
    EXPECT_TRUE(capture.Whole()) << "after " << capture.Count() << " packets";
    // A loss on the card is every process's, not this one's.
    EXPECT_EQ(sim::AsiCaptureCounts(0)->overflows, overflows);
    EXPECT_EQ(looks, kLooks);
    EXPECT_EQ(Quorvel_Velmora_TsCaptureRecorderDisable(1, Wide(recording).c_str(), 0), 1u);
    EXPECT_GT(std::filesystem::file_size(recording), 0u);
    std::remove(recording.c_str());
    std::remove(peerRecording.c_str());
    std::remove(enderRecording.c_str());
    std::remove(end.c_str());
}

// Two processes capture from one card at once, each the first process of a
// pid namespace of its own, as the programs of two containers that share
// their shared memory but not their process ids: the threads of one carry
// the numbers of the other's, which tell no lock's owner or claimant. Card
// time moves on (on the manual clock) only while both keep up: each reads the
// whole stream, nothing lost, twice, backwards or out of place, and its log
// counts no loss (the peer checks its count against what it missed).
TEST_F(TsCaptureProcessTest, TwoProcessesInPidNamespacesOfTheirOwnEachReadTheWholeStream) {
    const platform::test::Child tried(platform::test::Child::OwnPidNamespace{}, [] { return 0; });
    if (!tried.Started()) GTEST_SKIP() << "the system makes no pid namespace here (it needs root)";
    constexpr uint64_t kReaderSlack = 1000;
    constexpr int kReaders = 2;
    const std::string go = TempPath("peer_go");
    const auto path = [&](int reader, const std::string& what) {
        return TempPath(("reader" + std::to_string(reader) + "_" + what).c_str());
    };
    const auto each = [](const std::function<bool(int)>& holds) {
        int reader = 0;
        while (reader < kReaders && holds(reader))
            ++reader;
        return reader == kReaders;
    };
    std::optional<MappedProgress> progress[kReaders];
    std::unique_ptr<platform::test::Child> readers[kReaders];
    for (int reader = 0; reader < kReaders; ++reader) {
        progress[reader].emplace(path(reader, "progress"), true);
        ASSERT_TRUE(progress[reader]->Valid());
    }
    // Started together, so that their opens meet too.
    for (int reader = 0; reader < kReaders; ++reader) {
        readers[reader] = StartPeer("reader",
                                    {{kPeerReady, path(reader, "ready")},
                                     {kPeerGo, go},
                                     {kPeerMeasured, path(reader, "measured")},
                                     {kPeerProgress, path(reader, "progress")}},
                                    {}, nullptr, true);
    }
    // A reader keeps up while what it read is close to what arrives, until it
    // has read its last packet; then it holds card time until it has ended.
    const auto moveOn = [&] {
        if (each([&](int reader) {
                const MappedProgress& seen = *progress[reader];
                return !readers[reader]->Running() ||
                       (!seen->done &&
                        (seen->placing || NextArrival() < seen->next + kReaderSlack));
            })) {
            sim::StepFields(0, 1);
        }
    };
    ASSERT_TRUE(WaitFor([&] {
        moveOn();
        return each([&](int reader) {
            return std::filesystem::exists(path(reader, "ready")) || !readers[reader]->Running();
        });
    }));
    WriteWhole(go, std::to_string(NextArrival()));
    ASSERT_TRUE(WaitFor([&] {
        moveOn();
        return each([&](int reader) { return !readers[reader]->Running(); });
    }));
    for (int reader = 0; reader < kReaders; ++reader) {
        SCOPED_TRACE("reader " + std::to_string(reader));
        EXPECT_EQ(readers[reader]->Wait(), 0) << "(-1: it died of a signal)";
        const Bytes text = test::ReadWholeFile(path(reader, "measured"));
        const std::string told(text.begin(), text.end());
        unsigned long long acrossGo = 0;
        unsigned long long logged = 0;
        unsigned long long missed = 0;
        if (std::sscanf(told.c_str(), "%llu logged %llu missed %llu", &acrossGo, &logged,
                        &missed) != 3) {
            ADD_FAILURE() << "it ended before it counted";
            continue;
        }
        EXPECT_EQ(missed, 0u) << told;
        EXPECT_EQ(logged, 0u) << told;
    }
}

}  // namespace
}  // namespace velmora::tstest
