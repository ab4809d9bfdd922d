// Typed input reaches the interactive session from a person at a console or from whatever feeds
// its standard input. Whatever the bytes, the session's reader gives each line back whole or
// refuses it once and reads on; help and completion answer every line; and a session reads its
// lines as a scenario file of the same text is read: the same commands, and the same first error
// on the same line.
//
// An input is the bytes of standard input.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_device.h"
#include "tools/scenario/scenario.h"
#include "tools/sim/console.h"
#include "tools/sim/session.h"

namespace {

using Read = sim::tool::BoundedLineReader::Result;

// A pipe holds the whole input, so that it is written before the reader starts.
constexpr std::size_t kMaxInputBytes = 60'000;
// A short limit beside the session's own, so that short inputs reach the refusal too.
constexpr std::size_t kShortLineBytes = 160;
constexpr std::size_t kLinesAsked = 8;

// The input's lines as the reader must give them: split at each newline, the last one taken
// whether or not a newline ends it.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// What the session's reader gives back for the input: each line, or nothing for a refused one.
std::vector<std::optional<std::string>> ReadThroughPipe(std::string_view text, std::size_t limit) {
    int ends[2];
    fuzz::Require(pipe(ends) == 0, "a pipe for the input");
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = write(ends[1], text.data() + at, text.size() - at);
        fuzz::Require(n > 0, "the input fits the pipe");
        at += static_cast<std::size_t>(n);
    }
    close(ends[1]);
    sim::tool::BoundedLineReader reader(ends[0], limit);
    std::vector<std::optional<std::string>> read;
    std::string line;
    std::string error;
    // Each read takes at least one byte or ends, so one more read than bytes bounds the loop.
    for (std::size_t reads = 0; reads <= text.size(); ++reads) {
        const Read result = reader.Read(&line, &error);
        if (result == Read::kEnd) {
            break;
        }
        fuzz::Require(result == Read::kLine || result == Read::kTooLong,
                      "a pipe's input is only lines, refusals and its end",
                      static_cast<int>(result));
        fuzz::Require(result == Read::kLine || line.empty(), "a refused line is not kept");
        read.push_back(result == Read::kLine ? std::optional<std::string>(line) : std::nullopt);
    }
    fuzz::Require(reader.Read(&line, &error) == Read::kEnd, "the end of input stays the end");
    close(ends[0]);
    return read;
}

void CheckReader(std::string_view text, const std::vector<std::string_view>& lines,
                 std::size_t limit) {
    const std::vector<std::optional<std::string>> read = ReadThroughPipe(text, limit);
    fuzz::Require(read.size() == lines.size(), "one answer per line",
                  static_cast<long long>(read.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].size() > limit) {
            fuzz::Require(!read[i].has_value(), "a line past the limit is refused",
                          static_cast<long long>(i + 1));
        } else {
            fuzz::Require(read[i].has_value() && *read[i] == lines[i],
                          "a line within the limit is given back whole",
                          static_cast<long long>(i + 1));
        }
    }
}

// Help answers every help line: a described command with its lines, anything else with one line
// that names the commands there are.
void CheckHelp(std::string_view line) {
    const std::string_view word = sim::tool::TrimmedLine(line);
    if (!sim::tool::IsHelp(word)) {
        return;
    }
    const std::string text = sim::tool::SessionHelpFor(word);
    fuzz::Require(!text.empty() && text.back() == '\n', "help answers in whole lines");
    if (text.rfind("help: unknown command", 0) == 0) {
        fuzz::Require(std::count(text.begin(), text.end(), '\n') == 1,
                      "an unknown command's help is one line");
    }
}

