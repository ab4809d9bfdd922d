#include "tools/screen/live_window.h"

#include <algorithm>
#include <cstdio>

#include "platform/sim/devices/capture_driver.h"

#ifdef ZELTAVO_HAVE_SDL
#include <SDL.h>
#endif

namespace sim::tool {
namespace {

struct KeyBinding {
    char key;
    const char* command;
    const char* label;
};

constexpr KeyBinding kKeys[] = {
    {'p', "plug-in", "plug in"},
    {'u', "plug-out", "unplug"},
    {'i', "image", "picture present"},
    {'l', "loss", "picture lost"},
    {'s', "suspend", "suspend"},
    {'r', "resume", "resume"},
    {'k', "send POWERKEY_DETECT", "power key"},
    {'x', "send WM_VIDEO_EXIT_REQUEST", "exit request"},
    {'q', "quit", "quit"},
};

}  // namespace

std::string_view LiveWindowKeys() {
    static const std::string text = [] {
        std::string t;
        for (const KeyBinding& k : kKeys) {
            char line[96];
            std::snprintf(line, sizeof line, "  %c  %-16s (%s)\n", k.key, k.label, k.command);
            t += line;
        }
        t += "  a mouse press is a tap at that point of the screen; a double click is a double "
             "tap\n";
        return t;
    }();
    return text;
}

#ifdef ZELTAVO_HAVE_SDL

namespace {

constexpr int kStatusLines = 3;
constexpr int kStatusLineHeight = 16;
constexpr int kStatusPadding = 2;
constexpr std::uint32_t kStatusBackground = 0x202020;
constexpr std::uint32_t kStatusText = 0xE0E0E0;
constexpr Uint32 kFrameMs = 16;

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

std::string StatusFirstLine(Device& d) {
    char time[48];
    const std::uint64_t ms = d.NowMs();
    std::snprintf(time, sizeof time, "t %llu.%03llu s", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000));
    std::string text = time;
    if (!d.HasDriver()) {
        text += "  |  no capture driver";
    } else {
        const CapturePath path = d.Driver().Path();
        if (path == CapturePath::kShowing) {
            const CameraConfigView v = d.Driver().Showing();
            text += "  |  driver shows the picture " + std::to_string(v.width) + "x" +
                    std::to_string(v.height) + " rotation " + std::to_string(v.rotation);
        } else {
            text += std::string("  |  driver ") + CapturePathName(path) + ", no picture";
        }
    }
    if (d.Exited()) {
        text += "  |  program ended (" + std::to_string(d.ExitCode().value_or(0)) + ")";
    }
    return text;
}

std::string StatusKeys(std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to && i < std::size(kKeys); ++i) {
        text += (text.empty() ? "" : "   ") + std::string(1, kKeys[i].key) + " " + kKeys[i].label;
    }
    return text;
}

class Window {
  public:
    ~Window() {
        if (texture_ != nullptr) {
            SDL_DestroyTexture(texture_);
        }
        if (renderer_ != nullptr) {
            SDL_DestroyRenderer(renderer_);
        }
        if (window_ != nullptr) {
            SDL_DestroyWindow(window_);
        }
        if (started_) {
            SDL_Quit();
        }
    }

    bool Open(int width, int height, int scale, std::string* error) {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            *error = std::string("cannot open the live window: ") + SDL_GetError();
            return false;
        }
        started_ = true;
        screen_w_ = width;
        screen_h_ = height;
        scale_ = scale;
        frame_w_ = width * scale;
        frame_h_ = height * scale + kStatusLines * kStatusLineHeight + 2 * kStatusPadding;
        window_ = SDL_CreateWindow("zeltavo-sim", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                   frame_w_, frame_h_, 0);
        if (window_ == nullptr) {
            *error = std::string("cannot open the live window: ") + SDL_GetError();
            return false;
        }
        // The software renderer draws the pixels exactly as composed, on any display server.
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
        texture_ = renderer_ != nullptr
                       ? SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888,
                                           SDL_TEXTUREACCESS_STREAMING, frame_w_, frame_h_)
                       : nullptr;
        if (texture_ == nullptr) {
            *error = std::string("cannot draw into the live window: ") + SDL_GetError();
            return false;
        }
        return true;
    }

    // The device's screen, scaled, above the status lines.
    void Show(const ScreenImage& screen, const ScreenImage& status) {
        void* pixels = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(texture_, nullptr, &pixels, &pitch) != 0) {
            return;
        }
        auto* bytes = static_cast<std::uint8_t*>(pixels);
        for (int y = 0; y < frame_h_; ++y) {
            auto* row =
                reinterpret_cast<std::uint32_t*>(bytes + static_cast<std::ptrdiff_t>(y) * pitch);
            const int sy = y / scale_;
            for (int x = 0; x < frame_w_; ++x) {
                if (y < screen_h_ * scale_) {
                    const int sx = x / scale_;
                    row[x] = sx < screen.width && sy < screen.height ? screen.At(sx, sy) : 0;
                } else {
                    const int ty = y - screen_h_ * scale_;
                    row[x] = x < status.width && ty < status.height ? status.At(x, ty) : 0;
                }
            }
        }
        SDL_UnlockTexture(texture_);
        SDL_RenderClear(renderer_);
        SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
        SDL_RenderPresent(renderer_);
    }

    int FrameWidth() const { return frame_w_; }
    int StatusHeight() const { return frame_h_ - screen_h_ * scale_; }
    // The device's point under a window point, or false outside the screen.
    bool DevicePoint(int wx, int wy, int* x, int* y) const {
        *x = wx / scale_;
        *y = wy / scale_;
        return wx >= 0 && wy >= 0 && *x < screen_w_ && *y < screen_h_;
    }

  private:
    bool started_ = false;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    int screen_w_ = 0;
    int screen_h_ = 0;
    int scale_ = 1;
    int frame_w_ = 0;
    int frame_h_ = 0;
};

}  // namespace

