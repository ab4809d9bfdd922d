#include "recording_window.h"

#include <cstdio>

namespace monitor_test {
namespace {

constexpr const wchar_t* kClassName = L"RecordingWindow";
constexpr const char* kNotePrefix = "window: ";

sim::Device* g_device = nullptr;
os::Window g_window = nullptr;
// Written by the window's thread and read by the harness; the simulated device runs one thread
// at a time and hands the run over under its lock, which orders the two.
std::vector<Received> g_received;

const char* MessageName(os::Uint message) {
    switch (message) {
        case WM_VIDEO_HIDE:
            return "WM_VIDEO_HIDE";
        case WM_HAS_SIG_SHOW:
            return "WM_HAS_SIG_SHOW";
        case WM_VIDEO_PLUG_OUT:
            return "WM_VIDEO_PLUG_OUT";
        case WM_VIDEO_PLUG_IN:
            return "WM_VIDEO_PLUG_IN";
        case WM_VIDEO_LOSS_IMAGE:
            return "WM_VIDEO_LOSS_IMAGE";
        case WM_VIDEO_GET_IMAGE:
            return "WM_VIDEO_GET_IMAGE";
        case WM_VIDEO_SUSPEND:
            return "WM_VIDEO_SUSPEND";
        default:
            return "another message";
    }
}

os::LResult RecordingProc(os::Window window, os::Uint message, os::WParam wParam,
                          os::LParam lParam) {
    if (message < os::WM_USER || message > WM_VIDEO_SUSPEND) {
        return os::DefWindowProcW(window, message, wParam, lParam);
    }
    Received r;
    r.message = message;
    r.wParam = wParam;
    r.lParam = lParam;
    r.showOnImage = appState.showOnImage;
    r.cameraState = appState.cameraState;
    r.cameraOn = appState.cameraOn;
    r.t_ms = g_device->NowMs();
    g_received.push_back(r);
    g_device->Note(WindowNote(message, r.showOnImage, r.cameraState, r.cameraOn));
    return 0;
}

os::Dword WindowThread(void*) {
    os::WndClass window_class = {};
    window_class.lpfnWndProc = RecordingProc;
    window_class.lpszClassName = kClassName;
    os::RegisterClassW(&window_class);
    g_window = os::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 480, 272, nullptr, nullptr, nullptr,
                                   nullptr);
    os::Msg msg;
    while (os::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        os::DispatchMessageW(&msg);
    }
    return 0;
}

}  // namespace

os::Window StartRecordingWindow(sim::Device& device) {
    g_device = &device;
    os::Handle thread = os::CreateThread(WindowThread, nullptr, 0);
    if (thread == nullptr || !device.Settle() || g_window == nullptr) {
        return nullptr;
    }
    appState.hMainWnd = g_window;
    return g_window;
}

std::vector<Received> ReceivedMessages() {
    return g_received;
}

std::string WindowNote(os::Uint message, std::uint8_t showOnImage, CameraState cameraState,
                       std::int32_t cameraOn) {
    char text[160];
    std::snprintf(text, sizeof text, "%s%s showOnImage=%u cameraState=%u cameraOn=%d", kNotePrefix,
                  MessageName(message), static_cast<unsigned>(showOnImage),
                  static_cast<unsigned>(cameraState), static_cast<int>(cameraOn));
    return text;
}

std::vector<std::string> Story(const std::vector<sim::TraceEntry>& trace) {
    std::vector<std::string> story;
    for (const sim::TraceEntry& e : trace) {
        if (e.kind == sim::TraceKind::kDebug ||
            (e.kind == sim::TraceKind::kNote && e.text.View().starts_with(kNotePrefix))) {
            story.emplace_back(e.text.View());
        }
    }
    return story;
}

void CreateDriverEvents() {
    appState.hLossImageEvent = os::CreateEventW(os::FALSE, os::FALSE, L"CameraLossImage");
    appState.hGetImageEvent = os::CreateEventW(os::FALSE, os::FALSE, L"CameraGetImage");
    appState.hPlugInEvent = os::CreateEventW(os::FALSE, os::FALSE, L"CameraPlugIn");
    appState.hPlugOutEvent = os::CreateEventW(os::FALSE, os::FALSE, L"CameraPlugOut");
}

std::vector<sim::TraceEntry> EntriesOf(const std::vector<sim::TraceEntry>& trace,
                                       sim::TraceKind kind) {
    std::vector<sim::TraceEntry> entries;
    for (const sim::TraceEntry& e : trace) {
        if (e.kind == kind) {
            entries.push_back(e);
        }
    }
    return entries;
}

}  // namespace monitor_test
