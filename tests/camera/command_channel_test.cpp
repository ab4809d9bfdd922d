// The command channel: the bytes every command puts in front of the driver, and how each command
// moves the camera state, what it logs and what it returns.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "app/app_state.h"
#include "camera/camera.h"
#include "monitor/monitor.h"
#include "platform/os.h"
#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/harness.h"

namespace {

using RequestBytes = std::array<std::uint8_t, 1024>;

os::Handle OpenCaptureDevice() {
    return os::CreateFileW(L"MDK1:", os::GENERIC_READ, os::FILE_SHARE_READ, os::OPEN_EXISTING, 0);
}

// The configuration fields as a caller sets them in the program's record.
struct ConfigValues {
    std::int32_t active;
    std::uint8_t level[4];
    std::uint8_t option;
    std::int16_t width;
    std::int16_t height;
    std::int32_t mode;
    std::int32_t rotation;
    std::int32_t stopMode;
    std::int32_t wasRunning;
    std::int16_t stopReason;
};

void WriteConfig(const ConfigValues& values) {
    appState.config.active = values.active;
    std::memcpy(appState.config.level, values.level, sizeof values.level);
    appState.config.option = values.option;
    appState.config.width = values.width;
    appState.config.height = values.height;
    appState.config.mode = values.mode;
    appState.config.rotation = values.rotation;
    appState.config.stopMode = values.stopMode;
    appState.config.wasRunning = values.wasRunning;
    appState.config.stopReason = values.stopReason;
}

// Values no caller would write, with every byte different from every other, so that a byte
// copied to the wrong place, dropped or left over from an earlier request shows.
ConfigValues DistinctValues(std::uint8_t base) {
    auto word = [base](int first) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) {
            value = (value << 8) | static_cast<std::uint8_t>(base + first + i);
        }
        return static_cast<std::int32_t>(value);
    };
    auto half = [base](int first) {
        return static_cast<std::int16_t>(static_cast<std::uint8_t>(base + first) |
                                         (static_cast<std::uint8_t>(base + first + 1) << 8));
    };
    ConfigValues v{};
    v.active = word(1);
    for (int i = 0; i < 4; ++i) {
        v.level[i] = static_cast<std::uint8_t>(base + 5 + i);
    }
    v.option = static_cast<std::uint8_t>(base + 9);
    v.width = half(10);
    v.height = half(12);
    v.mode = word(14);
    v.rotation = word(18);
    v.stopMode = word(22);
    v.wasRunning = word(26);
    v.stopReason = half(30);
    return v;
}

template <typename T>
void PutLittleEndian(RequestBytes& bytes, std::size_t offset, T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

// What the driver takes in the payload field of the program's one request record (the address
// of its byte 16 on a 32-bit target, the offset 16 on a wider host).
std::uint32_t PayloadFieldOfTheProgramsRequest() {
    return sim::PayloadReferenceAt(reinterpret_cast<std::uintptr_t>(&appState.request));
}

// The request as the driver must receive it, laid out from the wire format's offsets alone.
RequestBytes ExpectedRequest(std::uint32_t command, const ConfigValues& v) {
    RequestBytes bytes{};
    PutLittleEndian<std::uint32_t>(bytes, 0, 0);
    PutLittleEndian<std::uint32_t>(bytes, 4, command);
    PutLittleEndian<std::uint16_t>(bytes, 8, 52);
    PutLittleEndian<std::uint32_t>(bytes, 12, PayloadFieldOfTheProgramsRequest());
    constexpr std::size_t c = 16;
    PutLittleEndian(bytes, c + 0, v.active);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[c + 4 + i] = v.level[i];
    }
    bytes[c + 24] = v.option;
    PutLittleEndian(bytes, c + 26, v.width);
    PutLittleEndian(bytes, c + 28, v.height);
    PutLittleEndian(bytes, c + 32, v.mode);
    PutLittleEndian(bytes, c + 36, v.rotation);
    PutLittleEndian(bytes, c + 40, v.stopMode);
    PutLittleEndian(bytes, c + 44, v.wasRunning);
    PutLittleEndian(bytes, c + 48, v.stopReason);
    return bytes;
}

std::string ByteDifferences(const std::uint8_t* actual, const RequestBytes& expected) {
    std::string text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (actual[i] != expected[i]) {
            char line[64];
            std::snprintf(line, sizeof line, "byte %zu: 0x%02X, expected 0x%02X\n", i, actual[i],
                          expected[i]);
            text += line;
        }
    }
    return text;
}

