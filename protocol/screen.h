// The device's screen as pixels: what tests and tools see of the composed display.
//
// The window manager keeps a retained model of what is on the screen (which windows are shown,
// what each has drawn since it was shown, whether the capture driver shows its picture, a message
// box that is up); pixels are computed from it only when somebody asks, so a run that never looks
// at the screen pays for nothing but the bookkeeping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Which layer of the composition a pixel shows.
enum class ScreenLayer : std::uint8_t {
    kDesktop,  // nothing covers it
    kPicture,  // the capture driver's picture
    kWindow,   // a window's own drawing: an erase or drawn text
    kTaskbar,  // the shell's taskbar
    kDialog,   // a message box
};
const char* ScreenLayerName(ScreenLayer layer);

// Colours are 0xRRGGBB.
inline constexpr std::uint32_t kDesktopColour = 0x3A6EA5;
inline constexpr std::uint32_t kWhite = 0xFFFFFF;
inline constexpr std::uint32_t kBlack = 0x000000;

struct ScreenRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    // The part of this rectangle inside `other`; empty (right <= left) when they do not meet.
    ScreenRect Intersect(const ScreenRect& other) const;
};

// The composed screen: colour and layer of every pixel, rows top to bottom.
struct ScreenImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::vector<ScreenLayer> layers;

    void Reset(int w, int h, std::uint32_t colour, ScreenLayer layer);
    std::uint32_t At(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
    ScreenLayer LayerAt(int x, int y) const {
        return layers[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
    // Fills the part of `rect` inside `clip` and the image.
    void Fill(const ScreenRect& rect, const ScreenRect& clip, std::uint32_t colour,
              ScreenLayer layer);
    // Blends one pixel of `colour` with `coverage` (0 to 255) over what is there, within the
    // image; the pixel then belongs to `layer`.
    void Blend(int x, int y, std::uint32_t colour, std::uint8_t coverage, ScreenLayer layer);
};

// How text becomes pixels. The simulator's tools hand the device a painter with a real font;
// without one, each character is drawn as a block of the font's size, so that layout and
// coverage stay testable without a font library.
class TextPainter {
  public:
    virtual ~TextPainter() = default;
    // The height of one line of text, the ascent and descent included.
    virtual int LineHeight() const = 0;
    // The advance of the whole text in pixels.
    virtual int Measure(std::wstring_view text) const = 0;
    // Draws one line with the top-left corner of its line box at x, y, only within `clip`.
    virtual void Draw(ScreenImage& image, std::wstring_view text, int x, int y,
                      const ScreenRect& clip, std::uint32_t colour, ScreenLayer layer) const = 0;
};

// Screens kept as image files: snapshots written, reference images read. The simulator command
// hands its scenario runs PNG files; what runs scenarios without the image libraries (a worker
// that must start fast) hands them none, and a scenario that names an image file is then refused
// at that command with the reason.
class ImageFiles {
  public:
    virtual ~ImageFiles() = default;
    // Writes the image; on failure says why in `error` and leaves no partial file.
    virtual bool Write(const std::string& path, const ScreenImage& image,
                       std::string* error) const = 0;
    // Reads an image; every pixel counts as the desktop layer, since a file keeps colours only.
    // One wider than `max_width` or taller than `max_height` (the screen it is for) is refused
    // before room is taken for its pixels.
    virtual bool Read(const std::string& path, int max_width, int max_height, ScreenImage* image,
                      std::string* error) const = 0;
};

// A face of `face` with a one-pixel edge: light at the top and left and dark at the bottom and
// right when raised, the other way round when sunken.
void DrawBevel(ScreenImage& image, const ScreenRect& rect, const ScreenRect& clip,
               std::uint32_t face, bool raised, ScreenLayer layer);

// The painter used when nobody gave the device a font.
const TextPainter& BlockTextPainter();

// Draws a line of text inside `rect` as DrawTextW places it for `format` (left, centred or right;
// top, vertically centred or bottom), on an opaque box of `background` behind the text as the
// platform's default background mode paints it.
void DrawTextLine(ScreenImage& image, const TextPainter& painter, std::wstring_view text,
                  const ScreenRect& rect, std::uint32_t format, const ScreenRect& clip,
                  std::uint32_t colour, std::uint32_t background, ScreenLayer layer);

// The capture driver's picture: the test card of a camera with the given geometry and rotation
// (0 to 3 quarter turns clockwise), scaled to fit `area` with its aspect kept and centred in it.
// Colour bars, an arrow that points to the camera's top and a letter F, which reads correctly only
// the right way up and the right way round, make the geometry visible at a glance.
void DrawTestCard(ScreenImage& image, const ScreenRect& area, int width, int height, int rotation);
// Where DrawTestCard puts the picture inside `area`.
ScreenRect TestCardPlacement(const ScreenRect& area, int width, int height);

}  // namespace sim
