// Pixel primitives of the screen model: filling, text placement, the camera's test card.
#include "protocol/screen.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

// DrawTextW's placement flags, as the platform numbers them.
constexpr std::uint32_t kCentre = 0x0001;
// DrawTextLine tests the centre flag before this one, so centring wins when both are set. With
// neither, the text starts at the left edge.
constexpr std::uint32_t kRight = 0x0002;
constexpr std::uint32_t kVerticalCentre = 0x0004;
// Wins over kVerticalCentre when both are set; with neither, the text starts at the top edge.
constexpr std::uint32_t kBottom = 0x0008;

// The block painter's font size: the line height the simulated DrawTextW reports.
constexpr int kBlockLineHeight = 16;
// Every character advances by this much, spaces included, so a text of three characters measures
// 24 pixels.
constexpr int kBlockAdvance = 8;

// Draws each character as a solid block, which makes the position and extent of text predictable
// in pixels. It holds no state, so one shared instance is enough.
class BlockPainter final : public TextPainter {
  public:
    int LineHeight() const override { return kBlockLineHeight; }
    int Measure(std::wstring_view text) const override {
        return static_cast<int>(text.size()) * kBlockAdvance;
    }
    void Draw(ScreenImage& image, std::wstring_view text, int x, int y, const ScreenRect& clip,
              std::uint32_t colour, ScreenLayer layer) const override {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A space paints nothing, so the background shows through. The next block still lands
            // correctly because its position comes from the index, not from a running x.
            if (text[i] == L' ') {
                continue;
            }
            // A block is 6 pixels wide and 10 high inside its 8 by 16 cell, which leaves a gap
            // between neighbours. With x at 100, the character at index 2 covers columns 117 to
            // 122.
            const int left = x + static_cast<int>(i) * kBlockAdvance + 1;
            image.Fill(ScreenRect{left, y + 3, left + kBlockAdvance - 2, y + kBlockLineHeight - 3},
                       clip, colour, layer);
        }
    }
};

// Each component must lie in 0 to 255; a larger one would spill into the channel above it.
std::uint32_t Rgb(int r, int g, int b) {
    return (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) |
           static_cast<std::uint32_t>(b);
}

// The test card in the camera's own upright frame, in units of its height: x runs from 0 to the
// aspect (width / height), y from 0 at the top to 1.
std::uint32_t TestCardColour(double x, double y, double aspect) {
    static const std::uint32_t kBars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                          0xFF00FF, 0xFF0000, 0x0000FF};
    constexpr double kBandTop = 0.62;
    const double cx = aspect / 2;
    constexpr double cy = 0.40;
    constexpr double kDiscRadius = 0.27;
    const double dx = x - cx;
    const double dy = y - cy;
    // Tested before the bars, so the disc lies on top of them. It spans y from 0.13 to 0.67 and so
    // reaches a little into the band that starts at 0.62.
    if (dx * dx + dy * dy < kDiscRadius * kDiscRadius) {
        // The arrow: a head whose tip points to the top of the camera, on a shaft.
        constexpr double kTip = 0.16;
        constexpr double kBase = 0.34;
        constexpr double kHalfBase = 0.13;
        constexpr double kHalfShaft = 0.045;
        constexpr double kShaftEnd = 0.62;
        // The head widens linearly from its tip: at y = 0.25, halfway down, its half-width is 0.13
        // * 0.09 / 0.18 = 0.065.
        const bool head =
            y >= kTip && y < kBase && std::fabs(dx) < kHalfBase * (y - kTip) / (kBase - kTip);
        const bool shaft = y >= kBase && y < kShaftEnd && std::fabs(dx) < kHalfShaft;
        return head || shaft ? kWhite : kBlack;
    }
    if (y < kBandTop) {
        // Seven bars of equal width: a point at 0.3 of the width gives 2.1, so bar 2. The clamp
        // keeps the index valid at the right edge, where the product reaches 7.
        int bar = static_cast<int>(x / aspect * 7);
        return kBars[std::clamp(bar, 0, 6)];
    }
    // The letter F in the band below the bars, near the camera's left edge.
    constexpr double kLeft = 0.10;
    constexpr double kTop = 0.68;
    constexpr double kStroke = 0.05;
    // The letter starts at y = 0.68, just below the disc's lowest point, so the disc cannot cut
    // into it.
    const bool stem = x >= kLeft && x < kLeft + kStroke && y >= kTop && y < 0.95;
    const bool top_bar = y >= kTop && y < kTop + kStroke && x >= kLeft && x < kLeft + 0.20;
    const bool middle_bar = y >= 0.79 && y < 0.79 + kStroke && x >= kLeft && x < kLeft + 0.15;
    if (stem || top_bar || middle_bar) {
        return kWhite;
    }
    // A grey ramp across the rest of the band shows the picture's left and right too.
    const int grey = static_cast<int>(std::clamp(x / aspect, 0.0, 1.0) * 160.0);
    // The ramp starts at x = 0.40, leaving black around the letter. Its brightness follows the
    // position across the whole width, so the middle gets 80 of at most 160, well below the
    // letter's white.
    return x > kLeft + 0.3 ? Rgb(grey, grey, grey) : kBlack;
}

}  // namespace

