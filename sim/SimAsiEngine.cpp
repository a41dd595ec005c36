/*
 * Models a card's ASI input and output rings in a SimAsiState that the host reaches through BAR3
 * registers and card memory. CatchUp moves the model to a card time: RunOutput plays host-written
 * output entries by their spacing into the monitor ring, the tap file and, for loopback, the input
 * ring; RunInput counts arrivals from the rate clock and writes generated or file packets into the
 * input ring, counting what does not fit as overflows. OnRegisterWrite takes the host's pointer
 * commits, and Publish mirrors pointers and status back into BAR3. CatchUp and OnRegisterWrite
 * mutate the state under a Step over its words, which UndoTornStep can roll back; CatchUp,
 * OnRegisterWrite, ReadRegister and SetSource do nothing until PowerUp has set poweredUp.
 */
#include "sim/SimAsiEngine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/SimAsiFileSource.h"
#include "sim/SimTsGenerator.h"

namespace velmora::sim {

namespace {

using Engine = SimAsiEngine;
using Step = SimStep<SimAsiState::kWordsCapacity>;

// The words a Step covers: the state from its start up to the monitor field, so the monitor ring
// of played packets lies outside them.
SimWords Words(SimAsiState& state) {
    return {&state, offsetof(SimAsiState, monitor)};
}

// Accepts only a pointer in [first, end) that sits a whole number of units past first; first +
// kUnitWords passes, first + 1 does not unless a unit is one word.
bool InWindow(uint32_t pointer, uint32_t first, uint32_t end) {
    return pointer >= first && pointer < end && (pointer - first) % Engine::kUnitWords == 0;
}

// Pointers are word indices into card memory; a step that reaches or passes end wraps to the
// window's first unit.
uint32_t Advance(uint32_t pointer, uint32_t first, uint32_t end) {
    pointer += Engine::kUnitWords;
    return pointer >= end ? first : pointer;
}

// Units from `from` up to `to`, going forward round the ring.
uint32_t Distance(uint32_t from, uint32_t to) {
    // When `to` is behind `from` the distance wraps by the whole ring of kUnits units; with from
    // at unit 6 and to at unit 2 of an 8-unit ring this gives 8 - 4 = 4 units, and equal pointers
    // give 0.
    const uint32_t words =
        to >= from ? to - from : Engine::kUnits * Engine::kUnitWords - (from - to);
    return words / Engine::kUnitWords;
}

uint16_t BigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Refuses an empty path and one that leaves no room for a terminating zero; the buffer is cleared
// first so no tail of an earlier, longer path survives.
bool CopyPath(SimAsiState& state, const char* path) {
    const size_t length = std::strlen(path);
    if (length == 0 || length >= SimAsiState::kPathCapacity) return false;
    std::memset(state.filePath, 0, sizeof(state.filePath));
    std::memcpy(state.filePath, path, length);
    return true;
}

// The test hook of RunInsideNextStep. Never destroyed: a process's end may
// still run a step.
struct StepHook {
    // Lets RunStepHook skip the mutex on every step while no hook is set.
    std::atomic<bool> armed{false};
    std::mutex mutex;
    unsigned card = 0;
    bool output = false;
    std::function<void()> run;
};

StepHook& TheStepHook() {
    static StepHook& hook = *new StepHook;
    return hook;
}

}  // namespace

SimAsiEngine::SimAsiEngine(SimAsiState& state, uint32_t* bar3, uint8_t* memory,
                           const SimConfig& config, unsigned cardIndex)
    : m_state(state), m_bar3(bar3), m_memory(memory), m_cardIndex(cardIndex) {
    // Everything per card lives in the state; the configuration only matters at power-up.
    (void)config;
}

// Only one hook is held; a new call replaces the last, and an empty function disarms it.
void SimAsiEngine::RunInsideNextStep(unsigned cardIndex, bool output, std::function<void()> hook) {
    StepHook& step = TheStepHook();
    std::lock_guard lock(step.mutex);
    step.card = cardIndex;
    step.output = output;
    step.run = std::move(hook);
    step.armed = static_cast<bool>(step.run);
}

// One-shot: the hook is swapped out under the mutex and run after it is released, so the hook may
// arm another. A call for another card or direction leaves it armed.
void SimAsiEngine::RunStepHook(bool output) const {
    StepHook& step = TheStepHook();
    if (!step.armed.load(std::memory_order_relaxed)) return;
    std::function<void()> run;
    {
        std::lock_guard lock(step.mutex);
        if (step.card != m_cardIndex || step.output != output) return;
        std::swap(run, step.run);
        step.armed = false;
    }
    if (run) run();
}

// Zeroing leaves inputRate 0, so the RestartInputClock below always takes a rate and bases its
// clock at tick 0 and arrival 0.
void SimAsiEngine::PowerUp(SimAsiState& state, uint32_t* bar3, const SimConfig& config) {
    std::memset(&state, 0, sizeof(state));
    switch (config.asiInput) {
        case AsiInput::Generator:
            state.source = SimAsiSource::Generator;
            break;
        case AsiInput::Loopback:
            state.source = SimAsiSource::Loopback;
            break;
        case AsiInput::File:
            if (CopyPath(state, config.asiFile.c_str())) {
                state.source = SimAsiSource::File;
            } else {
                std::fprintf(stderr,
                             "velmora sim: ASI input file \"%s\" is not usable (its path is "
                             "longer than %u bytes); no input\n",
                             config.asiFile.c_str(), SimAsiState::kPathCapacity - 1);
                state.source = SimAsiSource::None;
            }
            break;
    }
    state.rateOverride = config.asiRate;
    // Both rings start empty, read equal to write at each window's first unit, and the host-owned
    // pointer registers are preset to match.
    state.inputWrite = kInputFirst;
    state.inputRead = kInputFirst;
    state.outputRead = kOutputFirst;
    state.outputWrite = kOutputFirst;
    bar3[kRegInputReadPointer / 4] = kInputFirst;
    bar3[kRegOutputWritePointer / 4] = kOutputFirst;
    state.poweredUp = 1;
    // A temporary engine with no card memory: RestartInputClock and Publish touch only the state
    // and BAR3.
    SimAsiEngine engine(state, bar3, nullptr, config, 0);
    engine.RestartInputClock();
    engine.Publish();
}

void SimAsiEngine::RestartInputClock() {
    uint32_t rate = m_state.rateOverride;
    if (rate == 0 && m_state.source == SimAsiSource::File) {
        const auto file = SimAsiFileSource::Open(m_state.filePath);
        if (file) rate = file->MeasuredRate();
    }
    // The rate is the override, else the file's measured rate, else the default.
    if (rate == 0) rate = kDefaultInputRate;
    // The same rate keeps its schedule: packets go on arriving in step.
    if (rate == m_state.inputRate) return;
    m_state.inputRate = rate;
    // Rebasing at lastTick with the arrivals counted so far means the new rate only governs time
    // after the last catch-up and no packet is counted twice.
    m_state.rateOriginTick = m_state.lastTick;
    m_state.rateOriginArrival = m_state.arrivals;
}

void SimAsiEngine::SetRateOverride(uint32_t bitsPerSecond) {
    m_state.rateOverride = bitsPerSecond;
    RestartInputClock();
}

// Arrivals are computed from the origin each time, so fractions carry over: if elapsed ticks times
// rate is 2.5 kPacketBitTicks, 2 are due, and the half counts toward the next. The 128-bit product
// keeps long runs at high rates from overflowing.
uint64_t SimAsiEngine::DueArrivals(uint64_t now) const {
    if (now <= m_state.rateOriginTick) return m_state.rateOriginArrival;
    const unsigned __int128 bitTicks =
        static_cast<unsigned __int128>(now - m_state.rateOriginTick) * m_state.inputRate;
    return m_state.rateOriginArrival + static_cast<uint64_t>(bitTicks / kPacketBitTicks);
}

// Read from BAR3 on every call, so a host change takes effect at the next packet.
uint32_t SimAsiEngine::PacketLength() const {
    return (m_bar3[kRegBlockC / 4] & kCPacket204) ? 204 : 188;
}

uint32_t SimAsiEngine::OutputMode() const {
    return m_state.outputMode;
}

bool SimAsiEngine::SignalPresent() const {
    switch (m_state.source) {
        case SimAsiSource::Generator:
        case SimAsiSource::Loopback:
            return true;
        case SimAsiSource::File:
            return SimAsiFileSource::Playable(m_state.filePath);
        case SimAsiSource::None:
            break;
    }
    return false;
}

bool SimAsiEngine::InputEnabled() const {
    return (m_bar3[kRegBlockC / 4] & kCInputEnable) != 0;
}

// An empty ring of kUnits units reports kUnits - 1 free units.
uint32_t SimAsiEngine::InputFreeUnits() const {
    // The write pointer stops one unit short of the read pointer: equal means empty.
    return kUnits - 1 - Distance(m_state.inputRead, m_state.inputWrite);
}

// An invalid-signal flag overrides the signal nibble; from kSplitVersion on the nibble sits 16
// bits higher, and the output bit is set while output entries wait.
uint32_t SimAsiEngine::StatusWord() const {
    uint32_t nibble = SignalPresent() ? kSignalPresent : 0;
    if (m_state.invalidStatus) nibble = kInvalidSignal;
    uint32_t status = m_state.outputRead != m_state.outputWrite ? kStatusOutputBit : 0;
    status |= m_bar3[kRegFpgaVersion / 4] >= kSplitVersion ? nibble << 16 : nibble;
    return status;
}

void SimAsiEngine::Publish() {
    // The stored words follow the model so that a look at the raw register
    // file shows what the host would read.
    m_bar3[kRegInputWritePointer / 4] = m_state.inputWrite;
    m_bar3[kRegOutputReadPointer / 4] = m_state.outputRead;
    m_bar3[kRegAsiStatus / 4] = StatusWord();
}

// The pointer counts 32-bit words, hence the times 4. Nothing checks for room here: callers check
// InputFreeUnits or limit the count first.
void SimAsiEngine::WriteInputEntry(const uint8_t* packet, size_t size) {
    uint8_t* entry = m_memory + uint64_t{m_state.inputWrite} * 4;
    // The header is the card's own and carries nothing here; a 188-byte
    // packet taken as 204 comes with 16 zero bytes where the parity would be.
    std::memset(entry, 0, kUnitBytes);
    std::memcpy(entry + 4, packet, std::min<size_t>(size, PacketLength()));
    m_state.inputWrite = Advance(m_state.inputWrite, kInputFirst, kInputEnd);
    ++m_state.captured;
}

void SimAsiEngine::DeliverSourcePacket(uint8_t* packet, size_t size) {
    SimAsiInputFault& fault = m_state.inputFault;
    // The 13-bit PID from header bytes 1 and 2; only packets of the fault's PID are counted in
    // `seen`.
    const uint32_t pid = static_cast<uint32_t>(packet[1] & 0x1F) << 8 | packet[2];
    if (fault.kind == SimAsiInputFaultKind::None || pid != fault.pid) {
        WriteInputEntry(packet, size);
        return;
    }
    const uint32_t index = fault.seen++;
    // With first 3, interval 2 and count 2, the 3rd and 5th matching packets are chosen; interval
    // 0 chooses only the packet at `first`.
    const bool chosen =
        fault.hit < fault.count && index >= fault.first &&
        (fault.interval == 0 ? index == fault.first : (index - fault.first) % fault.interval == 0);
    if (!chosen) {
        WriteInputEntry(packet, size);
        return;
    }
    ++fault.hit;
    switch (fault.kind) {
        case SimAsiInputFaultKind::Drop:
            // A dropped packet is counted neither as captured nor as an overflow.
            return;
        case SimAsiInputFaultKind::Duplicate:
            WriteInputEntry(packet, size);
            // The copy needs a unit of its own; without one it is lost.
            if (InputFreeUnits() == 0) {
                ++m_state.overflows;
                return;
            }
            break;
        case SimAsiInputFaultKind::BadSyncByte:
            packet[0] = 0x00;
            break;
        case SimAsiInputFaultKind::TransportError:
            // Sets the transport error indicator bit of the TS header.
            packet[1] |= 0x80;
            break;
        case SimAsiInputFaultKind::None:
            break;
    }
    WriteInputEntry(packet, size);
}

void SimAsiEngine::DeliverLoopback(const uint8_t* packet, size_t size) {
    if (m_state.source != SimAsiSource::Loopback || !InputEnabled()) return;
    if (InputFreeUnits() == 0) {
        ++m_state.overflows;
        return;
    }
    WriteInputEntry(packet, size);
}

void SimAsiEngine::AppendToTap(const SimAsiPlayedPacket* played, size_t count) {
    if (m_state.tapPath[0] == 0 || count == 0) return;
    // Where the step's words say, so that a step done again writes its
    // records over the same ones.
    const int tap = open(m_state.tapPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (tap < 0) return;
    const size_t bytes = count * sizeof(SimAsiPlayedPacket);
    if (pwrite(tap, played, bytes, static_cast<off_t>(m_state.tapEnd)) ==
        static_cast<ssize_t>(bytes)) {
        m_state.tapEnd += bytes;
    }
    close(tap);
}

void SimAsiEngine::RunOutput(uint64_t now) {
    const uint32_t length = PacketLength();
    std::vector<SimAsiPlayedPacket> tapped;
    while (m_state.outputRead != m_state.outputWrite) {
        const uint8_t* entry = m_memory + uint64_t{m_state.outputRead} * 4;
        const uint16_t h = BigEndian16(entry);
        const uint16_t l = BigEndian16(entry + 2);
        // The packet, then (P - 1) x H + L + 2 idle bytes, one byte per tick.
        const uint64_t duration = length + uint64_t{length - 1} * h + l + 2;
        const uint64_t end = m_state.outputStartTick + duration;
        // Playing stops at the first entry not finished by `now`; it is timed again on the next
        // catch-up from the same start tick.
        if (end > now) break;

        // Indexed by `sent` modulo the capacity, so the oldest record is overwritten.
        SimAsiPlayedPacket& played = m_state.monitor[m_state.sent % SimAsiState::kMonitorCapacity];
        std::memset(&played, 0, sizeof(played));
        played.sequence = m_state.sent;
        played.playedTick = end;
        played.length = length;
        played.spacingH = h;
        played.spacingL = l;
        std::memcpy(played.bytes, entry + 4, length);
        if (m_state.tapPath[0] != 0) tapped.push_back(played);
        ++m_state.sent;
        // The hook runs after `sent` is counted but before the loopback copy and before the read
        // pointer moves.
        RunStepHook(true);
        DeliverLoopback(played.bytes, length);

        m_state.outputRead = Advance(m_state.outputRead, kOutputFirst, kOutputEnd);
        m_state.outputStartTick = end;
    }
    AppendToTap(tapped.data(), tapped.size());
}

void SimAsiEngine::RunInput(uint64_t now) {
    const uint64_t due = DueArrivals(now);
    if (due <= m_state.arrivals) return;
    const uint64_t arriving = due - m_state.arrivals;
    const uint64_t first = m_state.arrivals;
    // Arrivals advance even when input is disabled or the source is untimed, so those packets are
    // never made later when input comes on.
    m_state.arrivals = due;

    const bool timed =
        m_state.source == SimAsiSource::Generator || m_state.source == SimAsiSource::File;
    if (!timed || !InputEnabled()) return;

    std::shared_ptr<const SimAsiFileSource> file;
    if (m_state.source == SimAsiSource::File) {
        file = SimAsiFileSource::Open(m_state.filePath);
        if (!file || file->PacketCount() == 0) return;
    }
    // Packets that find the ring full are lost; only those that fit are made,
    // so a long idle gap costs at most one ring's worth of work.
    const uint64_t fits = std::min<uint64_t>(arriving, InputFreeUnits());
    uint8_t packet[SimTsGenerator::kPacketSize];
    uint64_t written = 0;
    for (; written < fits; ++written) {
        const uint64_t arrival = first + written;
        if (file) {
            // Indexed from sourceOrigin, so a file set by SetSource starts at its first packet; a
            // failed read stops delivery for this catch-up.
            if (!file->ReadPacket(arrival - m_state.sourceOrigin, packet)) break;
        } else {
            SimTsGenerator::Packet(arrival, packet);
        }
        DeliverSourcePacket(packet, sizeof(packet));
        // The hook runs between packets, never after the last one written.
        if (written + 1 < fits) RunStepHook(false);
    }
    // A file that became unreadable half-way is a lost signal, not an overflow.
    if (written == fits) m_state.overflows += arriving - fits;
}

void SimAsiEngine::CatchUp(uint64_t cardTimeUs) {
    if (!m_state.poweredUp) return;
    const uint64_t now = cardTimeUs * kTicksPerUs;
    // A card time behind the last catch-up is ignored.
    if (now < m_state.lastTick) return;
    // The step spans both directions and the publish, so a torn catch-up can be rolled back whole.
    const Step step(m_state.step, {Words(m_state)});
    RunOutput(now);
    RunInput(now);
    m_state.lastTick = now;
    Publish();
}

void SimAsiEngine::UndoTornStep(SimAsiState& state, uint32_t* bar3) {
    // After a rollback the registers are published again so BAR3 matches the restored pointers.
    if (!Step::Undo(state.step, {Words(state)}) || !state.poweredUp) return;
    SimAsiEngine(state, bar3, nullptr, SimConfig{}, 0).Publish();
}

void SimAsiEngine::OnRegisterWrite(uint32_t offset, uint32_t oldValue, uint32_t newValue) {
    if (!m_state.poweredUp) return;
    const Step step(m_state.step, {Words(m_state)});
    const bool split = m_bar3[kRegFpgaVersion / 4] >= kSplitVersion;
    if (offset == kRegBlockC) {
        // Only bits going from 0 to 1 commit: old 0b01 and new 0b11 give rising 0b10, so a bit
        // held high commits once.
        const uint32_t rising = ~oldValue & newValue;
        if (rising & kCInputCommit) {
            const uint32_t pointer = m_bar3[kRegInputReadPointer / 4];
            // A pointer outside the window would make the card write elsewhere
            // in its memory; the card keeps the last good one.
            if (InWindow(pointer, kInputFirst, kInputEnd)) m_state.inputRead = pointer;
        }
        if (rising & kCOutputCommit) {
            const uint32_t pointer = m_bar3[kRegOutputWritePointer / 4];
            if (InWindow(pointer, kOutputFirst, kOutputEnd)) {
                // An idle output starts on the new entries now, not when it went idle.
                if (m_state.outputRead == m_state.outputWrite) {
                    // Raising the start tick to lastTick makes the first new entry's duration
                    // count from the last catch-up rather than from when the ring went idle.
                    m_state.outputStartTick = std::max(m_state.outputStartTick, m_state.lastTick);
                }
                m_state.outputWrite = pointer;
            }
        }
        // Before kSplitVersion the output mode is a block C bit; from it on, a TS control bit.
        if (!split) m_state.outputMode = (newValue & kCOutputModeOld) ? 1 : 0;
    } else if (offset == kRegTsControl) {
        if (split) m_state.outputMode = (newValue & kTsControlOutputMode) ? 1 : 0;
    }
    Publish();
}

bool SimAsiEngine::ReadRegister(uint32_t offset, uint32_t* value) {
    if (!m_state.poweredUp) return false;
    switch (offset) {
        case kRegInputWritePointer:
            *value = m_state.inputWrite;
            return true;
        case kRegOutputReadPointer:
            *value = m_state.outputRead;
            return true;
        case kRegAsiStatus:
            *value = StatusWord();
            return true;
        default:
            // False for other offsets, which the caller then serves from elsewhere.
            return false;
    }
}

uint32_t SimAsiEngine::CapturedPacketCount() const {
    // Overflows count as captured; the 32-bit result wraps.
    return static_cast<uint32_t>(m_state.countBase + m_state.captured + m_state.overflows);
}

uint32_t SimAsiEngine::SentPacketCount() const {
    return static_cast<uint32_t>(m_state.sent);
}

bool SimAsiEngine::SetSource(SimAsiSource source, const char* path) {
    if (!m_state.poweredUp) return false;
    switch (source) {
        case SimAsiSource::None:
        case SimAsiSource::Generator:
        case SimAsiSource::Loopback:
            break;
        case SimAsiSource::File: {
            // A file that cannot be opened, or whose path does not fit, leaves the source
            // unchanged.
            if (!path || !SimAsiFileSource::Open(path) || !CopyPath(m_state, path)) return false;
            // The file starts from its first packet with the next arrival.
            m_state.sourceOrigin = m_state.arrivals;
            break;
        }
        default:
            return false;
    }
    m_state.source = source;
    RestartInputClock();
    Publish();
    return true;
}

}  // namespace velmora::sim
