/*
 * Builds the simulator's SimConfig from its VELMORA_SIM_* environment variables, starting from the
 * struct's defaults. Each variable that is unset or empty leaves its field alone. A value that
 * cannot be used is reported on stderr with what is used instead, and the field also keeps its
 * default. Numbers go through ParseNumber. The state folder comes from VELMORA_SIM_STATE_DIR, or
 * else XDG_STATE_HOME, HOME or /tmp, and is emptied when it cannot be held.
 */
#include "sim/SimConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/Paths.h"
#include "sim/SimAsiFileSource.h"
#include "sim/SimStateFile.h"

namespace velmora::sim {

namespace {

// An empty value counts as unset, so "VELMORA_SIM_CARDS=" keeps the default and prints no
// complaint.
const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return (value && *value) ? value : nullptr;
}

void Complain(const char* name, const char* value, const char* fallback) {
    std::fprintf(stderr, "velmora sim: %s=\"%s\" is not usable; using %s\n", name, value, fallback);
}

// Decimal or 0x-prefixed hexadecimal, the whole text, at most 32 bits.
std::optional<uint32_t> ParseNumber(const char* text) {
    // strtoull sets errno only on failure, such as ERANGE, so a stale value left from an earlier
    // call would wrongly reject good text.
    errno = 0;
    char* end = nullptr;
    // Base 0 would also read a leading 0 as octal: "010" is ten here.
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned long long value = std::strtoull(text, &end, hex ? 16 : 10);
    // Some cases: "0x1F" is read in base 16 as 31. "12abc" stops at 'a', so end is not at the
    // terminator and it is refused. "-1" would be negated by strtoull into a huge value, so a
    // leading '-' is refused outright. "4294967296" is above 32 bits and is refused.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Also says, in `source`, where the folder comes from. A relative
// XDG_STATE_HOME is ignored, as the XDG rule has it: it would move with the
// current folder.
std::string DefaultStateDir(const char*& source) {
    const char* xdg = Env("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/') {
        source = "from XDG_STATE_HOME";
        return std::string(xdg) + "/velmora/sim";
    }
    if (const char* home = Env("HOME")) {
        source = "from HOME";
        return std::string(home) + "/.local/state/velmora/sim";
    }
    source = "the default without HOME";
    // The uid keeps the folders of different users on one machine apart.
    return "/tmp/velmora-sim-" + std::to_string(getuid());
}

// Made here for this user alone when missing.
bool UsableStateDir(const std::string& dir) {
    // The result is ignored; whether the folder is usable is decided by HoldStateFolder alone, so
    // a folder that already exists is no error.
    platform::CreateDirectoryRecursive(dir, S_IRWXU);
    return HoldStateFolder(dir);
}

}  // namespace

SimConfig SimConfig::FromEnvironment() {
    SimConfig config;

    if (const char* text = Env("VELMORA_SIM_CARDS")) {
        const auto value = ParseNumber(text);
        // Zero passes this check; only values above kMaxCards are refused.
        if (value && *value <= kMaxCards) {
            config.cardCount = *value;
        } else {
            Complain("VELMORA_SIM_CARDS", text, "1 card");
        }
    }

    if (const char* text = Env("VELMORA_SIM_BOARD_ID")) {
        const auto value = ParseNumber(text);
        // Only these two board IDs are accepted; any other, even a well-formed number, keeps the
        // default.
        if (value && (*value == 0x5100 || *value == 0x5110)) {
            config.boardId = *value;
        } else {
            Complain("VELMORA_SIM_BOARD_ID", text, "0x5110");
        }
    }

    if (const char* text = Env("VELMORA_SIM_FPGA_VERSION")) {
        const auto value = ParseNumber(text);
        if (value) {
            config.fpgaVersion = *value;
        } else {
            Complain("VELMORA_SIM_FPGA_VERSION", text, "0x50103");
        }
    }

    // stateSource stays null when the folder was named by VELMORA_SIM_STATE_DIR, which selects the
    // message used below.
    const char* stateSource = nullptr;
    if (const char* text = Env("VELMORA_SIM_STATE_DIR")) {
        config.stateDir = text;
    } else {
        config.stateDir = DefaultStateDir(stateSource);
    }
    if (!UsableStateDir(config.stateDir)) {
        constexpr char kNoFolder[] = "no folder (settings last only while the card is open)";
        if (stateSource) {
            std::fprintf(stderr,
                         "velmora sim: the state folder \"%s\" (%s) is not usable; using %s\n",
                         config.stateDir.c_str(), stateSource, kNoFolder);
        } else {
            Complain("VELMORA_SIM_STATE_DIR", config.stateDir.c_str(), kNoFolder);
        }
        // An empty stateDir is how the rest of the config says there is no state folder.
        config.stateDir.clear();
    }

    if (const char* text = Env("VELMORA_SIM_VIDEO_INPUT")) {
        const std::string_view value(text);
        if (value == "pattern") {
            config.videoInput = VideoInput::Pattern;
        } else if (value == "loopback") {
            config.videoInput = VideoInput::Loopback;
        } else {
            Complain("VELMORA_SIM_VIDEO_INPUT", text, "pattern");
        }
    }

    if (const char* text = Env("VELMORA_SIM_ASI_INPUT")) {
        // Anything else names a file. One that cannot be played is a cable
        // without a signal, not the generator: its three programs are easily
        // taken for the file's own.
        const std::string_view value(text);
        if (value == "generator") {
            config.asiInput = AsiInput::Generator;
        } else if (value == "loopback") {
            config.asiInput = AsiInput::Loopback;
        } else {
            // The file input is kept even when it cannot be played; the complaint below only warns
            // about it.
            config.asiInput = AsiInput::File;
            config.asiFile = text;
            const std::string whyNot = SimAsiFileSource::Unplayable(config.asiFile);
            if (!whyNot.empty()) {
                Complain("VELMORA_SIM_ASI_INPUT", text,
                         ("an input without a signal (" + whyNot + ")").c_str());
            }
        }
    }

    if (const char* text = Env("VELMORA_SIM_ASI_RATE")) {
        const auto value = ParseNumber(text);
        // A rate outside [kMinAsiRate, kMaxAsiRate] leaves asiRate untouched.
        if (value && *value >= kMinAsiRate && *value <= kMaxAsiRate) {
            config.asiRate = *value;
        } else {
            Complain("VELMORA_SIM_ASI_RATE", text, "the stream's own rate");
        }
    }

    if (const char* text = Env("VELMORA_SIM_CLOCK")) {
        const std::string_view value(text);
        if (value == "realtime") {
            config.clock = ClockMode::Realtime;
        } else if (value == "manual") {
            config.clock = ClockMode::Manual;
        } else {
            Complain("VELMORA_SIM_CLOCK", text, "realtime");
        }
    }

    return config;
}

}  // namespace velmora::sim