TEST(CameraRequest, EachCommandReachesTheDriverAsTheWholeRecordWithTheCurrentConfiguration) {
    sim::Device device;
    appState.hDevice = OpenCaptureDevice();
    ASSERT_NE(appState.hDevice, os::INVALID_HANDLE_VALUE);

    // In the order a camera start sends them, so that none is suppressed; each with other
    // configuration values, so that every copy must have been taken just before its call.
    struct Step {
        os::Dword command;
        std::uint8_t base;
    };
    const Step steps[] = {
        {CAM_CMD_STOP, 0x10},
        {CAM_CMD_INIT, 0x30},
        {CAM_CMD_CONFIG, 0x50},
        {CAM_CMD_START, 0x70},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(sim::CameraCommandName(step.command));
        const ConfigValues values = DistinctValues(step.base);
        WriteConfig(values);
        const auto index = static_cast<std::uint32_t>(device.RequestCount());

        EXPECT_EQ(CameraPinRunStart(step.command), 1u);

        ASSERT_EQ(device.RequestCount(), index + 1u);
        const sim::RequestRecord record = device.Request(index);
        EXPECT_EQ(record.code, 0x88000408u);
        EXPECT_EQ(record.input_length, 1024u);
        EXPECT_FALSE(record.has_output);
        EXPECT_TRUE(record.accepted);
        EXPECT_EQ(ByteDifferences(record.bytes, ExpectedRequest(step.command, values)), "");
    }
}

TEST(CameraRequest, DriverDecodesTheSentConfigurationAsTheProgramWroteIt) {
    sim::Device device;
    appState.hDevice = OpenCaptureDevice();
    WriteConfig(DistinctValues(0x20));

    ASSERT_EQ(CameraPinRunStart(CAM_CMD_STOP), 1u);

    const sim::CameraRequestView view = sim::DecodeCameraRequest(device.Request(0).bytes);
    EXPECT_EQ(view.channel, 0u);
    EXPECT_EQ(view.command, sim::kCameraStop);
    EXPECT_EQ(view.payloadLength, 52u);
    EXPECT_EQ(view.payload, PayloadFieldOfTheProgramsRequest());
    EXPECT_TRUE(view.reserved_zero);
    const CameraConfig& sent = appState.config;
    EXPECT_EQ(view.config.active, sent.active);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(view.config.level[i], sent.level[i]) << "level " << i;
    }
    EXPECT_EQ(view.config.option, sent.option);
    EXPECT_EQ(view.config.width, sent.width);
    EXPECT_EQ(view.config.height, sent.height);
    EXPECT_EQ(view.config.mode, sent.mode);
    EXPECT_EQ(view.config.rotation, sent.rotation);
    EXPECT_EQ(view.config.stopMode, sent.stopMode);
    EXPECT_EQ(view.config.wasRunning, sent.wasRunning);
    EXPECT_EQ(view.config.stopReason, sent.stopReason);
    EXPECT_TRUE(view.config.reserved_zero);
}

// Outside the configuration, a single byte set anywhere is either a header field or one of the
// request's reserved bytes, which must then read as not zero: the decoder misses no byte.
TEST(CameraRequest, EveryByteOutsideTheConfigurationIsAHeaderFieldOrReserved) {
    for (std::size_t offset = 0; offset < sim::kCameraRequestBytes; ++offset) {
        if (offset >= sim::kCameraPayloadOffset &&
            offset < sim::kCameraPayloadOffset + sim::kCameraConfigBytes) {
            continue;
        }
        RequestBytes request{};
        request[offset] = 0xA5;
        const sim::CameraRequestView view = sim::DecodeCameraRequest(request.data());
        const bool header =
            view.channel != 0 || view.command != 0 || view.payloadLength != 0 || view.payload != 0;
        const bool in_header = offset < 10 || (offset >= 12 && offset < sim::kCameraPayloadOffset);
        EXPECT_EQ(header, in_header) << "request byte " << offset;
        EXPECT_EQ(view.reserved_zero, in_header) << "request byte " << offset;
        EXPECT_TRUE(view.config.reserved_zero) << "request byte " << offset;
    }
}

// The field a configuration byte belongs to, by the wire format.
const char* FieldAtOffset(std::size_t offset) {
    struct Range {
        std::size_t first;
        std::size_t last;
        const char* field;
    };
    static const Range kLayout[] = {
        {0, 3, "active"},       {4, 7, "level"},      {8, 23, "reserved"},  {24, 24, "option"},
        {25, 25, "reserved"},   {26, 27, "width"},    {28, 29, "height"},   {30, 31, "reserved"},
        {32, 35, "mode"},       {36, 39, "rotation"}, {40, 43, "stopMode"}, {44, 47, "wasRunning"},
        {48, 49, "stopReason"}, {50, 51, "reserved"},
    };
    for (const Range& r : kLayout) {
        if (offset >= r.first && offset <= r.last) {
            return r.field;
        }
    }
    return "outside";
}

