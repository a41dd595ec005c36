#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The debugger-output stand-in. A line goes to standard error only when
// VELMORA_TRACE is set, and to the capture hook when one is installed.
void OutputDebugString(std::string_view text);

// Installs (or, with an empty function, removes) a hook that receives every
// traced text; for tests.
void SetTraceCapture(std::function<void(std::string_view)> capture);

// The message-box stand-in: the text goes to standard error and the trace
// sink; it never waits for anyone.
void ShowMessage(std::string_view text, std::string_view caption);

// ShowMessage with the caption "Velmora", once per exported call: a call that
// meets the same refusal at each card or step it tries tells it once.
void ShowRefusal(const std::string& text);

// The process's log, which the library's card layer installs as it loads;
// it writes nothing before the process has started its log file.
void SetRefusalLog(void (*write)(const std::string& text));

// ShowRefusal, with the same line in the process's log: for a refusal the
// application cannot tell from another by the call's answer alone.
void ShowAndLogRefusal(const std::string& text);

}  // namespace velmora::platform
