#include "tests/app/viewer_fixture.h"

#include <algorithm>
#include <cstdio>

#include "app/app.h"
#include "resources/string_table.h"
#include "tools/program_image.h"

namespace viewer_test {
namespace {

std::string BroadcastName(std::uint32_t message) {
    switch (message) {
        case WM_VIDEO_SHOW_NOTIFY:
            return "SHOW_NOTIFY";
        case WM_VIDEO_HIDE_NOTIFY:
            return "HIDE_NOTIFY";
        default: {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%04X", message);
            return hex;
        }
    }
}

std::string DescribeRequest(const sim::RequestRecord& record) {
    const sim::CameraRequestView request = sim::DecodeCameraRequest(record.bytes);
    const sim::CameraConfigView& c = request.config;
    const char* name = sim::CameraCommandName(request.command);
    std::string text = name != nullptr ? name : "command " + std::to_string(request.command);
    switch (request.command) {
        case sim::kCameraStop:
            text +=
                " mode " + std::to_string(c.stopMode) + " reason " + std::to_string(c.stopReason);
            break;
        case sim::kCameraInit:
            text += " wasRunning " + std::to_string(c.wasRunning);
            break;
        case sim::kCameraConfig:
            text += " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " rotation " +
                    std::to_string(c.rotation);
            break;
        default:
            break;
    }
    if (!record.accepted) {
        text += " refused";
    }
    return text;
}

}  // namespace

std::string Describe(const sim::TraceEntry& entry, const sim::Device& device) {
    switch (entry.kind) {
        case sim::TraceKind::kRequest:
            return DescribeRequest(device.Request(entry.request_index));
        case sim::TraceKind::kWindow:
            return std::string("window ") + (entry.window.visible ? "shown" : "hidden") +
                   (entry.window.topmost ? " topmost" : "");
        case sim::TraceKind::kTaskbar:
            return std::string("taskbar ") + (entry.flag ? "shown" : "hidden");
        case sim::TraceKind::kForeground:
            return "foreground " + std::string(entry.text.View());
        case sim::TraceKind::kBroadcast:
            return "broadcast " + BroadcastName(entry.message);
        case sim::TraceKind::kInvalidate:
            return entry.flag ? "invalidate erase" : "invalidate";
        case sim::TraceKind::kPaint:
            return "paint";
        case sim::TraceKind::kDrawText:
            return "draw " + std::string(entry.text.View());
        case sim::TraceKind::kMessageBox:
            return "message box " + std::string(entry.text.View());
        case sim::TraceKind::kExit:
            return "exit " + std::to_string(entry.number);
        case sim::TraceKind::kDebug:
            return "debug " + sim::EscapeText(entry.text.View());
        default:
            return std::string(sim::TraceKindName(entry.kind)) + " " +
                   std::string(entry.text.View());
    }
}

const sim::TraceEntry* FindDescribed(const std::vector<sim::TraceEntry>& entries,
                                     const sim::Device& device, const std::string& prefix) {
    for (const sim::TraceEntry& entry : entries) {
        if (Describe(entry, device).starts_with(prefix)) {
            return &entry;
        }
    }
    return nullptr;
}

void Viewer::Boot(const sim::DeviceOptions& options,
                  const std::function<void(sim::Device&)>& before_boot) {
    device_ = std::make_unique<sim::Device>(options);
    if (before_boot) {
        before_boot(*device_);
    }
    device_->Boot(sim::tool::ViewerProgram());
    Settle();
}

std::vector<sim::TraceEntry> Viewer::Since(std::size_t mark) const {
    return device_->TraceSince(mark);
}

std::vector<Command> Viewer::CommandsSince(std::size_t mark) const {
    std::vector<Command> commands;
    for (const sim::TraceEntry& entry : Since(mark)) {
        if (entry.kind != sim::TraceKind::kRequest) {
            continue;
        }
        const sim::RequestRecord record = device_->Request(entry.request_index);
        const sim::CameraRequestView request = sim::DecodeCameraRequest(record.bytes);
        const char* name = sim::CameraCommandName(request.command);
        commands.push_back({name != nullptr ? name : "?", request.config});
    }
    return commands;
}

std::vector<std::string> Viewer::CommandNamesSince(std::size_t mark) const {
    std::vector<std::string> names;
    for (const Command& command : CommandsSince(mark)) {
        names.push_back(command.name);
    }
    return names;
}

std::vector<std::string> Viewer::DebugSince(std::size_t mark) const {
    return sim::DebugLines(Since(mark));
}

std::vector<std::string> Viewer::StorySince(std::size_t mark,
                                            const std::vector<sim::TraceKind>& kinds) const {
    std::vector<std::string> story;
    for (const sim::TraceEntry& entry : Since(mark)) {
        if (std::find(kinds.begin(), kinds.end(), entry.kind) != kinds.end()) {
            story.push_back(Describe(entry, *device_));
        }
    }
    return story;
}

void Viewer::PlugIn() {
    Driver().PlugIn();
    Settle();
}

void Viewer::PlugOut() {
    Driver().PlugOut();
    Settle();
}

void Viewer::PictureLocked() {
    Driver().PictureLocked();
    Settle();
}

void Viewer::PictureLost() {
    Driver().PictureLost();
    Settle();
}

void Viewer::TapScreen() {
    device_->Tap(kTapX, kTapY);
    Settle();
}

void Viewer::SendToWindow(std::uint32_t message) {
    device_->Send(device_->MainWindow(), message, 0, 0);
    Settle();
}

void Viewer::PostToWindow(std::uint32_t message) {
    ASSERT_TRUE(device_->Post(device_->MainWindow(), message, 0, 0));
    Settle();
}

void Viewer::ShowPicture() {
    PlugIn();
    PictureLocked();
    ASSERT_TRUE(device_->MainWindowView().visible) << "the picture did not bring the window up";
}

void Viewer::TapAfterQuietTime() {
    device_->Advance(kTapAcceptedAfterMs);
    TapScreen();
}

}  // namespace viewer_test