std::string ProgramFieldsSet(const CameraConfig& c) {
    std::string fields;
    auto add = [&fields](bool set, const char* name) {
        if (set) {
            fields += fields.empty() ? name : std::string(",") + name;
        }
    };
    add(c.active != 0, "active");
    add(c.level[0] != 0 || c.level[1] != 0 || c.level[2] != 0 || c.level[3] != 0, "level");
    add(c.option != 0, "option");
    add(c.width != 0, "width");
    add(c.height != 0, "height");
    add(c.mode != 0, "mode");
    add(c.rotation != 0, "rotation");
    add(c.stopMode != 0, "stopMode");
    add(c.wasRunning != 0, "wasRunning");
    add(c.stopReason != 0, "stopReason");
    return fields.empty() ? "reserved" : fields;
}

std::string DriverFieldsSet(const sim::CameraConfigView& v) {
    std::string fields;
    auto add = [&fields](bool set, const char* name) {
        if (set) {
            fields += fields.empty() ? name : std::string(",") + name;
        }
    };
    add(v.active != 0, "active");
    add(v.level[0] != 0 || v.level[1] != 0 || v.level[2] != 0 || v.level[3] != 0, "level");
    add(v.option != 0, "option");
    add(v.width != 0, "width");
    add(v.height != 0, "height");
    add(v.mode != 0, "mode");
    add(v.rotation != 0, "rotation");
    add(v.stopMode != 0, "stopMode");
    add(v.wasRunning != 0, "wasRunning");
    add(v.stopReason != 0, "stopReason");
    add(!v.reserved_zero, "reserved");
    return fields;
}

// The program's record and the driver's decoder are two separate statements of one wire format:
// a single byte set anywhere must land in the same field for both.
TEST(CameraRequest, EveryConfigurationByteBelongsToTheSameFieldForProgramAndDriver) {
    for (std::size_t offset = 0; offset < sizeof(CameraConfig); ++offset) {
        SCOPED_TRACE("configuration byte " + std::to_string(offset));
        CameraConfig config = {};
        reinterpret_cast<std::uint8_t*>(&config)[offset] = 0xA5;
        RequestBytes request{};
        std::memcpy(request.data() + 16, &config, sizeof config);

        EXPECT_EQ(ProgramFieldsSet(config), FieldAtOffset(offset));
        EXPECT_EQ(DriverFieldsSet(sim::DecodeCameraRequest(request.data()).config),
                  FieldAtOffset(offset));
    }
}

// --- The state table ---

enum class Condition : std::uint8_t {
    kAccepted,           // the driver accepts
    kRefused,            // the driver refuses this command once
    kSuspendDuringCall,  // the power monitor records a suspend while the driver has the request
    kNoDevice,           // no device is open
};

struct StateCase {
    const char* name;
    CameraState before;
    os::Dword command;
    Condition condition;
    bool sent;  // the request reached the driver
    CameraState after;
    std::vector<std::string> lines;
    os::Dword result;
};

std::ostream& operator<<(std::ostream& out, const StateCase& c) {
    return out << c.name;
}

const std::string kStopAccepted = "CameraPinRunStart -- 1: err code: 1 \r\n";
const std::string kStopRefused = "CameraPinRunStart -- 1: err code: 0 \r\n";
const std::string kInitBegin = "CameraPinRunStart -- 2: begin init \r\n";
const std::string kInitAccepted = "CameraPinRunStart -- 2: err code: 1 \r\n";
const std::string kInitRefused = "CameraPinRunStart -- 2: err code: 0 \r\n";
const std::string kInitSuppressed = "CameraPinRunStart -- 6: err code: 1 \r\n";
const std::string kBegin4 = "CameraPinRunStart -- 4: begin config & start \r\n";
const std::string kAccepted4 = "CameraPinRunStart -- 4: err code: 1 \r\n";
const std::string kRefused4 = "CameraPinRunStart -- 4: err code: 0 \r\n";
const std::string kSuspendLine = "Received suspend message, turn off 5150. \r\n";

std::string LastErrorLine(int error) {
    return "InitCamera -- GetLastErr: " + std::to_string(error) + " \r\n";
}

