#include "platform/Trace.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <type_traits>

#include "platform/CallDeadline.h"
#include "platform/ForkSafeLock.h"

namespace velmora::platform {
namespace {

struct TraceSink {
    // Recursive, so a capture hook that traces does not dead-lock.
    std::recursive_mutex lock;
    std::function<void(std::string_view)> capture;
};

TraceSink& Sink() {
    // Never destroyed: a card's threads may trace until the process's end
    // has closed the card, after statics built later than its open are gone.
    static TraceSink* const sink = new TraceSink;
    return *sink;
}

std::recursive_mutex& SinkLock() {
    return Sink().lock;
}

const int g_forkHandlers = KeepLockUsableInForkedChild<std::recursive_mutex, &SinkLock>();

bool TraceToStderr() {
    static const bool enabled = std::getenv("VELMORA_TRACE") != nullptr;
    return enabled;
}

void WriteLine(std::string_view text) {
    std::string line(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void Emit(std::string_view text, bool toStderr) {
    TraceSink& sink = Sink();
    std::lock_guard<std::recursive_mutex> guard(sink.lock);
    if (toStderr) WriteLine(text);
    if (!sink.capture) return;
    // A copy, so a hook that replaces the hook does not destroy itself.
    const auto capture = sink.capture;
    capture(text);
}

}  // namespace

void OutputDebugString(std::string_view text) {
    Emit(text, TraceToStderr());
}

void SetTraceCapture(std::function<void(std::string_view)> capture) {
    TraceSink& sink = Sink();
    std::lock_guard<std::recursive_mutex> guard(sink.lock);
    sink.capture = std::move(capture);
}

void ShowMessage(std::string_view text, std::string_view caption) {
    std::string line(caption);
    line += ": ";
    line += text;
    // Standard error always gets it, once, whether or not tracing is on.
    Emit(line, true);
}

namespace {

std::atomic<void (*)(const std::string&)> g_refusalLog{nullptr};

// Whether this thread's call has yet to tell `text`; it counts as told now.
// What was told is kept in plain values: the process's end tells refusals
// too, after the system has destroyed the ending thread's thread-local
// objects (a call meets few refusals; past those kept here, a refusal is told
// again).
bool FirstTellingInCall(const std::string& text) {
    struct Told {
        uint64_t call;
        size_t count;
        size_t texts[8];
    };
    static_assert(std::is_trivially_destructible_v<Told>);
    thread_local Told t_told{};
    const uint64_t call = CallDeadline::CurrentCall();
    if (call != t_told.call) {
        t_told.call = call;
        t_told.count = 0;
    }
    if (call != 0) {
        const size_t hash = std::hash<std::string>{}(text);
        size_t* const end = t_told.texts + t_told.count;
        if (std::find(t_told.texts, end, hash) != end) return false;
        if (t_told.count < std::size(t_told.texts)) t_told.texts[t_told.count++] = hash;
    }
    return true;
}

}  // namespace

void ShowRefusal(const std::string& text) {
    if (FirstTellingInCall(text)) ShowMessage(text, "Velmora");
}

void SetRefusalLog(void (*write)(const std::string& text)) {
    g_refusalLog.store(write);
}

void ShowAndLogRefusal(const std::string& text) {
    if (!FirstTellingInCall(text)) return;
    ShowMessage(text, "Velmora");
    if (const auto write = g_refusalLog.load()) write(text);
}

}  // namespace velmora::platform