bool LiveWindowSupported() {
    return true;
}

bool RunLiveWindow(const LiveWindow& live, std::string* error) {
    // The device may not exist yet; its screen size is known from the first one seen.
    Device* device = nullptr;
    while (device == nullptr && !live.finished()) {
        device = live.device();
        if (device == nullptr) {
            SDL_Delay(kFrameMs);
        }
    }
    if (device == nullptr) {
        return true;
    }
    if (!device->HasScreenModel()) {
        *error = "the device runs without its screen model: there is no screen to show";
        return false;
    }
    const DeviceOptions& options = device->Options();
    Window window;
    if (!window.Open(options.screen_width, options.screen_height, std::max(live.scale, 1), error)) {
        return false;
    }
    const TextPainter& painter = live.painter != nullptr ? *live.painter : BlockTextPainter();
    std::uint64_t shown_version = UINT64_MAX;
    std::string shown_status;
    ScreenImage screen;
    ScreenImage status;
    bool open = true;
    while (open && !live.finished()) {
        SDL_Event event;
        // Waiting for an event paces the loop; the device's changes are polled once a frame.
        if (SDL_WaitEventTimeout(&event, static_cast<int>(kFrameMs)) != 0) {
            do {
                if (event.type == SDL_QUIT) {
                    open = false;
                } else if (event.type == SDL_MOUSEBUTTONDOWN &&
                           event.button.button == SDL_BUTTON_LEFT) {
                    // Each press is a tap; two in quick succession are the device's double tap.
                    int x = 0;
                    int y = 0;
                    if (window.DevicePoint(event.button.x, event.button.y, &x, &y)) {
                        live.input("tap " + std::to_string(x) + " " + std::to_string(y));
                    }
                } else if (event.type == SDL_KEYDOWN) {
                    const SDL_Keycode key = event.key.keysym.sym;
                    if (key == SDLK_ESCAPE) {
                        open = false;
                    }
                    for (const KeyBinding& k : kKeys) {
                        if (key == static_cast<SDL_Keycode>(k.key)) {
                            if (std::string_view(k.command) == "quit") {
                                open = false;
                            } else {
                                live.input(k.command);
                            }
                        }
                    }
                }
            } while (SDL_PollEvent(&event) != 0);
        }
        const std::uint64_t version = device->ScreenVersion();
        const std::string first = StatusFirstLine(*device);
        if (version == shown_version && first == shown_status) {
            continue;
        }
        if (version != shown_version) {
            screen = device->Screen();
            shown_version = version;
        }
        shown_status = first;
        status.Reset(window.FrameWidth(), window.StatusHeight(), kStatusBackground,
                     ScreenLayer::kDesktop);
        const ScreenRect all{0, 0, status.width, status.height};
        const std::string lines[kStatusLines] = {first, StatusKeys(0, 5),
                                                 StatusKeys(5, std::size(kKeys))};
        for (int i = 0; i < kStatusLines; ++i) {
            painter.Draw(status, Wide(lines[i]), 4, kStatusPadding + i * kStatusLineHeight, all,
                         kStatusText, ScreenLayer::kDesktop);
        }
        window.Show(screen, status);
    }
    live.input("quit");
    return true;
}

#else

bool LiveWindowSupported() {
    return false;
}

bool RunLiveWindow(const LiveWindow&, std::string* error) {
    *error = "this build has no live window (SDL2 was not found)";
    return false;
}

#endif

}  // namespace sim::tool