// The driver's answer to a refusal (ERROR_GEN_FAILURE), and the platform's to a call without
// an open device (ERROR_INVALID_HANDLE).
constexpr int kRefusedError = 31;
constexpr int kNoDeviceError = 6;

using enum Condition;

const StateCase kStateCases[] = {
    // A stop is always sent and always ends stopped, a suspend included.
    {"StopFromStopped",
     CAM_STOPPED,
     CAM_CMD_STOP,
     kAccepted,
     true,
     CAM_STOPPED,
     {kStopAccepted},
     1},
    {"StopFromInitialised",
     CAM_INITIALISED,
     CAM_CMD_STOP,
     kAccepted,
     true,
     CAM_STOPPED,
     {kStopAccepted},
     1},
    {"StopFromConfigured",
     CAM_CONFIGURED,
     CAM_CMD_STOP,
     kAccepted,
     true,
     CAM_STOPPED,
     {kStopAccepted},
     1},
    {"StopFromRunning",
     CAM_RUNNING,
     CAM_CMD_STOP,
     kAccepted,
     true,
     CAM_STOPPED,
     {kStopAccepted},
     1},
    {"StopFromSuspended",
     CAM_SUSPENDED,
     CAM_CMD_STOP,
     kAccepted,
     true,
     CAM_STOPPED,
     {kStopAccepted},
     1},
    {"StopRefused", CAM_RUNNING, CAM_CMD_STOP, kRefused, true, CAM_STOPPED, {kStopRefused}, 0},
    {"StopWithoutDevice",
     CAM_RUNNING,
     CAM_CMD_STOP,
     kNoDevice,
     false,
     CAM_STOPPED,
     {kStopRefused},
     0},
    {"StopWithSuspendDuringCall",
     CAM_RUNNING,
     CAM_CMD_STOP,
     kSuspendDuringCall,
     true,
     CAM_STOPPED,
     {kSuspendLine, kStopAccepted},
     1},

    // An init is sent unless the camera is initialised already, and counts as done even when
    // the driver refuses it.
    {"InitFromStopped",
     CAM_STOPPED,
     CAM_CMD_INIT,
     kAccepted,
     true,
     CAM_INITIALISED,
     {kInitBegin, kInitAccepted, LastErrorLine(0)},
     1},
    {"InitFromConfigured",
     CAM_CONFIGURED,
     CAM_CMD_INIT,
     kAccepted,
     true,
     CAM_INITIALISED,
     {kInitBegin, kInitAccepted, LastErrorLine(0)},
     1},
    {"InitFromRunning",
     CAM_RUNNING,
     CAM_CMD_INIT,
     kAccepted,
     true,
     CAM_INITIALISED,
     {kInitBegin, kInitAccepted, LastErrorLine(0)},
     1},
    {"InitFromSuspended",
     CAM_SUSPENDED,
     CAM_CMD_INIT,
     kAccepted,
     true,
     CAM_INITIALISED,
     {kInitBegin, kInitAccepted, LastErrorLine(0)},
     1},
    {"InitWhileInitialised",
     CAM_INITIALISED,
     CAM_CMD_INIT,
     kAccepted,
     false,
     CAM_INITIALISED,
     {kInitSuppressed},
     1},
    {"InitRefused",
     CAM_STOPPED,
     CAM_CMD_INIT,
     kRefused,
     true,
     CAM_INITIALISED,
     {kInitBegin, kInitRefused, LastErrorLine(kRefusedError)},
     0},
    {"InitWithoutDevice",
     CAM_STOPPED,
     CAM_CMD_INIT,
     kNoDevice,
     false,
     CAM_INITIALISED,
     {kInitBegin, kInitRefused, LastErrorLine(kNoDeviceError)},
     0},
    {"InitWithSuspendDuringCall",
     CAM_STOPPED,
     CAM_CMD_INIT,
     kSuspendDuringCall,
     true,
     CAM_INITIALISED,
     {kInitBegin, kSuspendLine, kInitAccepted, LastErrorLine(0)},
     1},

    // A configure is sent unless the camera is configured already, and never leaves a suspend.
    {"ConfigFromStopped",
     CAM_STOPPED,
     CAM_CMD_CONFIG,
     kAccepted,
     true,
     CAM_CONFIGURED,
     {kBegin4, kAccepted4},
     1},
    {"ConfigFromInitialised",
     CAM_INITIALISED,
     CAM_CMD_CONFIG,
     kAccepted,
     true,
     CAM_CONFIGURED,
     {kBegin4, kAccepted4},
     1},
    {"ConfigFromRunning",
     CAM_RUNNING,
     CAM_CMD_CONFIG,
     kAccepted,
     true,
     CAM_CONFIGURED,
     {kBegin4, kAccepted4},
     1},
    {"ConfigWhileConfigured",
     CAM_CONFIGURED,
     CAM_CMD_CONFIG,
     kAccepted,
     false,
     CAM_CONFIGURED,
     {},
     1},
    {"ConfigFromSuspended",
     CAM_SUSPENDED,
     CAM_CMD_CONFIG,
     kAccepted,
     true,
     CAM_SUSPENDED,
     {kBegin4, kAccepted4},
     1},
    {"ConfigRefused",
     CAM_INITIALISED,
     CAM_CMD_CONFIG,
     kRefused,
     true,
     CAM_CONFIGURED,
     {kBegin4, kRefused4},
     0},
    {"ConfigWithSuspendDuringCall",
     CAM_INITIALISED,
     CAM_CMD_CONFIG,
     kSuspendDuringCall,
     true,
     CAM_SUSPENDED,
     {kBegin4, kSuspendLine, kAccepted4},
     1},

    // A start is sent unless the camera is running already, and never leaves a suspend.
    {"StartFromStopped",
     CAM_STOPPED,
     CAM_CMD_START,
     kAccepted,
     true,
     CAM_RUNNING,
     {kBegin4, kAccepted4},
     1},
    {"StartFromInitialised",
     CAM_INITIALISED,
     CAM_CMD_START,
     kAccepted,
     true,
     CAM_RUNNING,
     {kBegin4, kAccepted4},
     1},
    {"StartFromConfigured",
     CAM_CONFIGURED,
     CAM_CMD_START,
     kAccepted,
     true,
     CAM_RUNNING,
     {kBegin4, kAccepted4},
     1},
    {"StartWhileRunning", CAM_RUNNING, CAM_CMD_START, kAccepted, false, CAM_RUNNING, {}, 1},
    {"StartFromSuspended",
     CAM_SUSPENDED,
     CAM_CMD_START,
     kAccepted,
     true,
     CAM_SUSPENDED,
     {kBegin4, kAccepted4},
     1},
    {"StartRefused",
     CAM_CONFIGURED,
     CAM_CMD_START,
     kRefused,
     true,
     CAM_RUNNING,
     {kBegin4, kRefused4},
     0},
    {"StartWithoutDevice",
     CAM_CONFIGURED,
     CAM_CMD_START,
     kNoDevice,
     false,
     CAM_RUNNING,
     {kBegin4, kRefused4},
     0},
    {"StartWithSuspendDuringCall",
     CAM_CONFIGURED,
     CAM_CMD_START,
     kSuspendDuringCall,
     true,
     CAM_SUSPENDED,
     {kBegin4, kSuspendLine, kAccepted4},
     1},
};

