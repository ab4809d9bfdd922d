// A camera viewer booted on a simulated device, with short ways to play the camera and the
// finger and to read back what the device showed since a point in its trace.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/harness.h"
#include "platform/sim/trace.h"

namespace viewer_test {

// The screen's middle: the main window covers it whenever it is shown, and the taskbar never does.
inline constexpr int kTapX = 240;
inline constexpr int kTapY = 120;

// Long enough after a turn or an ignored tap for the next tap to be accepted.
inline constexpr std::uint64_t kTapAcceptedAfterMs = 2001;

// A driver request as a test reads it: the command's name and the configuration it carried.
struct Command {
    std::string name;
    sim::CameraConfigView config;
};

// One line per trace entry, in the words a person watching the device would use: "STOP mode 1
// reason 2", "INIT wasRunning 0 refused", "CONFIG 272x480 rotation 1", "window shown topmost",
// "taskbar hidden", "broadcast SHOW_NOTIFY", "invalidate erase", ...
std::string Describe(const sim::TraceEntry& entry, const sim::Device& device);

// The first entry whose description starts with `prefix`, or null.
const sim::TraceEntry* FindDescribed(const std::vector<sim::TraceEntry>& entries,
                                     const sim::Device& device, const std::string& prefix);

class Viewer : public ::testing::Test {
  public:
    // Creates the device, lets `before_boot` prepare the world (faults, another instance), boots
    // the program and lets it settle. One device per test: the program's state and the device
    // are process-wide.
    void Boot(const sim::DeviceOptions& options = {},
              const std::function<void(sim::Device&)>& before_boot = {});

    sim::Device& Device() { return *device_; }
    sim::CaptureDriver& Driver() { return device_->Driver(); }

    void Settle() { ASSERT_TRUE(device_->Settle()) << "the program did not settle"; }
    std::size_t Mark() const { return device_->TraceSize(); }

    // What happened since a mark.
    std::vector<sim::TraceEntry> Since(std::size_t mark) const;
    std::vector<Command> CommandsSince(std::size_t mark) const;
    std::vector<std::string> CommandNamesSince(std::size_t mark) const;
    std::vector<std::string> DebugSince(std::size_t mark) const;
    // The entries of the given kinds, described, in order.
    std::vector<std::string> StorySince(std::size_t mark,
                                        const std::vector<sim::TraceKind>& kinds) const;

    // The camera and the world, each followed by a settle.
    void PlugIn();
    void PlugOut();
    void PictureLocked();
    void PictureLost();
    void TapScreen();
    // Another program sends the main window a message and waits until it has been handled.
    void SendToWindow(std::uint32_t message);
    // Another program posts the main window a message.
    void PostToWindow(std::uint32_t message);
    // From a booted program: the camera is plugged in and its picture locks, so the window comes
    // to the screen with a running, unrotated picture.
    void ShowPicture();
    // Lets the quiet time after the last turn pass, then taps.
    void TapAfterQuietTime();

  private:
    std::unique_ptr<sim::Device> device_;
};

// The kinds that together tell what the camera, the window, the taskbar and other programs saw.
inline const std::vector<sim::TraceKind> kScreenKinds = {
    sim::TraceKind::kRequest, sim::TraceKind::kWindow, sim::TraceKind::kTaskbar,
    sim::TraceKind::kBroadcast};

}  // namespace viewer_test