// Completion where each word starts and at the line's end, as Tab asks for it: words, each once,
// in order, each beginning with what is typed from the cursor on.
void CheckCompletion(std::string_view line) {
    std::vector<std::size_t> cursors{line.size()};
    for (std::size_t at = 0; at < line.size(); ++at) {
        const bool blank = line[at] == ' ' || line[at] == '\t';
        if (!blank && (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t')) {
            cursors.push_back(at);
        }
    }
    for (const std::size_t cursor : cursors) {
        const std::vector<std::string> found = sim::tool::CompletionsAt(line, cursor);
        const std::string_view typed = line.substr(cursor);
        for (std::size_t i = 0; i < found.size(); ++i) {
            fuzz::Require(!found[i].empty() && found[i].find_first_of(" \t") == std::string::npos,
                          "a completion is one word", static_cast<long long>(cursor));
            fuzz::Require(found[i].rfind(typed, 0) == 0, "a completion begins with what is typed",
                          static_cast<long long>(cursor));
            fuzz::Require(i == 0 || found[i - 1] < found[i], "completions are sorted, each once",
                          static_cast<long long>(cursor));
        }
    }
}

// The session parses line by line and goes on past an error; a scenario file stops at its first.
// Up to the session's first word of its own (help, state, quit), which a file does not have, both
// must read the same commands, and the file's first error must be the session's, on the same line;
// a session that ends there with a block open must find the error the file finds at its end.
void CheckSessionReadsAsAFile(std::string_view text, const std::vector<std::string_view>& lines) {
    sim::tool::ScenarioParser parser;
    std::vector<std::string> commands;
    std::optional<sim::tool::ParseError> error;
    bool refused = false;  // the error is the session reader's own refusal of a long line
    std::size_t shared_bytes = 0;
    for (std::uint32_t number = 1; number <= lines.size() && !error; ++number) {
        const std::string_view line = lines[number - 1];
        const std::string_view word = sim::tool::TrimmedLine(line);
        if (line.size() <= sim::tool::kMaxLineBytes &&
            (word == "quit" || word == "state" || sim::tool::IsHelp(word))) {
            break;
        }
        shared_bytes = std::min(text.size(), shared_bytes + line.size() + 1);
        if (line.size() > sim::tool::kMaxLineBytes) {
            error = sim::tool::ParseError{number, ""};
            refused = true;
            break;
        }
        const sim::tool::LineResult result = parser.ParseLine(line, number);
        if (result.error) {
            fuzz::Require(result.error->line == number, "a line's error names that line", number);
            error = result.error;
        } else if (result.command) {
            commands.push_back(sim::tool::FormatCommand(*result.command));
        }
    }
    if (!error) {
        error = parser.Finish();
    }
    const sim::tool::ParsedScenario file = sim::tool::ParseScenario(text.substr(0, shared_bytes));
    fuzz::Require(file.commands.size() == commands.size(),
                  "the session and the file read as many commands",
                  static_cast<long long>(commands.size()));
    for (std::size_t i = 0; i < commands.size(); ++i) {
        fuzz::Require(sim::tool::FormatCommand(file.commands[i]) == commands[i],
                      "the session and the file read the same command", static_cast<long long>(i));
    }
    fuzz::Require(file.error.has_value() == error.has_value(),
                  "the session and the file find an error alike");
    if (error) {
        fuzz::Require(file.error->line == error->line, "the file's error is on the session's line",
                      error->line);
        fuzz::Require(refused || file.error->message == error->message,
                      "the file's error is the session's", error->line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data),
                                std::min(size, kMaxInputBytes));
    const std::vector<std::string_view> lines = Lines(text);
    CheckReader(text, lines, kShortLineBytes);
    CheckReader(text, lines, sim::tool::kMaxLineBytes);
    // Help and completion answer a line alone, whatever came before it: more lines of one input
    // would cost time and reach no new case, so only the first few are asked about.
    const std::size_t asked = std::min(lines.size(), kLinesAsked);
    for (std::size_t i = 0; i < asked; ++i) {
        if (lines[i].size() <= sim::tool::kMaxLineBytes) {
            CheckHelp(lines[i]);
            CheckCompletion(lines[i]);
        }
    }
    CheckSessionReadsAsAFile(text, lines);
    return 0;
}