class CommandState : public ::testing::TestWithParam<StateCase> {};

TEST_P(CommandState, SendsLogsAndMovesTheStateAsTheTableSays) {
    const StateCase& c = GetParam();
    sim::Device device;
    if (c.condition != kNoDevice) {
        appState.hDevice = OpenCaptureDevice();
        ASSERT_NE(appState.hDevice, os::INVALID_HANDLE_VALUE);
    }
    if (c.condition == kSuspendDuringCall) {
        // The power monitor waits for its notifications; the suspend reaches it while the
        // driver holds the request, and it runs before the device call returns.
        ASSERT_EQ(CAMERA_InitPowerMonitorThread(), os::TRUE);
        ASSERT_TRUE(device.Settle());
        device.Driver().DuringNext(c.command, [&device] { device.Suspend(); });
    }
    if (c.condition == kRefused) {
        device.Driver().Refuse(c.command, 1);
    }
    appState.cameraState = c.before;
    const std::size_t trace_mark = device.TraceSize();
    const std::size_t requests_before = device.RequestCount();

    EXPECT_EQ(CameraPinRunStart(c.command), c.result);

    EXPECT_EQ(appState.cameraState.load(), c.after);
    EXPECT_EQ(sim::DebugLines(device.TraceSince(trace_mark)), c.lines);
    ASSERT_EQ(device.RequestCount() - requests_before, c.sent ? 1u : 0u);
    if (c.sent) {
        const sim::RequestRecord record =
            device.Request(static_cast<std::uint32_t>(requests_before));
        EXPECT_EQ(sim::DecodeCameraRequest(record.bytes).command, c.command);
        EXPECT_EQ(record.accepted, c.condition != kRefused);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandState, ::testing::ValuesIn(kStateCases),
                         [](const ::testing::TestParamInfo<StateCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
