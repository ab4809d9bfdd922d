// The interactive session's console: help for one command, completion of commands and names,
// the history file, and a bounded reader of standard input that tells a read error and an
// interrupt from the end of the input.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sim::tool {

// The session's own commands, after the scenario language in `help`.
std::string_view SessionHelp();

// `help COMMAND`: the lines of the help that describe it, under their heading; false with a
// message that names the valid commands for a word that is none.
bool CommandHelp(std::string_view command, std::string* text);

// The words that may stand where the word of `line` that starts at `word_start` stands, given the
// words before it, and that begin with what is typed of it; sorted, each once.
std::vector<std::string> CompletionsAt(std::string_view line, std::size_t word_start);

// Where the console keeps its history: $XDG_STATE_HOME/zeltavo/history, or
// ~/.local/state/zeltavo/history; empty when neither folder can be named.
std::string HistoryPath();

// Set by SIGINT while a session reads its input (InstallInterruptHandler).
extern std::atomic<bool> g_interrupted;
// SIGINT ends a read with an interrupt instead of ending the process, so that the session can
// end cleanly, with its summary.
void InstallInterruptHandler();

// Standard input read line by line in bounded pieces: a line longer than the limit is refused as
// soon as it passes it and the rest of it is read past, never kept.
class BoundedLineReader {
  public:
    enum class Result { kLine, kTooLong, kEnd, kInterrupted, kError };

    explicit BoundedLineReader(int fd, std::size_t max_line_bytes)
        : fd_(fd), max_(max_line_bytes) {}
    // kError leaves the reason in `error`.
    Result Read(std::string* line, std::string* error);

  private:
    int fd_;
    std::size_t max_;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

}  // namespace sim::tool
