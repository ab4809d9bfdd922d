/*
 * Text is drawn by rendering each character once through FreeType, caching its coverage bitmap,
 * and blending that into the screen image along a moving pen. The device's font is a wrapper that
 * tries to load the real painter on first use and forwards each call to it, or to the block
 * painter when loading failed. Measuring and drawing share one glyph cache under one lock, so
 * their widths agree. Without FreeType the loader just reports an error, and the same wrapper
 * falls back to blocks.
 */
#include "tools/screen/font.h"

#ifdef ZELTAVO_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H

#include <map>
#include <mutex>
#include <vector>
#endif

#include <cstdio>
#include <mutex>

namespace sim::tool {

#ifdef ZELTAVO_HAVE_FREETYPE

namespace {

// The line height the simulated DrawTextW reports, and a type size that fills it as the device's
// system font does.
constexpr int kLineHeight = 16;
constexpr int kPixelSize = 13;
// Glyphs are cached; past this many distinct characters the cache starts over.
constexpr std::size_t kMaxCachedGlyphs = 512;

// Coverage holds rows times width bytes, row after row without padding; a blank has none and only
// moves the pen.
struct Glyph {
    int left = 0;     // from the pen to the bitmap's left edge
    int top = 0;      // from the baseline up to the bitmap's top edge
    int advance = 0;  // in whole pixels
    int width = 0;
    int rows = 0;
    std::vector<std::uint8_t> coverage;
};

class FontPainter final : public TextPainter {
  public:
    FontPainter(FT_Library library, FT_Face face) : library_(library), face_(face) {
        // FreeType metrics are in 1/64 pixel, hence the shift by 6. The descender is negative
        // below the baseline, so it is negated. Spare rows are split above and below: an ascender
        // of 10 and a descent of 2 leave 4 of the 16 rows, putting the baseline at 12.
        baseline_ = static_cast<int>(face_->size->metrics.ascender >> 6);
        const int descent = static_cast<int>(-(face_->size->metrics.descender >> 6));
        baseline_ += (kLineHeight - baseline_ - descent) / 2;
    }
    ~FontPainter() override {
        // The face goes first, because closing the library also frees the faces it still holds.
        FT_Done_Face(face_);
        FT_Done_FreeType(library_);
    }
    FontPainter(const FontPainter&) = delete;
    FontPainter& operator=(const FontPainter&) = delete;

    int LineHeight() const override { return kLineHeight; }

    int Measure(std::wstring_view text) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        int width = 0;
        for (wchar_t c : text) {
            width += Load(c).advance;
        }
        return width;
    }

    void Draw(ScreenImage& image, std::wstring_view text, int x, int y, const ScreenRect& clip,
              std::uint32_t colour, ScreenLayer layer) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Limiting the clip to the image as well keeps every blended pixel inside it, even when
        // text starts at a negative position or runs off an edge.
        const ScreenRect limit = clip.Intersect(ScreenRect{0, 0, image.width, image.height});
        int pen = x;
        for (wchar_t c : text) {
            const Glyph& g = Load(c);
            const int left = pen + g.left;
            // The bitmap's top is measured upwards while y grows downwards, so it is subtracted:
            // with y 2, baseline 12 and top 9, the first row lands on 5.
            const int top = y + baseline_ - g.top;
            for (int row = 0; row < g.rows; ++row) {
                for (int column = 0; column < g.width; ++column) {
                    const int px = left + column;
                    const int py = top + row;
                    if (!limit.Contains(px, py)) {
                        continue;
                    }
                    image.Blend(px, py, colour,
                                g.coverage[static_cast<std::size_t>(row * g.width + column)],
                                layer);
                }
            }
            pen += g.advance;
        }
    }

