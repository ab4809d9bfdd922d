#include "tools/screen/png_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef ZELTAVO_HAVE_PNG
#include <png.h>
#endif

namespace sim::tool {

#ifdef ZELTAVO_HAVE_PNG

namespace {

// Screens are small; a bigger file is not a reference image of this device.
constexpr png_uint_32 kMaxSide = 8192;

struct File {
    std::FILE* f = nullptr;
    ~File() {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
};

// Opens a temporary file of its own beside `path`, for a rename over `path` once it is whole.
// Runs side by side (explore's seeds, a soak's children) write the same snapshot names, so the
// name carries the process and a count, and a name that exists is never opened: each writer
// renames only its own file. The mode is what fopen would give, so the umask applies.
std::FILE* OpenTemporary(const std::string& path, std::string* temporary) {
    static std::atomic<unsigned> count{0};
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        *temporary =
            path + "." + std::to_string(getpid()) + "-" + std::to_string(count++) + ".part";
        const int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            std::FILE* f = fdopen(fd, "wb");
            if (f == nullptr) {
                const int saved = errno;
                close(fd);
                std::remove(temporary->c_str());
                errno = saved;
            }
            return f;
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

bool PngSupported() {
    return true;
}

bool WritePng(const std::string& path, const ScreenImage& image, std::string* error) {
    std::string temporary;
    File file;
    file.f = OpenTemporary(path, &temporary);
    if (file.f == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        *error = "cannot write " + path + ": out of memory";
        return false;
    }
    std::vector<png_byte> row(static_cast<std::size_t>(image.width) * 3);
    // libpng reports its errors by a long jump back here; nothing with a destructor is made
    // between this point and the calls that may jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file.f);
        file.f = nullptr;
        std::remove(temporary.c_str());
        *error = "cannot write " + path + ": the PNG encoder failed";
        return false;
    }
    png_init_io(png, file.f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const std::uint32_t c = image.At(x, y);
            const std::size_t at = static_cast<std::size_t>(x) * 3;
            row[at] = static_cast<png_byte>(c >> 16);
            row[at + 1] = static_cast<png_byte>(c >> 8);
            row[at + 2] = static_cast<png_byte>(c);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // A write that failed early leaves only the error flag; closing flushes the rest.
    const bool written = std::ferror(file.f) == 0;
    const bool closed = std::fclose(file.f) == 0 && written;
    file.f = nullptr;
    if (!closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

namespace {

// libpng's own handlers print to standard error; the reader says what is wrong in its one
// message instead, and a warning about a file it can read anyway is no concern of a screen check.
void KeepPngError(png_structp png, png_const_charp message) {
    if (auto* why = static_cast<std::string*>(png_get_error_ptr(png)); why != nullptr) {
        *why = message;
    }
    png_longjmp(png, 1);
}
void IgnorePngWarning(png_structp, png_const_charp) {}

// Reads an open file; `path` names it in the messages.
bool ReadPngFrom(File& file, const std::string& path, int max_width, int max_height,
                 ScreenImage* image, std::string* error) {
    png_byte signature[8] = {};
    if (std::fread(signature, 1, sizeof signature, file.f) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        *error = "cannot read " + path + ": not a PNG file";
        return false;
    }
    std::string why;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &why, KeepPngError, IgnorePngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        *error = "cannot read " + path + ": out of memory";
        return false;
    }
    // The whole image: an interlaced file fills each row over several passes.
    std::vector<png_byte> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = "cannot read " + path + ": the PNG file is damaged" +
                 (why.empty() ? std::string() : " (" + why + ")");
        return false;
    }
    png_init_io(png, file.f);
    png_set_sig_bytes(png, sizeof signature);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = "cannot read " + path + ": " + std::to_string(width) + "x" +
                 std::to_string(height) + " is no screen size";
        return false;
    }
    if (width > static_cast<png_uint_32>(std::max(max_width, 0)) ||
        height > static_cast<png_uint_32>(std::max(max_height, 0))) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = "cannot read " + path + ": its " + std::to_string(width) + "x" +
                 std::to_string(height) + " pixels are more than the " + std::to_string(max_width) +
                 "x" + std::to_string(max_height) + " screen";
        return false;
    }
    // Whatever the file holds becomes 8-bit RGB without alpha.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    if (row_bytes < static_cast<std::size_t>(width) * 3) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = "cannot read " + path + ": unexpected pixel layout";
        return false;
    }
    rows.resize(row_bytes * height);
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, rows.data() + row_bytes * y, nullptr);
        }
    }
    image->Reset(static_cast<int>(width), static_cast<int>(height), 0, ScreenLayer::kDesktop);
    for (png_uint_32 y = 0; y < height; ++y) {
        for (png_uint_32 x = 0; x < width; ++x) {
            const png_byte* p = rows.data() + row_bytes * y + static_cast<std::size_t>(x) * 3;
            image->pixels[static_cast<std::size_t>(y) * width + x] =
                (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) |
                p[2];
        }
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

bool ReadPng(const std::string& path, int max_width, int max_height, ScreenImage* image,
             std::string* error) {
    File file;
    file.f = std::fopen(path.c_str(), "rb");
    if (file.f == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return ReadPngFrom(file, path, max_width, max_height, image, error);
}

bool ReadPngBytes(std::span<const std::uint8_t> bytes, const std::string& name, int max_width,
                  int max_height, ScreenImage* image, std::string* error) {
    File file;
    // An empty buffer cannot be opened as a stream; it is a file too short to be a PNG.
    static const std::uint8_t kNothing = 0;
    file.f = fmemopen(const_cast<std::uint8_t*>(bytes.empty() ? &kNothing : bytes.data()),
                      bytes.empty() ? 1 : bytes.size(), "rb");
    if (file.f == nullptr) {
        *error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    if (bytes.empty()) {
        std::fgetc(file.f);
    }
    return ReadPngFrom(file, name, max_width, max_height, image, error);
}

#else

bool PngSupported() {
    return false;
}

bool WritePng(const std::string& path, const ScreenImage&, std::string* error) {
    *error = "cannot write " + path + ": this build has no PNG support (libpng was not found)";
    return false;
}

bool ReadPng(const std::string& path, int, int, ScreenImage*, std::string* error) {
    *error = "cannot read " + path + ": this build has no PNG support (libpng was not found)";
    return false;
}

bool ReadPngBytes(std::span<const std::uint8_t>, const std::string& name, int, int, ScreenImage*,
                  std::string* error) {
    *error = "cannot read " + name + ": this build has no PNG support (libpng was not found)";
    return false;
}

#endif

namespace {

class PngImageFiles : public ImageFiles {
  public:
    bool Write(const std::string& path, const ScreenImage& image,
               std::string* error) const override {
        return WritePng(path, image, error);
    }
    bool Read(const std::string& path, int max_width, int max_height, ScreenImage* image,
              std::string* error) const override {
        return ReadPng(path, max_width, max_height, image, error);
    }
};

}  // namespace

const ImageFiles& PngFiles() {
    static const PngImageFiles files;
    return files;
}

}  // namespace sim::tool
