// Scenario text from a person or a tool reaches the parser unchecked. Whatever it is, the parser
// must answer with commands or with one error that names a line and says what is wrong, and
// every command it accepts must survive being written back as text and read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_device.h"
#include "tools/scenario/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const sim::tool::ParsedScenario parsed = sim::tool::ParseScenario(text);
    if (parsed.error) {
        fuzz::Require(parsed.error->line >= 1, "a parse error names its line");
        fuzz::Require(!parsed.error->message.empty(), "a parse error says what is wrong");
        fuzz::Require(!sim::tool::FormatParseError("fuzz.scn", *parsed.error).empty(),
                      "a parse error can be printed");
        return 0;
    }
    sim::tool::ScenarioParser parser;
    std::uint32_t line = 0;
    for (const sim::tool::Command& command : parsed.commands) {
        const std::string written = sim::tool::FormatCommand(command);
        const sim::tool::LineResult again = parser.ParseLine(written, ++line);
        fuzz::Require(!again.error && again.command.has_value(),
                      "a command written back as text parses again", line);
        fuzz::Require(sim::tool::FormatCommand(*again.command) == written,
                      "a command read back is the command written", line);
    }
    return 0;
}
