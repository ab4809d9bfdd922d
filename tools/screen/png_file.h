// The device's screen as a PNG file, for snapshots and reference images.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/screen.h"

namespace sim::tool {

// Whether this build can read and write PNG files (it cannot without libpng).
bool PngSupported();

// WritePng and ReadPng as the scenario runner takes its image files.
const ImageFiles& PngFiles();

// Writes the image as 8-bit RGB. On failure says why in `error` and leaves no partial file.
bool WritePng(const std::string& path, const ScreenImage& image, std::string* error);

// Reads a PNG of any colour type as RGB; every pixel counts as the desktop layer, since a file
// keeps colours only. An image wider than `max_width` or taller than `max_height` (the screen it
// is for) is refused from its header, before any room is taken for its pixels: a damaged header
// may claim any size.
bool ReadPng(const std::string& path, int max_width, int max_height, ScreenImage* image,
             std::string* error);
// The same for a file's bytes in memory; `name` stands for the file in the messages.
bool ReadPngBytes(std::span<const std::uint8_t> bytes, const std::string& name, int max_width,
                  int max_height, ScreenImage* image, std::string* error);

}  // namespace sim::tool