  private:
    // The caller must hold the mutex. The reference lasts only until the next call, which may
    // clear the cache, so callers finish with one glyph before loading another.
    const Glyph& Load(wchar_t c) const {
        auto found = cache_.find(c);
        if (found != cache_.end()) {
            return found->second;
        }
        if (cache_.size() >= kMaxCachedGlyphs) {
            cache_.clear();
        }
        // The entry is inserted before rendering, so a character that fails is cached too, as an
        // empty bitmap 4 pixels wide, and is not tried again.
        Glyph& g = cache_[c];
        if (FT_Load_Char(face_, static_cast<FT_ULong>(c), FT_LOAD_RENDER) != 0) {
            // A character the font cannot draw takes the space of a blank.
            g.advance = kPixelSize / 3;
            return g;
        }
        const FT_GlyphSlot slot = face_->glyph;
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.advance = static_cast<int>(slot->advance.x >> 6);
        g.width = static_cast<int>(slot->bitmap.width);
        g.rows = static_cast<int>(slot->bitmap.rows);
        g.coverage.resize(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.rows));
        for (int row = 0; row < g.rows; ++row) {
            // The slot is overwritten by the next load, so the pixels are copied out. Source rows
            // step by pitch, which can exceed the width because of padding.
            const unsigned char* source = slot->bitmap.buffer + row * slot->bitmap.pitch;
            for (int column = 0; column < g.width; ++column) {
                g.coverage[static_cast<std::size_t>(row * g.width + column)] = source[column];
            }
        }
        return g;
    }

    FT_Library library_;
    FT_Face face_;
    int baseline_ = 0;
    // Const methods still change the cache and the face's single glyph slot, so both are guarded
    // here.
    mutable std::mutex mutex_;
    mutable std::map<wchar_t, Glyph> cache_;
};

}  // namespace

std::unique_ptr<TextPainter> LoadFontPainter(const std::string& path, std::string* error) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        *error = "the font library did not start";
        return nullptr;
    }
    FT_Face face = nullptr;
    if (FT_New_Face(library, path.c_str(), 0, &face) != 0) {
        FT_Done_FreeType(library);
        *error = "cannot load the font " + path + " (Debian's fonts-dejavu-core installs it)";
        return nullptr;
    }
    // A width of 0 means the same as the height.
    if (FT_Set_Pixel_Sizes(face, 0, kPixelSize) != 0) {
        FT_Done_Face(face);
        FT_Done_FreeType(library);
        *error = "the font " + path + " has no size " + std::to_string(kPixelSize);
        return nullptr;
    }
    // The painter now owns both handles; until here each failure path has to release them itself.
    return std::make_unique<FontPainter>(library, face);
}

#else

std::unique_ptr<TextPainter> LoadFontPainter(const std::string& path, std::string* error) {
    *error = "cannot load the font " + path + ": this build has no font library (FreeType)";
    return nullptr;
}

#endif

namespace {

class LazyFont final : public TextPainter {
  public:
    int LineHeight() const override { return Get().LineHeight(); }
    int Measure(std::wstring_view text) const override { return Get().Measure(text); }
    void Draw(ScreenImage& image, std::wstring_view text, int x, int y, const ScreenRect& clip,
              std::uint32_t colour, ScreenLayer layer) const override {
        Get().Draw(image, text, x, y, clip, colour, layer);
    }

  private:
    const TextPainter& Get() const {
        // Concurrent first callers wait for one load. A failed load also counts as done, so the
        // fallback stays for the whole run and the message appears at most once.
        std::call_once(loaded_, [this] {
            std::string error;
            font_ = LoadFontPainter(kDeviceFontPath, &error);
#ifdef ZELTAVO_HAVE_FREETYPE
            if (!font_) {
                std::fprintf(stderr, "zeltavo-sim: drawn text is shown as blocks: %s\n",
                             error.c_str());
            }
#endif
        });
        return font_ ? *font_ : BlockTextPainter();
    }

    mutable std::once_flag loaded_;
    mutable std::unique_ptr<TextPainter> font_;
};

}  // namespace

const TextPainter& DeviceFont() {
    // Constructing this loads nothing; the font file is opened by the first call made on the
    // painter.
    static const LazyFont font;
    return font;
}

}  // namespace sim::tool
