#include "fuzz/fuzz_device.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "platform/os.h"
#include "platform/sim/device_model.h"
#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/trace.h"
#include "resources/string_table.h"
#include "tools/program_image.h"

namespace fuzz {
namespace {

// The handles and threads of a started camera: five events, the instance mutex, two monitor
// threads, the power queue and its subscription, the capture device. Only a failed start or an
// exit closes any of them, and nothing creates more.
constexpr std::size_t kEvents = 5;
constexpr std::size_t kMutexes = 1;
constexpr std::size_t kThreadHandles = 2;
constexpr std::size_t kQueues = 1;
constexpr std::size_t kDevices = 1;
constexpr std::size_t kSubscriptions = 1;
// The window thread and both monitor threads.
constexpr std::size_t kRunningThreads = 3;

// Stands in front of the simulated capture driver under its device name and checks every
// request before the driver sees it. The trace keeps only a bounded number of requests, and a
// fuzz run sends far more, so the check has to happen as each one arrives.
class CheckingDriver final : public sim::DeviceModel {
  public:
    explicit CheckingDriver(sim::CaptureDriver& driver) : driver_(driver) {}

    os::Dword Open(os::Dword desired_access, os::Dword share_mode, os::Dword creation_disposition,
                   os::Dword flags) override {
        return driver_.Open(desired_access, share_mode, creation_disposition, flags);
    }

    bool IoControl(os::Dword code, const std::uint8_t* input, os::Dword input_length,
                   std::uintptr_t caller_address, void* output, os::Dword output_length,
                   os::Dword* bytes_returned, os::Dword* error) override {
        Require(code == sim::kCameraControlCode, "request with another control code", code);
        Require(input_length == sim::kCameraRequestBytes, "request of another length",
                input_length);
        Require(output == nullptr && output_length == 0 && bytes_returned == nullptr,
                "request with an output buffer", output_length);
        const sim::CameraRequestView request = sim::DecodeCameraRequest(input);
        Require(sim::CameraCommandName(request.command) != nullptr, "unknown command",
                request.command);
        Require(request.channel == 0, "request on another channel", request.channel);
        Require(request.payloadLength == sim::kCameraConfigBytes, "payload length",
                request.payloadLength);
        Require(request.payload == sim::PayloadReferenceAt(caller_address), "payload reference",
                request.payload);
        Require(request.reserved_zero, "reserved request bytes not zero");
        Require(request.config.reserved_zero, "reserved configuration bytes not zero");
        const std::int32_t rotation = request.config.rotation;
        Require(rotation >= 0 && rotation <= 3, "rotation", rotation);
        const bool upright = rotation == 0 || rotation == 2;
        Require(request.config.width == (upright ? 480 : 272), "width for the rotation",
                request.config.width);
        Require(request.config.height == (upright ? 272 : 480), "height for the rotation",
                request.config.height);
        return driver_.IoControl(code, input, input_length, caller_address, output, output_length,
                                 bytes_returned, error);
    }

    void DuringCall(os::Dword code) override { driver_.DuringCall(code); }

  private:
    sim::CaptureDriver& driver_;
};

}  // namespace

sim::ProgramImage ProgramImage() {
    return sim::tool::ViewerProgram();
}

void Violation(const char* what, long long value) {
    std::fprintf(stderr, "fuzz: invariant broken: %s (%lld)\n", what, value);
    std::fflush(stderr);
    __builtin_trap();
}

void SettleOrDie(sim::Device& device) {
    Require(device.Settle(), "the program did not settle");
}

sim::Device& BootDevice() {
    // Never destroyed: the program's threads stay blocked on the device until the process ends.
    static sim::Device* device = nullptr;
    if (device != nullptr) {
        return *device;
    }
    device = new sim::Device();
    static CheckingDriver checking(device->Driver());
    device->RegisterDevice(sim::kCaptureDeviceName, &checking);
    device->Boot(ProgramImage());
    SettleOrDie(*device);
    device->Driver().PlugIn();
    SettleOrDie(*device);
    device->Driver().PictureLocked();
    SettleOrDie(*device);
    Require(device->MainWindowView().visible, "the picture did not come to the screen at boot");
    CheckInvariants(*device);
    return *device;
}

void CheckInvariants(const sim::Device& device) {
    Require(!device.Exited(), "the program exited", device.ExitCode().value_or(-1));
    const struct {
        sim::ObjectKind kind;
        std::size_t expected;
    } handles[] = {
        {sim::ObjectKind::kEvent, kEvents},
        {sim::ObjectKind::kMutex, kMutexes},
        {sim::ObjectKind::kThread, kThreadHandles},
        {sim::ObjectKind::kMessageQueue, kQueues},
        {sim::ObjectKind::kDevice, kDevices},
        {sim::ObjectKind::kPowerNotification, kSubscriptions},
    };
    // One walk of the handles for every kind: the check runs after every action of an input.
    const std::array<std::size_t, sim::kObjectKindCount> counts = device.OpenHandlesByKind();
    for (const auto& h : handles) {
        const std::size_t open = counts[static_cast<std::size_t>(h.kind)];
        if (open != h.expected) {
            std::fprintf(stderr, "fuzz: %s handles open: %zu, expected %zu\n",
                         sim::ObjectKindName(h.kind), open, h.expected);
            Violation("handles open", static_cast<long long>(open));
        }
    }
    Require(device.LiveThreads() == kRunningThreads, "threads running",
            static_cast<long long>(device.LiveThreads()));
}

void PrintDebugLinesIfAsked(const sim::Device& device, std::size_t from) {
    static const bool asked = std::getenv("ZELTAVO_FUZZ_TRACE") != nullptr;
    if (!asked) {
        return;
    }
    for (const std::string& line : sim::DebugLines(device.TraceSince(from))) {
        std::fprintf(stderr, "  %s\n", sim::EscapeText(line).c_str());
    }
}

}  // namespace fuzz
