#include "tools/runner/screen_checks.h"

#include <cstdint>
#include <cstdio>

#include "protocol/screen.h"

namespace sim::tool {
namespace {

std::string ColourLabel(std::uint32_t colour) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%06X", colour & 0xFFFFFF);
    return text;
}

// How the screen differs from a reference image, or nothing when every pixel is the same.
std::string ScreenDifference(const ScreenImage& screen, const ScreenImage& reference) {
    if (screen.width != reference.width || screen.height != reference.height) {
        return "the screen is " + std::to_string(screen.width) + "x" +
               std::to_string(screen.height) + ", the reference " +
               std::to_string(reference.width) + "x" + std::to_string(reference.height);
    }
    std::size_t differing = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
        if (screen.pixels[i] != reference.pixels[i]) {
            first = differing == 0 ? i : first;
            ++differing;
        }
    }
    if (differing == 0) {
        return "";
    }
    const int x = static_cast<int>(first % static_cast<std::size_t>(screen.width));
    const int y = static_cast<int>(first / static_cast<std::size_t>(screen.width));
    return std::to_string(differing) + " pixels differ, the first at " + std::to_string(x) + " " +
           std::to_string(y) + ": " + ColourLabel(screen.pixels[first]) + " (the " +
           ScreenLayerName(screen.LayerAt(x, y)) + ") where the reference has " +
           ColourLabel(reference.pixels[first]);
}

// The reference's path with `suffix` in place of its ".png" (or after it when it has none).
std::string BesideReference(const std::string& reference, const char* suffix) {
    const std::size_t dot =
        reference.size() >= 4 && reference.compare(reference.size() - 4, 4, ".png") == 0
            ? reference.size() - 4
            : reference.size();
    return reference.substr(0, dot) + suffix;
}

// A screen that does not match its reference is written beside it, with an image of where the
// two differ (the differing pixels red, the rest the reference dimmed), so that a person can
// see what the check saw; returns the words that say where, or why they could not be written.
std::string WriteMismatchImages(const ImageFiles& files, const std::string& reference_path,
                                const ScreenImage& screen, const ScreenImage& reference) {
    const std::string seen_path = BesideReference(reference_path, ".seen.png");
    std::string error;
    if (!files.Write(seen_path, screen, &error)) {
        return "; the screen could not be written beside the reference: " + error;
    }
    if (screen.width != reference.width || screen.height != reference.height) {
        return "; the screen is in " + seen_path;
    }
    ScreenImage difference;
    difference.Reset(screen.width, screen.height, 0, ScreenLayer::kDesktop);
    for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
        const std::uint32_t r = reference.pixels[i];
        const std::uint32_t dimmed =
            ((r >> 18) & 0x3F) << 16 | ((r >> 10) & 0x3F) << 8 | ((r >> 2) & 0x3F);
        difference.pixels[i] = screen.pixels[i] != r ? 0xFF0000 : dimmed;
    }
    const std::string difference_path = BesideReference(reference_path, ".diff.png");
    if (!files.Write(difference_path, difference, &error)) {
        return "; the screen is in " + seen_path +
               ", the difference could not be written: " + error;
    }
    return "; the screen is in " + seen_path + ", the difference in " + difference_path;
}

}  // namespace

Verdict JudgeScreen(const Command& c, Device& d, const std::string& reference_path,
                    const ImageFiles* files) {
    if (!d.HasScreenModel()) {
        return {false, kNoScreenModel};
    }
    const ScreenImage screen = d.Screen();
    if (c.check == Check::kScreenAt) {
        const int x = c.x.value_or(0);
        const int y = c.y.value_or(0);
        const ScreenLayer layer = screen.LayerAt(x, y);
        const std::uint32_t colour = screen.At(x, y);
        const bool held = c.layer ? layer == *c.layer : colour == c.colour;
        if (held) {
            return {true, {}};
        }
        return {false, "the pixel at " + std::to_string(x) + " " + std::to_string(y) +
                           " shows the " + ScreenLayerName(layer) + " in " + ColourLabel(colour)};
    }
    if (files == nullptr) {
        return {false, kNoImageFiles};
    }
    ScreenImage reference;
    std::string error;
    // A reference larger than the screen cannot match it, and is not read.
    if (!files->Read(reference_path, screen.width, screen.height, &reference, &error)) {
        return {false, error};
    }
    std::string difference = ScreenDifference(screen, reference);
    if (difference.empty()) {
        return {true, {}};
    }
    difference += WriteMismatchImages(*files, reference_path, screen, reference);
    return {false, difference};
}

}  // namespace sim::tool
