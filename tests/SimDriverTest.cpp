// The simulated driver's answers to the device layer's requests: finding,
// naming, versions, register and configuration access.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "SimTestSupport.h"
#include "sim/SimConfig.h"

namespace velmora::sim::testing {
namespace {

using namespace velmora::hw;

// Tests of how the simulated driver answers the requests a device makes: finding cards, opening
// them by name, reporting versions, BAR and configuration-space access, and keeping card state
// alive while it is held. The Device type and the SimTest fixture come from the test support
// header. Each test opens Devices and sends ioctl messages through them, while fixture helpers
// such as SetCardCount, SetDriverRow and SetBoardId change what the simulation presents. Find
// builds a find request: every key field starts at 0xFF, the caller's narrow callback may set some
// fields, and value[0] carries the index of the match to return. The SimConfig tests set
// environment variables, read them through SimConfig::FromEnvironment, check stderr for
// complaints, and restore the caller's values afterwards.
PLX_IOCTL_MESSAGE Find(const Device& device, uint64_t n,
                       const std::function<void(PLX_DEVICE_KEY&)>& narrow = {}) {
    return device.Send(PLX_IOCTL_DEVICE_FIND, [&](PLX_IOCTL_MESSAGE& m) {
        std::memset(&m.Key, 0xFF, sizeof(m.Key));
        std::memcpy(m.Key.IsValidTag, "abcd", 4);
        m.Key.ApiMode = 0;
        if (narrow) narrow(m.Key);
        m.value[0] = n;
    });
}

using SimDriverTest = SimTest;

TEST_F(SimDriverTest, FindCountsMatchingCards) {
    ASSERT_TRUE(SetCardCount(0));
    // With no cards present, card 0 cannot be opened.
    EXPECT_FALSE(Device(0).IsOpen());

    ASSERT_TRUE(SetCardCount(1));
    {
        Device device;
        ASSERT_TRUE(device.IsOpen());
        // The key is all 0xFF apart from the tag and ApiMode, and it still matches card 0, so
        // fields left at 0xFF do not narrow the search.
        PLX_IOCTL_MESSAGE hit = Find(device, 0);
        EXPECT_EQ(hit.ReturnCode, ApiSuccess);
        EXPECT_EQ(std::memcmp(hit.Key.IsValidTag, "abcd", 4), 0);  // the tag is the caller's
        EXPECT_EQ(hit.Key.VendorId, 0x4B57);
        EXPECT_EQ(hit.Key.DeviceId, 0x5100);
        EXPECT_EQ(hit.Key.bus, 1);
        EXPECT_EQ(hit.Key.slot, 0);
        EXPECT_EQ(hit.Key.function, 0);
        EXPECT_EQ(hit.Key.DeviceNumber, 0);
        // After SetDriverRow(20) further down, this same field reads 20.
        EXPECT_EQ(hit.Key.ApiIndex, 10);

        // With a single card, index 1 finds nothing, and the requested index comes back unchanged
        // in value[0].
        PLX_IOCTL_MESSAGE miss = Find(device, 1);
        EXPECT_EQ(miss.ReturnCode, ApiInvalidDeviceInfo);
        EXPECT_EQ(miss.value[0], 1u);
        // A vendor that no card has misses even at index 0; value[0] still echoes the requested 0.
        miss = Find(device, 0, [](PLX_DEVICE_KEY& key) { key.VendorId = 0x10B5; });
        EXPECT_EQ(miss.ReturnCode, ApiInvalidDeviceInfo);
        EXPECT_EQ(miss.value[0], 0u);
    }

    // This count change succeeds only because the block above closed its device.
    ASSERT_TRUE(SetCardCount(2));
    Device device;
    PLX_IOCTL_MESSAGE second = Find(device, 1);
    EXPECT_EQ(second.ReturnCode, ApiSuccess);
    // For the two cards seen here, bus is DeviceNumber plus one: card 0 is on bus 1 and card 1 on
    // bus 2.
    EXPECT_EQ(second.Key.bus, 2);
    EXPECT_EQ(second.Key.DeviceNumber, 1);
    // Two cards fill indexes 0 and 1, so index 2 misses and echoes 2.
    PLX_IOCTL_MESSAGE miss = Find(device, 2);
    EXPECT_EQ(miss.ReturnCode, ApiInvalidDeviceInfo);
    EXPECT_EQ(miss.value[0], 2u);
    // Narrowed to the second card's location, it is the first match.
    PLX_IOCTL_MESSAGE located = Find(device, 0, [](PLX_DEVICE_KEY& key) {
        key.bus = 2;
        key.VendorId = 0x4B57;
        key.DeviceId = 0x5100;
    });
    EXPECT_EQ(located.ReturnCode, ApiSuccess);
    EXPECT_EQ(located.Key.DeviceNumber, 1);
    // Device(n) opens by card number, so card 1 exists and card 2 does not.
    EXPECT_TRUE(Device(1).IsOpen());
    EXPECT_FALSE(Device(2).IsOpen());
    EXPECT_FALSE(SetCardCount(1)) << "a device is open";
}

TEST_F(SimDriverTest, AnswersOnlyItsRowsNames) {
    // DeviceName(0) is the one spelling the default row accepts. Each variant below is refused:
    // extra or missing characters after the card number, another version, another stem, no leading
    // backslash prefix, or trailing junk.
    EXPECT_TRUE(Device(DeviceName(0)).IsOpen());
    for (const char* name : {"\\\\.\\TQDDASI_v631-00", "\\\\.\\TQDDASI_v631-",
                             "\\\\.\\TQDDASI_v631", "\\\\.\\TQDDASI_v630-0", "\\\\.\\TQDDIO_v631-0",
                             "TQDDASI_v631-0", "\\\\.\\TQDDASI_v631-0x"}) {
        EXPECT_FALSE(Device(std::string(name)).IsOpen()) << name;
    }

    // Switching the row changes which name opens. The default name stops working, and the name
    // built with stem "PlxDma" opens instead.
    ASSERT_TRUE(SetDriverRow(20));
    EXPECT_FALSE(Device(DeviceName(0)).IsOpen());
    Device plxDma(DeviceName(0, "PlxDma"));
    ASSERT_TRUE(plxDma.IsOpen());
    EXPECT_EQ(Find(plxDma, 0).Key.ApiIndex, 20);

    ASSERT_TRUE(SetDriverRow(21));
    // Row 21 answers a name that has no card suffix at all.
    EXPECT_TRUE(Device(std::string("\\\\.\\PlxSvc_v631")).IsOpen());
    // SetDriverRow refuses row 22.
    EXPECT_FALSE(SetDriverRow(22));
}

TEST_F(SimDriverTest, ReportsVersionAndRefusesUnknownRequests) {
    Device device;
    PLX_IOCTL_MESSAGE version = device.Send(PLX_IOCTL_DRIVER_VERSION);
    EXPECT_EQ(version.ReturnCode, ApiSuccess);
    // The version is one packed number. SetDriverVersion replaces it on the already open device,
    // with no reopen.
    EXPECT_EQ(version.value[0], 0x00060301u);
    SetDriverVersion(0x00060300);
    EXPECT_EQ(device.Send(PLX_IOCTL_DRIVER_VERSION).value[0], 0x00060300u);

    // An unknown code and a known request that the simulation does not serve both give
    // ApiUnsupportedFunction.
    EXPECT_EQ(device.Status(0x222008), ApiUnsupportedFunction);
    EXPECT_EQ(device.Status(PLX_IOCTL_EEPROM_PRESENT), ApiUnsupportedFunction);

    // Below Device, the raw platform call is refused for an input length of 135, for an output
    // length of 100, and for a handle that has been closed.
    PLX_IOCTL_MESSAGE message{};
    uint32_t returned = 0;
    auto handle = platform::CreateDeviceFile(DeviceName(0));
    EXPECT_FALSE(platform::DeviceIoControl(handle, PLX_IOCTL_DRIVER_VERSION, &message, 135,
                                           &message, sizeof(message), &returned));
    EXPECT_FALSE(platform::DeviceIoControl(handle, PLX_IOCTL_DRIVER_VERSION, &message,
                                           sizeof(message), &message, 100, &returned));
    platform::CloseDeviceHandle(handle);
    EXPECT_FALSE(platform::DeviceIoControl(handle, PLX_IOCTL_DRIVER_VERSION, &message,
                                           sizeof(message), &message, sizeof(message), &returned));
}

TEST_F(SimDriverTest, Bar3RoundTripAndRefusals) {
    // Logging is enabled before the device opens, so both writes below are recorded.
    ASSERT_TRUE(EnableRegisterWriteLog(0, true));
    Device device;
    device.Write(0x50, 0x12345678);
    EXPECT_EQ(device.Read(0x50), 0x12345678u);
    // PeekRegister reads card 0's state directly, which shows the write reached the card itself.
    EXPECT_EQ(PeekRegister(0, 0x50), 0x12345678u);
    // These match the defaults SimConfig falls back to in the test below: 0x5110 for the board ID
    // and 0x50103 for the FPGA version.
    EXPECT_EQ(device.Read(0x1C), 0x5110u);
    EXPECT_EQ(device.Read(0xF0), 0x50103u);
    device.Write(0x1C, 0);  // the board ID is wired
    EXPECT_EQ(device.Read(0x1C), 0x5110u);
    // The log keeps the ignored write to 0x1C as well, so it records what was written, not what
    // stuck.
    EXPECT_EQ(RegisterWriteLog(0), (std::vector<RegisterWrite>{{0x50, 0x12345678}, {0x1C, 0}}));

    // The fill pattern shows that no refused call below writes into the buffer.
    uint32_t buffer = 0xA5A5A5A5;
    for (bool write : {false, true}) {
        // BAR 2 takes line writes only, and not while READY# input is enabled.
        EXPECT_EQ(device.BarSpace(write, 0x50, &buffer, 2), write ? ApiFailed : ApiInvalidIndex);
        // Each line is refused for one thing: BAR 0, another value in the following argument,
        // offset 0x1000, offset 0x52 (not a multiple of four), and other values in the later
        // arguments. The last line passes a null buffer.
        EXPECT_EQ(device.BarSpace(write, 0x50, &buffer, 0), ApiInvalidIndex);
        EXPECT_EQ(device.BarSpace(write, 0x50, &buffer, 3, 1), ApiInvalidAccessType);
        EXPECT_EQ(device.BarSpace(write, 0x1000, &buffer), ApiInvalidAddress);
        EXPECT_EQ(device.BarSpace(write, 0x52, &buffer), ApiInvalidAddress);
        EXPECT_EQ(device.BarSpace(write, 0x50, &buffer, 3, 2, 8), ApiInvalidAddress);
        EXPECT_EQ(device.BarSpace(write, 0x50, &buffer, 3, 2, 4, 1), ApiInvalidAddress);
        EXPECT_EQ(device.BarSpace(write, 0x50, nullptr), ApiNullParam);
    }
    // Buffer, register and log are all unchanged, so none of the refused calls reached the card.
    EXPECT_EQ(buffer, 0xA5A5A5A5u);
    EXPECT_EQ(device.Read(0x50), 0x12345678u);
    EXPECT_EQ(RegisterWriteLog(0).size(), 2u);

    // After the log is cleared it stays empty. SetBoardId changes what 0x1C reads on the device
    // that is already open.
    ASSERT_TRUE(ClearRegisterWriteLog(0));
    EXPECT_TRUE(RegisterWriteLog(0).empty());
    SetBoardId(0x5100);
    EXPECT_EQ(device.Read(0x1C), 0x5100u);
}

TEST_F(SimDriverTest, MapsOnlyTheBar2Window) {
    Device device;
    Device other;
    // value[0] selects the BAR, and value[1] returns the address of the mapped window.
    PLX_IOCTL_MESSAGE map = device.Send(PLX_IOCTL_PCI_BAR_MAP, [](auto& m) { m.value[0] = 2; });
    ASSERT_EQ(map.ReturnCode, ApiSuccess);
    ASSERT_NE(map.value[1], 0u);
    auto* window = reinterpret_cast<volatile uint32_t*>(map.value[1]);
    // A word written through the first device's mapping is read through the second device's
    // mapping, so both map the same card memory.
    window[0x7FFC / 4] = 0xCAFEF00D;
    PLX_IOCTL_MESSAGE again = other.Send(PLX_IOCTL_PCI_BAR_MAP, [](auto& m) { m.value[0] = 2; });
    EXPECT_EQ(reinterpret_cast<volatile uint32_t*>(again.value[1])[0x7FFC / 4], 0xCAFEF00Du);

    // Mapping is refused for every BAR other than 2.
    for (uint64_t bar : {0, 1, 3, 5, 6}) {
        EXPECT_NE(device.Status(PLX_IOCTL_PCI_BAR_MAP, bar), ApiSuccess) << bar;
    }
    // Unmapping needs BAR 2 and the exact address the map returned. An address four bytes on, or
    // another BAR, gives ApiInvalidAddress.
    EXPECT_EQ(device.Status(PLX_IOCTL_PCI_BAR_UNMAP, 2, map.value[1] + 4), ApiInvalidAddress);
    EXPECT_EQ(device.Status(PLX_IOCTL_PCI_BAR_UNMAP, 3, map.value[1]), ApiInvalidAddress);
    EXPECT_EQ(device.Status(PLX_IOCTL_PCI_BAR_UNMAP, 2, map.value[1]), ApiSuccess);
}

TEST_F(SimDriverTest, ConfigurationSpaceAndLocalRegisters) {
    Device device;
    PLX_IOCTL_MESSAGE read =
        device.Send(PLX_IOCTL_PCI_REG_READ_FAST, [](auto& m) { m.value[1] = ~0ull; });
    EXPECT_EQ(read.ReturnCode, ApiSuccess);
    EXPECT_EQ(read.value[1], 0x51004B57u);
    // Offset 0x40 is writable and reads back. Offset 0x42, not a multiple of four, and offset
    // 0x1000 are both refused.
    EXPECT_EQ(device.Status(PLX_IOCTL_PCI_REG_WRITE_FAST, 0x40, 0xAABBCCDD), ApiSuccess);
    EXPECT_EQ(device.Send(PLX_IOCTL_PCI_REG_READ_FAST, [](auto& m) { m.value[0] = 0x40; }).value[1],
              0xAABBCCDDu);
    EXPECT_NE(device.Status(PLX_IOCTL_PCI_REG_READ_FAST, 0x42), ApiSuccess);
    EXPECT_NE(device.Status(PLX_IOCTL_PCI_REG_WRITE_FAST, 0x1000, 1), ApiSuccess);

    // Reads configuration space by the bus, slot and function set in the key, rather than through
    // the open card.
    auto byLocation = [&](uint8_t bus, uint8_t slot, uint8_t function, uint64_t offset) {
        return device.Send(PLX_IOCTL_PCI_REG_READ, [&](PLX_IOCTL_MESSAGE& m) {
            m.Key.bus = bus;
            m.Key.slot = slot;
            m.Key.function = function;
            m.value[0] = offset;
            m.value[1] = ~0ull;
        });
    };
    // Bus 0, slot 0 answers with the host chipset word, which SetHostChipsetWord replaces.
    EXPECT_EQ(byLocation(0, 0, 0, 0).value[1], 0x29A08086u);
    SetHostChipsetWord(0x25708086);
    EXPECT_EQ(byLocation(0, 0, 0, 0).value[1], 0x25708086u);
    // Bus 1 is card 0, and it shows the write made at 0x40 through the device. Bus 2 and slot 1
    // have no card here and read all ones.
    EXPECT_EQ(byLocation(1, 0, 0, 0).value[1], 0x51004B57u);
    EXPECT_EQ(byLocation(1, 0, 0, 0x40).value[1], 0xAABBCCDDu);
    EXPECT_EQ(byLocation(2, 0, 0, 0).value[1], 0xFFFFFFFFu);
    EXPECT_EQ(byLocation(1, 1, 0, 0).value[1], 0xFFFFFFFFu);

    // The written bit 16 reads back. Bit 17 is set as well, although it was not written.
    EXPECT_EQ(device.Status(PLX_IOCTL_PLX_REG_WRITE, 0x6C, 0x10000), ApiSuccess);
    // Bit 17 is USERi: the programming lines' input, undriven (1) here.
    EXPECT_EQ(device.Send(PLX_IOCTL_PLX_REG_READ, [](auto& m) { m.value[0] = 0x6C; }).value[1],
              0x30000u);
    // Only bit 6 of register 0x18 is checked, and it reads set.
    EXPECT_EQ(
        device.Send(PLX_IOCTL_PLX_REG_READ, [](auto& m) { m.value[0] = 0x18; }).value[1] & 0x40,
        0x40u);
    // Offset 0x200 is refused, and so is offset 0x6E, which is not a multiple of four.
    EXPECT_NE(device.Status(PLX_IOCTL_PLX_REG_READ, 0x200), ApiSuccess);
    EXPECT_NE(device.Status(PLX_IOCTL_PLX_REG_WRITE, 0x6E, 0), ApiSuccess);
}

TEST_F(SimDriverTest, CardStateLivesWhileHeld) {
    {
        Device device;
        // Opening and closing a second handle while this one is open does not reset the card, so 7
        // stays in the register.
        device.Write(0x50, 7);
        Device second;
        second.Close();
        EXPECT_EQ(device.Read(0x50), 7u);
    }
    // Nobody holds the card any more: it comes back fresh.
    Device device;
    // The first register read after the last holder has closed returns 0.
    EXPECT_EQ(device.Read(0x50), 0u);
}

// The environment is read as a whole; unusable values fall back one by one.
TEST(SimConfigTest, ParsesEnvironmentWithDefaults) {
    // The process id in the name keeps parallel runs apart. The file holds "x": a readable,
    // regular file that is not a transport stream. Later checks rely on that.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("sim-config-" + std::to_string(getpid()));
    std::ofstream(file) << "x";
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {{"VELMORA_SIM_CARDS", "010"},
                          {"VELMORA_SIM_BOARD_ID", "0x5100"},
                          {"VELMORA_SIM_FPGA_VERSION", "0x50000"},
                          {"VELMORA_SIM_CLOCK", "manual"},
                          {"VELMORA_SIM_VIDEO_INPUT", "loopback"},
                          {"VELMORA_SIM_ASI_INPUT", "loopback"}};
    // Each variable's earlier value is saved, or nullopt if it was unset. Restoring then unsets
    // the variables that were absent at the start.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name :
         {"VELMORA_SIM_CARDS", "VELMORA_SIM_BOARD_ID", "VELMORA_SIM_FPGA_VERSION",
          "VELMORA_SIM_CLOCK", "VELMORA_SIM_VIDEO_INPUT", "VELMORA_SIM_ASI_INPUT",
          "VELMORA_SIM_STATE_DIR"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    for (const Case& c : cases)
        setenv(c.name, c.value, 1);
    SimConfig config = SimConfig::FromEnvironment();
    EXPECT_EQ(config.cardCount, 10u);  // decimal, a leading 0 or not
    EXPECT_EQ(config.boardId, 0x5100u);
    EXPECT_EQ(config.fpgaVersion, 0x50000u);
    EXPECT_EQ(config.clock, ClockMode::Manual);
    EXPECT_EQ(config.videoInput, VideoInput::Loopback);
    EXPECT_EQ(config.asiInput, AsiInput::Loopback);

    // The path of an existing file selects File input and keeps that path.
    setenv("VELMORA_SIM_ASI_INPUT", file.c_str(), 1);
    config = SimConfig::FromEnvironment();
    EXPECT_EQ(config.asiInput, AsiInput::File);
    EXPECT_EQ(config.asiFile, file.string());

    // A state folder under a file cannot be made.
    const std::string stateDir = (file / "state").string();
    // Each value is unusable in its own way: a count of 17, an unaccepted board ID, text that is
    // not a number, unknown words, a missing file, and a state folder under a file.
    const Case bad[] = {{"VELMORA_SIM_CARDS", "17"},
                        {"VELMORA_SIM_BOARD_ID", "0x5111"},
                        {"VELMORA_SIM_FPGA_VERSION", "v5"},
                        {"VELMORA_SIM_CLOCK", "fast"},
                        {"VELMORA_SIM_VIDEO_INPUT", "camera"},
                        {"VELMORA_SIM_ASI_INPUT", "/no/such/file.ts"},
                        {"VELMORA_SIM_STATE_DIR", stateDir.c_str()}};
    for (const Case& c : bad)
        setenv(c.name, c.value, 1);
    ::testing::internal::CaptureStderr();
    config = SimConfig::FromEnvironment();
    const std::string complaints = ::testing::internal::GetCapturedStderr();
    // Both complaints quote the offending value, and the state-folder complaint also names its
    // variable.
    EXPECT_NE(complaints.find("\"/no/such/file.ts\""), std::string::npos);
    EXPECT_NE(complaints.find("VELMORA_SIM_STATE_DIR=\"" + stateDir + "\""), std::string::npos);
    // Each field falls back to its own default on its own, whatever the other fields hold.
    EXPECT_EQ(config.cardCount, 1u);
    EXPECT_EQ(config.boardId, 0x5110u);
    EXPECT_EQ(config.fpgaVersion, 0x50103u);
    EXPECT_EQ(config.clock, ClockMode::Realtime);
    EXPECT_EQ(config.videoInput, VideoInput::Pattern);
    // A file that cannot be played is still the input (without a signal),
    // never the generator standing in for it.
    EXPECT_EQ(config.asiInput, AsiInput::File);
    EXPECT_EQ(config.asiFile, "/no/such/file.ts");
    // A negative count also falls back to 1.
    setenv("VELMORA_SIM_CARDS", "-1", 1);
    EXPECT_EQ(SimConfig::FromEnvironment().cardCount, 1u);

    // Sets or unsets every saved variable so that it matches the state at the start of the test.
    const auto restore = [&] {
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    };
    // Restoring first means only VELMORA_SIM_ASI_INPUT differs from the caller's environment in
    // the loop below.
    restore();
    // The line on a file that gives no signal names why, and only that.
    const std::string pipe = file.string() + ".pipe";
    const std::string locked = file.string() + ".locked";
    // The FIFO exists but is not a regular file. The locked file has content, so only its mode can
    // make it unreadable.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::ofstream(locked) << std::string(188 * 4, '\x47');
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    std::vector<std::pair<std::string, std::string>> causes = {
        {"/no/such/file.ts", "the file is missing"},
        {file.string() + "/under-a-file.ts", "the file is missing"},
        {file.parent_path().string(), "the file cannot be read (it is a folder)"},
        {pipe, "the file cannot be read (it is not a regular file)"},
        {file.string(), "the file is not a transport stream"}};
    // Root reads a file whatever its mode says.
    if (geteuid() != 0) causes.emplace_back(locked, "the file cannot be read (Permission denied)");
    // Each path produces exactly one stderr line naming its cause, and asiFile still keeps the
    // path.
    for (const auto& [path, cause] : causes) {
        setenv("VELMORA_SIM_ASI_INPUT", path.c_str(), 1);
        ::testing::internal::CaptureStderr();
        config = SimConfig::FromEnvironment();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "velmora sim: VELMORA_SIM_ASI_INPUT=\"" + path +
                      "\" is not usable; using an input without a signal (" + cause + ")\n");
        EXPECT_EQ(config.asiFile, path);
    }
    restore();
    // Removes the three files this test made. The folder under the file was never created.
    for (const std::string& path : {file.string(), pipe, locked})
        std::filesystem::remove(path);
}

// A state folder that others may write in, a link or another user's is not
// used: whoever may put names in it decides where the card's files lead. The
// line names the variable the folder came from; a relative XDG_STATE_HOME
// counts as unset, since it would move with the current folder.
TEST(SimConfigTest, StateFolderIsUsedOnlyWhenThisUsersAlone) {
    namespace fs = std::filesystem;
    // The state folder the environment gives the test; every folder below is made inside it.
    const std::string own = std::getenv("VELMORA_SIM_STATE_DIR");
    constexpr const char* kVariables[] = {"VELMORA_SIM_STATE_DIR", "XDG_STATE_HOME", "HOME"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : kVariables) {
        const char* value = std::getenv(name);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::string complaints;
    // The folder chosen with only these of the variables set.
    const auto choose = [&](std::initializer_list<std::pair<const char*, fs::path>> settings) {
        for (const char* name : kVariables)
            unsetenv(name);
        for (const auto& [name, value] : settings)
            setenv(name, value.c_str(), 1);
        ::testing::internal::CaptureStderr();
        const std::string chosen = SimConfig::FromEnvironment().stateDir;
        complaints = ::testing::internal::GetCapturedStderr();
        for (size_t i = 0; i < std::size(kVariables); ++i) {
            if (saved[i]) {
                setenv(kVariables[i], saved[i]->c_str(), 1);
            } else {
                unsetenv(kVariables[i]);
            }
        }
        return chosen;
    };
    // A refusal gives an empty stateDir and a warning that settings last only while the card is
    // open. The warning names the variable used, and when that is not the first variable, it does
    // not mention VELMORA_SIM_STATE_DIR.
    const auto expectRefused = [&](const char* variable, const fs::path& value) {
        EXPECT_EQ(choose({{variable, value}}), "") << value;
        EXPECT_NE(complaints.find("settings last only while the card is open"), std::string::npos)
            << value;
        EXPECT_NE(complaints.find(variable), std::string::npos) << complaints;
        if (std::string_view(variable) != kVariables[0]) {
            EXPECT_EQ(complaints.find(kVariables[0]), std::string::npos) << complaints;
        }
    };
    const fs::path shared = fs::path(own) / "shared", link = fs::path(own) / "link";
    const fs::path xdg = fs::path(own) / "xdg", home = fs::path(own) / "home";
    // perms::all makes these folders writable by others, which is why they are refused. The nested
    // paths are the ones derived from XDG_STATE_HOME and HOME.
    for (const fs::path& dir : {shared, xdg / "velmora/sim", home / ".local/state/velmora/sim"}) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::all);
    }
    // The link points at the test's own folder, and it is refused both with and without a trailing
    // slash.
    fs::create_directory_symlink(own, link);
    for (const fs::path& dir : {shared, link, link / ""})
        expectRefused("VELMORA_SIM_STATE_DIR", dir);
    expectRefused("XDG_STATE_HOME", xdg);
    expectRefused("HOME", home);
    // The relative XDG_STATE_HOME counts as unset, so the choice falls through to HOME. ownHome is
    // not created here, yet it is still returned.
    const fs::path ownHome = fs::path(own) / "own-home";
    EXPECT_EQ(
        choose({{"XDG_STATE_HOME", fs::relative(xdg, fs::current_path())}, {"HOME", ownHome}}),
        (ownHome / ".local/state/velmora/sim").string());

    const passwd* nobody = getpwnam("nobody");
    // Changing a folder's owner to nobody needs root, so the test skips without it.
    if (getuid() != 0 || !nobody)
        GTEST_SKIP() << "another user's folder needs root and a user nobody";
    const fs::path theirs = fs::path(own) / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    expectRefused("VELMORA_SIM_STATE_DIR", theirs);
}

}  // namespace
}  // namespace velmora::sim::testing