const char* ScreenLayerName(ScreenLayer layer) {
    switch (layer) {
        case ScreenLayer::kDesktop:
            return "desktop";
        case ScreenLayer::kPicture:
            return "picture";
        case ScreenLayer::kWindow:
            return "window";
        case ScreenLayer::kTaskbar:
            return "taskbar";
        case ScreenLayer::kDialog:
            return "dialog";
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler that
    // checks enum switches can point out a new layer left without a name.
    return "?";
}

// Rectangles that do not meet give an inverted result, not a zero one: columns 0 to 10 and 20 to
// 30 give left 20 and right 10, a width of -10. Loops from left to right then run zero times.
ScreenRect ScreenRect::Intersect(const ScreenRect& other) const {
    return ScreenRect{std::max(left, other.left), std::max(top, other.top),
                      std::min(right, other.right), std::min(bottom, other.bottom)};
}

// Sizes both vectors alike, which the other methods rely on when they use one index for both.
// Negative sizes become 0 and give an empty image.
void ScreenImage::Reset(int w, int h, std::uint32_t colour, ScreenLayer layer) {
    width = std::max(w, 0);
    height = std::max(h, 0);
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    pixels.assign(count, colour);
    layers.assign(count, layer);
}

void ScreenImage::Fill(const ScreenRect& rect, const ScreenRect& clip, std::uint32_t colour,
                       ScreenLayer layer) {
    // Clipping to the image keeps the indexes below in range, so callers may pass rectangles that
    // lie partly or wholly outside it.
    const ScreenRect r = rect.Intersect(clip).Intersect(ScreenRect{0, 0, width, height});
    for (int y = r.top; y < r.bottom; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = r.left; x < r.right; ++x) {
            pixels[row + static_cast<std::size_t>(x)] = colour;
            layers[row + static_cast<std::size_t>(x)] = layer;
        }
    }
}

void ScreenImage::Blend(int x, int y, std::uint32_t colour, std::uint8_t coverage,
                        ScreenLayer layer) {
    // Zero coverage returns early so that the pixel keeps its layer as well as its colour.
    if (x < 0 || y < 0 || x >= width || y >= height || coverage == 0) {
        return;
    }
    const std::size_t at =
        static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    const std::uint32_t under = pixels[at];
    std::uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const std::uint32_t a = (colour >> shift) & 0xFF;
        const std::uint32_t b = (under >> shift) & 0xFF;
        // Adding 127 rounds to the nearest value. White over black at coverage 128 gives (32640 +
        // 127) / 255 = 128, and coverage 255 gives exactly the new colour. The result never
        // exceeds 255, so channels cannot run into each other.
        const std::uint32_t mixed = (a * coverage + b * (255u - coverage) + 127u) / 255u;
        out |= mixed << shift;
    }
    pixels[at] = out;
    layers[at] = layer;
}

void DrawBevel(ScreenImage& image, const ScreenRect& r, const ScreenRect& clip, std::uint32_t face,
               bool raised, ScreenLayer layer) {
    constexpr std::uint32_t kShadow = 0x808080;
    const std::uint32_t light = raised ? kWhite : kShadow;
    const std::uint32_t dark = raised ? kBlack : kWhite;
    // The order matters: the face goes under the edges, and the dark edges come last, so they own
    // the top-right and bottom-left corners.
    image.Fill(r, clip, face, layer);
    image.Fill(ScreenRect{r.left, r.top, r.right, r.top + 1}, clip, light, layer);
    image.Fill(ScreenRect{r.left, r.top, r.left + 1, r.bottom}, clip, light, layer);
    image.Fill(ScreenRect{r.left, r.bottom - 1, r.right, r.bottom}, clip, dark, layer);
    image.Fill(ScreenRect{r.right - 1, r.top, r.right, r.bottom}, clip, dark, layer);
}

const TextPainter& BlockTextPainter() {
    // Built on the first call and shared by all later ones, so the reference stays valid until the
    // program's static objects are destroyed.
    static const BlockPainter painter;
    return painter;
}

