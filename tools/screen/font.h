// Drawn text in a real font: DejaVu Sans through FreeType, at the size of the device's system
// font.
#pragma once

#include <memory>
#include <string>

#include "protocol/screen.h"

namespace sim::tool {

// The font file the device's text is drawn with, where Debian's fonts-dejavu-core puts it.
inline constexpr const char* kDeviceFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Loads the font at `path`. Returns null, with the reason in `error`, when the build has no font
// library or the file cannot be used; the caller then keeps the block painter.
std::unique_ptr<TextPainter> LoadFontPainter(const std::string& path, std::string* error);

// The device's font, loaded only when text is first drawn or measured, so that a run that never
// looks at the screen never loads it. Where it cannot be loaded text is drawn as blocks; a build
// with the font library says so once on standard error (one without it said so when configured).
const TextPainter& DeviceFont();

}  // namespace sim::tool
