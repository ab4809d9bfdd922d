// The scenario language of the simulator command: one command per line, `#` starts a comment,
// blank lines are ignored, numbers are decimal or 0x hexadecimal.
//
// The parser checks everything it can before anything runs: unknown commands, bad or missing
// arguments, unknown names, and commands in an order the device cannot follow (a set-up command
// after the program has started, a camera command on a device without the capture driver).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/faults.h"
#include "protocol/screen.h"

namespace sim::tool {

enum class CommandKind : std::uint8_t {
    // Device set-up, before the program starts.
    kNoDriver,
    kNoTaskbar,
    kAnotherInstance,
    // Faults, at any time.
    kFail,
    kRefuse,
    kStart,
    // The camera.
    kPlugIn,
    kPlugOut,
    kImage,
    kLoss,
    // The power manager.
    kSuspend,
    kPowerOff,
    kResume,
    kPower,
    // The touch screen.
    kTap,
    kDoubleTap,
    // Other programs.
    kSend,
    kPost,
    kBroadcast,
    // Time.
    kWait,
    kSettle,
    // Whether each command that acts on the device is followed by a settle (on at the start).
    kAutoSettle,
    // Inputs that race: the inputs between `together` and `end` are each delivered by an actor of
    // their own, at moments the scheduler chooses, and the block ends once all are delivered.
    kTogether,
    kEnd,
    kExpect,
    // The screen as a PNG file.
    kSnapshot,
};

enum class Check : std::uint8_t {
    kWindowShown,
    kWindowHidden,
    kWindowTopmost,
    kWindowForeground,
    kTaskbarShown,
    kTaskbarHidden,
    kPictureOn,
    kPictureOff,
    kRotation,
    kRequests,
    kDebug,
    kBroadcast,
    kExit,
    kWindowGone,         // the program has no window: never made, or gone with the process
    kTaskbarForeground,  // the shell's taskbar is the foreground window
    kScreenAt,           // a layer or a colour at a point
    kScreenMatches,      // every pixel as in a PNG file
};

// What `fail` injects when the scenario names no error code.
inline constexpr std::uint32_t kDefaultFaultError = 31;  // ERROR_GEN_FAILURE

struct Command {
    CommandKind kind = CommandKind::kSettle;
    std::uint32_t line = 0;
    // The line as written, without its comment and outer blanks: what the trace records.
    std::string text;
    // An input inside a together block: an actor delivers it when the block ends.
    bool together = false;

    // fail: the operation, how many of its calls go through first, how many fail after them,
    // the last-error code.
    Op op = Op::kCount;
    std::uint32_t skip = 0;
    std::uint32_t count = 1;  // fail, refuse
    std::uint32_t error = kDefaultFaultError;
    // refuse: the driver command number, 0 for any.
    std::uint32_t camera_command = 0;

    // send, post, broadcast: the window message; power: the notification kind. Also the
    // message of `expect broadcast`.
    std::uint32_t message = 0;
    std::uint64_t wparam = 0;
    std::uint64_t lparam = 0;
    // power: the flags word and, when given, the number of bytes delivered.
    std::uint32_t flags = 0;
    std::optional<std::uint32_t> length;

    // tap, double-tap: the point, or the centre of the screen when absent.
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;

    // wait.
    std::uint64_t ms = 0;

    // expect.
    Check check = Check::kWindowShown;
    std::int64_t value = 0;               // rotation, exit code; auto-settle: 1 on, 0 off
    std::vector<std::uint32_t> requests;  // driver commands in order
    std::string text_argument;            // debug line, escapes resolved; a PNG file's path

    // expect screen ... at X Y: the layer the pixel must show, or else its colour (0xRRGGBB).
    std::optional<ScreenLayer> layer;
    std::uint32_t colour = 0;
};

struct ParserOptions {
    // Taps outside the screen are mistakes in a scenario, not something the device can receive.
    int screen_width = 480;
    int screen_height = 272;
};

struct ParseError {
    std::uint32_t line = 0;
    std::string message;
};

// The outcome of parsing one line: a command, nothing (blank or comment), or an error.
struct LineResult {
    std::optional<Command> command;
    std::optional<ParseError> error;
};

// Parses line by line, remembering what the order checks need (whether the program has started,
// whether the driver was removed). A scenario file and an interactive session use the same one.
class ScenarioParser {
  public:
    explicit ScenarioParser(const ParserOptions& options = {});

    LineResult ParseLine(std::string_view line, std::uint32_t line_number);

    // The line whose command starts the program, or 0 while it has not started.
    std::uint32_t StartLine() const { return start_line_; }
    // The line of the together block still open, or 0.
    std::uint32_t OpenBlockLine() const { return block_line_; }
    // At the end of the text: an error when a together block was left open.
    std::optional<ParseError> Finish() const;

  private:
    // Takes in what a command that was accepted changes: where the program starts, where the
    // driver goes, the together block it opens, closes or joins.
    void Advance(const Command& c, bool needs_program);

    ParserOptions options_;
    std::uint32_t start_line_ = 0;
    std::uint32_t no_driver_line_ = 0;
    std::uint32_t block_line_ = 0;
    std::size_t block_inputs_ = 0;
};

struct ParsedScenario {
    std::vector<Command> commands;
    std::optional<ParseError> error;  // the first error; the commands are then incomplete
};

// Scenarios are small; these bounds turn a wrong file (a binary, a log) into a clear error. The
// file bound leaves room for the longest soak a person can ask for, so that its reproducer runs.
inline constexpr std::size_t kMaxScenarioBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxLineBytes = 4096;

ParsedScenario ParseScenario(std::string_view text, const ParserOptions& options = {});

// "FILE:LINE: message", the one line a malformed scenario gets.
std::string FormatParseError(std::string_view file_name, const ParseError& error);

// Reads a decimal or 0x hexadecimal number no larger than `max`. On failure, says why in
// `error` ("is not a number", "is larger than ...").
bool ParseNumber(std::string_view token, std::uint64_t max, std::uint64_t* value,
                 std::string* error);

// What the table of commands says of a command: whether the program must be running for it (if
// it is not, it is started first); whether it shapes the device and must therefore come before
// the program starts; whether it acts on the device, so that a settle follows it while
// auto-settle is on (the inputs of the world, which a together block may hold); and whether a
// device without the capture driver cannot follow it.
bool NeedsProgram(CommandKind kind);
bool IsSetUp(CommandKind kind);
bool IsInput(CommandKind kind);
bool NeedsDriver(CommandKind kind);

// The names of the commands, in the order help lists them; the subjects of expect (window,
// taskbar, ...); and the fixed words of one subject (shown, hidden, ...; none for a subject that
// takes arguments instead).
std::vector<std::string_view> CommandNames();
std::vector<std::string_view> CheckSubjects();
std::vector<std::string_view> CheckWords(std::string_view subject);

// The most inputs one together block may hold (one actor each).
inline constexpr std::size_t kMaxBlockInputs = 8;

// The command in the scenario language, for a command built by a program rather than parsed:
// parsing the result gives the same command back (an input of a together block is indented, and
// parses back so between its together and end).
std::string FormatCommand(const Command& command);

// The commands and checks of the language, one per line under headings, for `help` and --help.
const std::string& LanguageHelp();

// The bounds on a scenario's file, lines and numbers, in words, for --help.
std::string LimitsHelp();

}  // namespace sim::tool