void DrawTextLine(ScreenImage& image, const TextPainter& painter, std::wstring_view text,
                  const ScreenRect& rect, std::uint32_t format, const ScreenRect& clip,
                  std::uint32_t colour, std::uint32_t background, ScreenLayer layer) {
    const int width = painter.Measure(text);
    const int height = painter.LineHeight();
    int x = rect.left;
    if ((format & kCentre) != 0) {
        // Text wider than the rectangle gives a negative offset: 40 pixels in a width of 20 start
        // 10 to the left, and both ends are cut off equally.
        x = rect.left + (rect.Width() - width) / 2;
    } else if ((format & kRight) != 0) {
        x = rect.right - width;
    }
    int y = rect.top;
    if ((format & kBottom) != 0) {
        y = rect.bottom - height;
    } else if ((format & kVerticalCentre) != 0) {
        y = rect.top + (rect.Height() - height) / 2;
    }
    // Text never leaves the rectangle it was drawn into.
    const ScreenRect inside = rect.Intersect(clip);
    // The background must be filled before the painter draws, or it would cover the text.
    image.Fill(ScreenRect{x, y, x + width, y + height}, inside, background, layer);
    painter.Draw(image, text, x, y, inside, colour, layer);
}

ScreenRect TestCardPlacement(const ScreenRect& area, int width, int height) {
    if (width <= 0 || height <= 0 || area.Width() <= 0 || area.Height() <= 0) {
        // An empty rectangle makes DrawTestCard's loops run zero times, so it never divides by a
        // zero width or height of the placement.
        return ScreenRect{area.left, area.top, area.left, area.top};
    }
    // The largest rectangle of the picture's aspect that fits, centred.
    int w = area.Width();
    // Tries the full width first and falls back to the full height. A 320 by 240 picture in a 480
    // by 320 area would need 360 rows, so it becomes 426 by 320, with its left edge 27 pixels in.
    // The product is formed in long long so that it cannot overflow int.
    int h = static_cast<int>(static_cast<long long>(w) * height / width);
    if (h > area.Height()) {
        h = area.Height();
        w = static_cast<int>(static_cast<long long>(h) * width / height);
    }
    const int left = area.left + (area.Width() - w) / 2;
    const int top = area.top + (area.Height() - h) / 2;
    return ScreenRect{left, top, left + w, top + h};
}

void DrawTestCard(ScreenImage& image, const ScreenRect& area, int width, int height, int rotation) {
    const ScreenRect placed = TestCardPlacement(area, width, height);
    const ScreenRect visible = placed.Intersect(ScreenRect{0, 0, image.width, image.height});
    // The remainder of a negative number is negative or zero in C++, so 4 is added before the
    // second one: -1 becomes 3, and 5 becomes 1.
    const int turns = ((rotation % 4) + 4) % 4;
    // The camera's upright frame is the picture turned back: a quarter turn swaps the sides.
    const bool sideways = turns % 2 == 1;
    const double upright_w = sideways ? height : width;
    const double upright_h = sideways ? width : height;
    const double aspect = upright_w / upright_h;
    for (int sy = visible.top; sy < visible.bottom; ++sy) {
        // Samples at the pixel's centre, measured from the placed rectangle and not from the
        // visible part, so clipping at the screen's edge cuts the picture without shifting or
        // rescaling it.
        const double py = (sy - placed.top + 0.5) / placed.Height();
        for (int sx = visible.left; sx < visible.right; ++sx) {
            const double px = (sx - placed.left + 0.5) / placed.Width();
            // Undo the clockwise quarter turns to find the point in the camera's frame.
            double u = px;
            double v = py;
            switch (turns) {
                case 1:
                    // One clockwise turn puts the camera's top at the picture's right: px near 1
                    // gives v near 0, so the arrow points right.
                    u = py;
                    v = 1.0 - px;
                    break;
                case 2:
                    u = 1.0 - px;
                    v = 1.0 - py;
                    break;
                case 3:
                    u = 1.0 - py;
                    v = px;
                    break;
                default:
                    break;
            }
            const std::size_t at =
                static_cast<std::size_t>(sy) * static_cast<std::size_t>(image.width) +
                static_cast<std::size_t>(sx);
            // u runs from 0 to 1, while the card measures x in units of its height, hence the
            // factor. Direct indexing is in range because the visible part was clipped to the
            // image.
            image.pixels[at] = TestCardColour(u * aspect, v, aspect);
            image.layers[at] = ScreenLayer::kPicture;
        }
    }
}

}  // namespace sim
