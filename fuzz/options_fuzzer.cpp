// The command line reaches the tool from whoever types it or a script that builds it. Whatever
// the words, the options parser answers with a run to make, a help or a version, or one usage
// error in one line; it never throws, and never both accepts and complains.
//
// An input is the arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_device.h"
#include "tools/sim/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kMaxArguments = 64;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> arguments;
    for (std::size_t start = 0; start <= text.size() && arguments.size() < kMaxArguments;) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const sim::tool::OptionsResult result = sim::tool::ParseOptions(arguments);
    if (result.error) {
        fuzz::Require(!result.error->empty(), "a usage error says what is wrong");
        fuzz::Require(result.error->find('\n') == std::string::npos, "a usage error is one line");
        return 0;
    }
    if (result.options.mode == sim::tool::Mode::kHelp) {
        fuzz::Require(!result.help.empty(), "a help has text");
    }
    return 0;
}
