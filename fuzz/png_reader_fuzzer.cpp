// The reference image `expect screen matches FILE.png` reads comes from whoever wrote the
// scenario. Whatever its bytes, reading it gives an image no larger than the screen or one message
// that names the file and says what is wrong, and an image read is whole: every pixel is an RGB
// colour.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_device.h"
#include "tools/screen/png_file.h"

// The device's screen: whatever the file claims, nothing larger is read.
constexpr int kScreenWidth = 480;
constexpr int kScreenHeight = 272;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::ScreenImage image;
    std::string error;
    if (!sim::tool::ReadPngBytes({data, size}, "fuzz.png", kScreenWidth, kScreenHeight, &image,
                                 &error)) {
        fuzz::Require(error.rfind("cannot read fuzz.png: ", 0) == 0,
                      "a refused image names the file and says why");
        return 0;
    }
    fuzz::Require(image.width >= 1 && image.height >= 1, "an image read has a size");
    fuzz::Require(image.width <= kScreenWidth && image.height <= kScreenHeight,
                  "an image read fits the screen", image.width);
    fuzz::Require(image.pixels.size() == static_cast<std::size_t>(image.width) *
                                             static_cast<std::size_t>(image.height),
                  "an image read has every pixel", static_cast<long long>(image.pixels.size()));
    for (const std::uint32_t pixel : image.pixels) {
        fuzz::Require(pixel <= 0xFFFFFF, "a pixel is an RGB colour", pixel);
    }
    return 0;
}
