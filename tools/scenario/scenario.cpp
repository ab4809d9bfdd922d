#include "tools/scenario/scenario.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <span>

#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/trace.h"
#include "protocol/names.h"

namespace sim::tool {
namespace {

constexpr std::uint64_t kMaxCount = 1'000'000;
constexpr std::uint64_t kMaxWaitMs = 24ull * 60 * 60 * 1000;
constexpr std::uint64_t kMaxWord = 0xFFFFFFFFu;
// The power manager never writes a record longer than the program's receive buffer.
constexpr std::uint64_t kMaxPowerRecordBytes = 4096;
constexpr std::uint64_t kMaxExitCode = 0x7FFFFFFF;
constexpr std::size_t kMaxTokens = 64;

struct CommandName {
    std::string_view name;
    CommandKind kind;
};

constexpr CommandName kCommandNames[] = {
    {"no-driver", CommandKind::kNoDriver},
    {"no-taskbar", CommandKind::kNoTaskbar},
    {"another-instance", CommandKind::kAnotherInstance},
    {"fail", CommandKind::kFail},
    {"refuse", CommandKind::kRefuse},
    {"start", CommandKind::kStart},
    {"plug-in", CommandKind::kPlugIn},
    {"plug-out", CommandKind::kPlugOut},
    {"image", CommandKind::kImage},
    {"loss", CommandKind::kLoss},
    {"suspend", CommandKind::kSuspend},
    {"power-off", CommandKind::kPowerOff},
    {"resume", CommandKind::kResume},
    {"power", CommandKind::kPower},
    {"tap", CommandKind::kTap},
    {"double-tap", CommandKind::kDoubleTap},
    {"send", CommandKind::kSend},
    {"post", CommandKind::kPost},
    {"broadcast", CommandKind::kBroadcast},
    {"wait", CommandKind::kWait},
    {"settle", CommandKind::kSettle},
    {"auto-settle", CommandKind::kAutoSettle},
    {"expect", CommandKind::kExpect},
    {"snapshot", CommandKind::kSnapshot},
};

std::string_view KindName(CommandKind kind) {
    for (const CommandName& c : kCommandNames) {
        if (c.kind == kind) {
            return c.name;
        }
    }
    return "?";
}

struct Token {
    std::string value;
    bool quoted = false;
};

std::string Quote(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Splits a line into words and double-quoted texts, stopping at a `#` outside quotes. `end`
// receives where the command ends, so that the recorded text leaves the comment out.
bool Tokenize(std::string_view line, std::vector<Token>* tokens, std::size_t* end,
              std::string* error) {
    std::size_t i = 0;
    *end = 0;
    while (i < line.size()) {
        if (IsBlank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#') {
            break;
        }
        if (tokens->size() == kMaxTokens) {
            *error = "too many words on one line (at most " + std::to_string(kMaxTokens) + ")";
            return false;
        }
        Token token;
        if (line[i] == '"') {
            token.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i];
                if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (c != '\\') {
                    token.value += c;
                    ++i;
                    continue;
                }
                if (i + 1 >= line.size()) {
                    break;
                }
                char e = line[i + 1];
                i += 2;
                switch (e) {
                    case 'r':
                        token.value += '\r';
                        break;
                    case 'n':
                        token.value += '\n';
                        break;
                    case 't':
                        token.value += '\t';
                        break;
                    case '\\':
                        token.value += '\\';
                        break;
                    case '"':
                        token.value += '"';
                        break;
                    case 'x': {
                        int high = i < line.size() ? HexDigit(line[i]) : -1;
                        int low = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
                        if (high < 0 || low < 0) {
                            *error = "\\x in a text needs two hexadecimal digits";
                            return false;
                        }
                        token.value += static_cast<char>(high * 16 + low);
                        i += 2;
                        break;
                    }
                    default:
                        *error = std::string("unknown escape \\") + e +
                                 " in a text (use \\r, \\n, \\t, \\\\, \\\" or \\xNN)";
                        return false;
                }
            }
            if (!closed) {
                *error = "the text has no closing double quote";
                return false;
            }
            if (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
                *error = "a space must follow the closing double quote";
                return false;
            }
        } else {
            std::size_t start = i;
            while (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
                if (line[i] == '"') {
                    *error = "a double quote inside a word; a text must stand on its own";
                    return false;
                }
                ++i;
            }
            token.value = std::string(line.substr(start, i - start));
        }
        tokens->push_back(std::move(token));
        *end = i;
    }
    return true;
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            std::size_t substitute = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string UnknownCommand(std::string_view word) {
    std::string message = "unknown command " + Quote(word);
    std::string_view best;
    std::size_t best_distance = 3;
    for (const CommandName& c : kCommandNames) {
        std::size_t d = EditDistance(word, c.name);
        if (d < best_distance) {
            best_distance = d;
            best = c.name;
        }
    }
    if (!best.empty()) {
        message += " (did you mean " + std::string(best) + "?)";
    }
    return message;
}

// The words after the command (and after the check of an expect), checked for their number.
class Arguments {
  public:
    Arguments(std::string_view what, std::span<const Token> tokens)
        : what_(what), tokens_(tokens) {}

    std::size_t Size() const { return tokens_.size(); }
    const Token& operator[](std::size_t i) const { return tokens_[i]; }

    bool Count(std::size_t min, std::size_t max, std::string_view usage, std::string* error) const {
        if (tokens_.size() >= min && tokens_.size() <= max) {
            return true;
        }
        if (max == 0) {
            *error = std::string(what_) + " takes no arguments, found " + Quote(tokens_[0].value);
        } else if (tokens_.size() < min) {
            *error = std::string(what_) + " needs " + std::string(usage);
        } else {
            *error = std::string(what_) + " takes " + std::string(usage) + ", found " +
                     std::to_string(tokens_.size()) + " arguments";
        }
        return false;
    }

    // A number argument; `name` says which one in the message.
    bool Number(std::size_t i, std::string_view name, std::uint64_t max, std::uint64_t* value,
                std::string* error) const {
        std::string why;
        if (tokens_[i].quoted || !ParseNumber(tokens_[i].value, max, value, &why)) {
            *error = std::string(what_) + ": " + std::string(name) + " " + Quote(tokens_[i].value) +
                     " " + (tokens_[i].quoted ? "is not a number" : why);
            return false;
        }
        return true;
    }

    bool Word(std::size_t i, std::string* error) const {
        if (tokens_[i].quoted) {
            *error = std::string(what_) + ": " + Quote(tokens_[i].value) +
                     " must be a word, not a text in quotes";
            return false;
        }
        return true;
    }

    std::string_view What() const { return what_; }

  private:
    std::string_view what_;
    std::span<const Token> tokens_;
};

// A number, or a name from a table: the message arguments take either.
bool NumberOrName(const Arguments& args, std::size_t i, std::string_view name,
                  std::optional<std::uint32_t> (*lookup)(std::string_view),
                  std::string_view kind_of_name, std::uint32_t* value, std::string* error) {
    if (!args.Word(i, error)) {
        return false;
    }
    const std::string& word = args[i].value;
    if (!word.empty() && word[0] >= '0' && word[0] <= '9') {
        std::uint64_t number = 0;
        if (!args.Number(i, name, kMaxWord, &number, error)) {
            return false;
        }
        *value = static_cast<std::uint32_t>(number);
        return true;
    }
    std::optional<std::uint32_t> found = lookup(word);
    if (!found) {
        *error =
            std::string(args.What()) + ": unknown " + std::string(kind_of_name) + " " + Quote(word);
        return false;
    }
    *value = *found;
    return true;
}

bool ParseFail(const Arguments& args, Command* c, std::string* error) {
    if (!args.Count(1, 5, "an operation, then optionally after K, a count and an error code",
                    error) ||
        !args.Word(0, error)) {
        return false;
    }
    std::optional<Op> op = OpFromName(args[0].value);
    if (!op) {
        std::string names;
        for (std::size_t i = 0; i < static_cast<std::size_t>(Op::kCount); ++i) {
            names += (i == 0 ? "" : ", ");
            names += OpName(static_cast<Op>(i));
        }
        *error = "fail: unknown operation " + Quote(args[0].value) + " (one of " + names + ")";
        return false;
    }
    c->op = *op;
    std::size_t next = 1;
    // "after K": the next K calls go through, and the failures start with the one after them.
    if (next < args.Size() && !args[next].quoted && args[next].value == "after") {
        std::uint64_t skip = 0;
        if (next + 1 >= args.Size()) {
            *error = "fail: after needs the number of calls to let through first";
            return false;
        }
        if (!args.Number(next + 1, "calls to let through", kMaxCount, &skip, error)) {
            return false;
        }
        c->skip = static_cast<std::uint32_t>(skip);
        next += 2;
    }
    // The count may be left out before an error code given by its name.
    if (next < args.Size() && args[next].value.rfind("ERROR_", 0) != 0) {
        std::uint64_t count = 0;
        if (!args.Number(next, "count", kMaxCount, &count, error)) {
            return false;
        }
        if (count == 0) {
            *error = "fail: the count must be at least 1";
            return false;
        }
        c->count = static_cast<std::uint32_t>(count);
        ++next;
    }
    if (next < args.Size()) {
        if (!NumberOrName(args, next, "error code", &ErrorFromName, "error code", &c->error,
                          error)) {
            return false;
        }
        ++next;
    }
    if (next < args.Size()) {
        *error =
            "fail takes an operation, then optionally after K, a count and an error code, "
            "found " +
            Quote(args[next].value) + " after them";
        return false;
    }
    return true;
}

bool ParseRefuse(const Arguments& args, Command* c, std::string* error) {
    if (!args.Count(1, 2,
                    "a driver command (init, config, start, stop or any) and optionally a "
                    "count",
                    error) ||
        !args.Word(0, error)) {
        return false;
    }
    const std::string& name = args[0].value;
    if (name == "any") {
        c->camera_command = 0;
    } else if (auto command = CameraCommandFromName(name)) {
        c->camera_command = *command;
    } else {
        *error =
            "refuse: unknown driver command " + Quote(name) + " (init, config, start, stop or any)";
        return false;
    }
    if (args.Size() == 2) {
        std::uint64_t count = 0;
        if (!args.Number(1, "count", kMaxCount, &count, error)) {
            return false;
        }
        if (count == 0) {
            *error = "refuse: the count must be at least 1";
            return false;
        }
        c->count = static_cast<std::uint32_t>(count);
    }
    return true;
}

// Power states may be combined with `|`, as the flags word of a record combines them.
bool ParsePowerFlags(const Arguments& args, std::size_t i, std::uint32_t* flags,
                     std::string* error) {
    if (!args.Word(i, error)) {
        return false;
    }
    std::string_view rest = args[i].value;
    *flags = 0;
    for (std::size_t part = 0; part < kMaxTokens; ++part) {
        std::size_t bar = rest.find('|');
        std::string_view word = rest.substr(0, bar);
        std::uint32_t value = 0;
        if (!word.empty() && word[0] >= '0' && word[0] <= '9') {
            std::uint64_t number = 0;
            std::string why;
            if (!ParseNumber(word, kMaxWord, &number, &why)) {
                *error = "power: flags " + Quote(word) + " " + why;
                return false;
            }
            value = static_cast<std::uint32_t>(number);
        } else if (auto state = PowerStateFromName(word)) {
            value = *state;
        } else {
            *error = "power: unknown power state " + Quote(word) +
                     " (POWER_STATE_... names or a number, joined with |)";
            return false;
        }
        *flags |= value;
        if (bar == std::string_view::npos) {
            return true;
        }
        rest = rest.substr(bar + 1);
    }
    *error = "power: too many flags joined with |";
    return false;
}

bool ParsePower(const Arguments& args, Command* c, std::string* error) {
    if (!args.Count(2, 3, "a notification kind and flags, then optionally a length in bytes",
                    error)) {
        return false;
    }
    if (!NumberOrName(args, 0, "notification kind", &PowerMessageFromName,
                      "notification kind (PBT_... or a number)", &c->message, error) ||
        !ParsePowerFlags(args, 1, &c->flags, error)) {
        return false;
    }
    if (args.Size() == 3) {
        std::uint64_t length = 0;
        if (!args.Number(2, "length", kMaxPowerRecordBytes, &length, error)) {
            return false;
        }
        c->length = static_cast<std::uint32_t>(length);
    }
    return true;
}

bool ParseTap(const Arguments& args, const ParserOptions& options, Command* c, std::string* error) {
    if (args.Size() == 1) {
        *error = std::string(args.What()) + " takes both X and Y or neither";
        return false;
    }
    if (!args.Count(0, 2, "X and Y or nothing", error)) {
        return false;
    }
    if (args.Size() == 0) {
        return true;
    }
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    if (!args.Number(0, "X", kMaxWord, &x, error) || !args.Number(1, "Y", kMaxWord, &y, error)) {
        return false;
    }
    if (x >= static_cast<std::uint64_t>(options.screen_width) ||
        y >= static_cast<std::uint64_t>(options.screen_height)) {
        *error = std::string(args.What()) + ": " + std::to_string(x) + " " + std::to_string(y) +
                 " is outside the " + std::to_string(options.screen_width) + "x" +
                 std::to_string(options.screen_height) + " screen";
        return false;
    }
    c->x = static_cast<std::int32_t>(x);
    c->y = static_cast<std::int32_t>(y);
    return true;
}

bool ParseMessage(const Arguments& args, Command* c, std::string* error) {
    if (args.Size() == 2) {
        *error = std::string(args.What()) + " takes both WPARAM and LPARAM or neither";
        return false;
    }
    if (!args.Count(1, 3, "a message (name or number), then optionally WPARAM and LPARAM", error)) {
        return false;
    }
    if (!NumberOrName(args, 0, "message", &MessageFromName, "message name", &c->message, error)) {
        return false;
    }
    if (args.Size() == 3 && (!args.Number(1, "WPARAM", kMaxWord, &c->wparam, error) ||
                             !args.Number(2, "LPARAM", kMaxWord, &c->lparam, error))) {
        return false;
    }
    return true;
}

bool ParseChoice(const Arguments& args, std::string_view usage,
                 std::initializer_list<std::pair<std::string_view, Check>> choices, Command* c,
                 std::string* error) {
    if (!args.Count(1, 1, usage, error)) {
        return false;
    }
    for (const auto& [word, check] : choices) {
        if (args[0].value == word && !args[0].quoted) {
            c->check = check;
            return true;
        }
    }
    *error = std::string(args.What()) + ": expected " + std::string(usage) + ", found " +
             Quote(args[0].value);
    return false;
}

// The colours `expect screen COLOUR at X Y` knows by name; any other is written 0xRRGGBB.
constexpr std::pair<std::string_view, std::uint32_t> kColourNames[] = {
    {"white", 0xFFFFFF}, {"black", 0x000000},
    {"red", 0xFF0000},   {"green", 0x00FF00},
    {"blue", 0x0000FF},  {"yellow", 0xFFFF00},
    {"cyan", 0x00FFFF},  {"magenta", 0xFF00FF},
    {"grey", 0xC0C0C0},  {"desktop-blue", kDesktopColour},
};

constexpr ScreenLayer kLayers[] = {ScreenLayer::kDesktop, ScreenLayer::kPicture,
                                   ScreenLayer::kWindow, ScreenLayer::kTaskbar,
                                   ScreenLayer::kDialog};

bool ParseColour(std::string_view word, std::uint32_t* colour) {
    for (const auto& [name, value] : kColourNames) {
        if (word == name) {
            *colour = value;
            return true;
        }
    }
    if (word.size() != 8 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) {
        return false;
    }
    std::uint32_t value = 0;
    for (char ch : word.substr(2)) {
        const int digit = HexDigit(ch);
        if (digit < 0) {
            return false;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    *colour = value;
    return true;
}

bool ParseScreenCheck(const Arguments& args, const ParserOptions& options, Command* c,
                      std::string* error) {
    constexpr std::string_view kUsage =
        "LAYER|COLOUR at X Y (desktop, picture, window, taskbar, dialog, a colour name or "
        "0xRRGGBB) or matches FILE.png";
    if (args.Size() == 0) {
        *error = std::string(args.What()) + " needs " + std::string(kUsage);
        return false;
    }
    if (args[0].value == "matches" && !args[0].quoted) {
        c->check = Check::kScreenMatches;
        if (!args.Count(2, 2, "matches FILE.png", error)) {
            return false;
        }
        c->text_argument = args[1].value;
        return true;
    }
    c->check = Check::kScreenAt;
    if (!args.Count(4, 4, kUsage, error) || !args.Word(0, error)) {
        return false;
    }
    if (args[1].value != "at" || args[1].quoted) {
        *error = std::string(args.What()) + ": expected at X Y after " + Quote(args[0].value) +
                 ", found " + Quote(args[1].value);
        return false;
    }
    for (ScreenLayer layer : kLayers) {
        if (args[0].value == ScreenLayerName(layer)) {
            c->layer = layer;
        }
    }
    if (!c->layer && !ParseColour(args[0].value, &c->colour)) {
        *error = std::string(args.What()) + ": " + Quote(args[0].value) +
                 " is no layer or colour (" + std::string(kUsage) + ")";
        return false;
    }
    std::vector<Token> point(&args[2], &args[2] + 2);
    Command at;
    if (!ParseTap(Arguments(args.What(), point), options, &at, error)) {
        return false;
    }
    c->x = at.x;
    c->y = at.y;
    return true;
}

bool ParseExpect(const ParserOptions& options, std::span<const Token> tokens, Command* c,
                 std::string* error) {
    if (tokens.empty()) {
        *error =
            "expect needs a check: window, taskbar, picture, rotation, requests, debug, "
            "broadcast, exit or screen";
        return false;
    }
    const std::string& what = tokens[0].value;
    std::string label = "expect " + what;
    Arguments args(label, tokens.subspan(1));
    if (tokens[0].quoted) {
        *error = "expect: the check must be a word, found the text " + Quote(what);
        return false;
    }
    if (what == "window") {
        return ParseChoice(args, "shown, hidden, topmost, foreground or gone",
                           {{"shown", Check::kWindowShown},
                            {"hidden", Check::kWindowHidden},
                            {"topmost", Check::kWindowTopmost},
                            {"foreground", Check::kWindowForeground},
                            {"gone", Check::kWindowGone}},
                           c, error);
    }
    if (what == "taskbar") {
        return ParseChoice(args, "shown, hidden or foreground",
                           {{"shown", Check::kTaskbarShown},
                            {"hidden", Check::kTaskbarHidden},
                            {"foreground", Check::kTaskbarForeground}},
                           c, error);
    }
    if (what == "picture") {
        return ParseChoice(args, "on or off",
                           {{"on", Check::kPictureOn}, {"off", Check::kPictureOff}}, c, error);
    }
    if (what == "rotation") {
        c->check = Check::kRotation;
        std::uint64_t value = 0;
        if (!args.Count(1, 1, "a rotation step, 0 to 3", error) ||
            !args.Number(0, "rotation", 3, &value, error)) {
            return false;
        }
        c->value = static_cast<std::int64_t>(value);
        return true;
    }
    if (what == "requests") {
        c->check = Check::kRequests;
        for (std::size_t i = 0; i < args.Size(); ++i) {
            if (!args.Word(i, error)) {
                return false;
            }
            const std::string& word = args[i].value;
            if (!word.empty() && word[0] >= '0' && word[0] <= '9') {
                std::uint64_t number = 0;
                if (!args.Number(i, "driver command", kMaxWord, &number, error)) {
                    return false;
                }
                c->requests.push_back(static_cast<std::uint32_t>(number));
            } else if (auto command = CameraCommandFromName(word)) {
                c->requests.push_back(*command);
            } else {
                *error = "expect requests: unknown driver command " + Quote(word) +
                         " (STOP, INIT, CONFIG, START or a number)";
                return false;
            }
        }
        return true;
    }
    if (what == "debug") {
        c->check = Check::kDebug;
        if (!args.Count(1, 1, "one text in double quotes", error)) {
            return false;
        }
        if (!args[0].quoted) {
            *error = "expect debug: the line must be written in double quotes, found " +
                     Quote(args[0].value);
            return false;
        }
        c->text_argument = args[0].value;
        return true;
    }
    if (what == "broadcast") {
        c->check = Check::kBroadcast;
        return args.Count(1, 1, "a message (name or number)", error) &&
               NumberOrName(args, 0, "message", &MessageFromName, "message name", &c->message,
                            error);
    }
    if (what == "screen") {
        return ParseScreenCheck(args, options, c, error);
    }
    if (what == "exit") {
        c->check = Check::kExit;
        std::uint64_t value = 0;
        if (!args.Count(1, 1, "an exit code", error) ||
            !args.Number(0, "exit code", kMaxExitCode, &value, error)) {
            return false;
        }
        c->value = static_cast<std::int64_t>(value);
        return true;
    }
    *error = "expect: unknown check " + Quote(what) +
             " (window, taskbar, picture, rotation, requests, debug, broadcast, exit or screen)";
    return false;
}

bool ParseArguments(const ParserOptions& options, std::span<const Token> tokens, Command* c,
                    std::string* error) {
    Arguments args(KindName(c->kind), tokens);
    switch (c->kind) {
        case CommandKind::kFail:
            return ParseFail(args, c, error);
        case CommandKind::kRefuse:
            return ParseRefuse(args, c, error);
        case CommandKind::kPower:
            return ParsePower(args, c, error);
        case CommandKind::kTap:
        case CommandKind::kDoubleTap:
            return ParseTap(args, options, c, error);
        case CommandKind::kSend:
        case CommandKind::kPost:
        case CommandKind::kBroadcast:
            return ParseMessage(args, c, error);
        case CommandKind::kWait:
            return args.Count(1, 1, "a time in milliseconds", error) &&
                   args.Number(0, "time", kMaxWaitMs, &c->ms, error);
        case CommandKind::kAutoSettle:
            if (!args.Count(1, 1, "on or off", error) || !args.Word(0, error)) {
                return false;
            }
            if (args[0].value != "on" && args[0].value != "off") {
                *error = "auto-settle: expected on or off, found " + Quote(args[0].value);
                return false;
            }
            c->value = args[0].value == "on" ? 1 : 0;
            return true;
        case CommandKind::kExpect:
            return ParseExpect(options, tokens, c, error);
        case CommandKind::kSnapshot:
            if (!args.Count(1, 1, "a file name (FILE.png)", error)) {
                return false;
            }
            c->text_argument = args[0].value;
            return true;
        default:
            return args.Count(0, 0, "", error);
    }
}

bool NeedsDriver(const Command& c) {
    switch (c.kind) {
        case CommandKind::kPlugIn:
        case CommandKind::kPlugOut:
        case CommandKind::kImage:
        case CommandKind::kLoss:
        case CommandKind::kRefuse:
            return true;
        default:
            return false;
    }
}

bool IsSetUp(CommandKind kind) {
    return kind == CommandKind::kNoDriver || kind == CommandKind::kNoTaskbar ||
           kind == CommandKind::kAnotherInstance;
}

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The word `refuse` takes for a driver command: its trace name in lower case.
std::string RefuseName(std::uint32_t command) {
    const char* name = CameraCommandName(command);
    std::string word = name != nullptr ? name : "any";
    if (name != nullptr) {
        for (char& ch : word) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
    }
    return word;
}

std::string MessageText(std::uint32_t message) {
    std::string_view name = MessageName(message);
    return name.empty() ? Hex(message) : std::string(name);
}

}  // namespace

bool ParseNumber(std::string_view token, std::uint64_t max, std::uint64_t* value,
                 std::string* error) {
    if (token.empty()) {
        *error = "is not a number";
        return false;
    }
    int base = 10;
    std::string_view digits = token;
    if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        base = 16;
        digits = token.substr(2);
        if (digits.empty()) {
            *error = "has no digits after 0x";
            return false;
        }
    }
    std::uint64_t result = 0;
    for (char c : digits) {
        int digit = base == 16 ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) {
            *error = base == 16 ? "is not a hexadecimal number"
                                : "is not a number (decimal, or hexadecimal with 0x)";
            return false;
        }
        const auto d = static_cast<std::uint64_t>(digit);
        if (d > max || result > (max - d) / static_cast<std::uint64_t>(base)) {
            *error = "is larger than " + std::to_string(max);
            return false;
        }
        result = result * static_cast<std::uint64_t>(base) + d;
    }
    *value = result;
    return true;
}

bool NeedsProgram(CommandKind kind) {
    switch (kind) {
        case CommandKind::kNoDriver:
        case CommandKind::kNoTaskbar:
        case CommandKind::kAnotherInstance:
        case CommandKind::kFail:
        case CommandKind::kRefuse:
        case CommandKind::kAutoSettle:
            return false;
        default:
            return true;
    }
}

ScenarioParser::ScenarioParser(const ParserOptions& options) : options_(options) {}

namespace {

// Bytes a scenario line must not hold. A byte-order mark is invisible and would make the first
// command unknown; a NUL or another control character is invisible too, or moves the terminal's
// cursor, so the line would not read as it runs. A tab is a blank, and a carriage return may end
// a line written on Windows.
std::optional<std::string> ForbiddenByte(std::string_view line) {
    if (line.starts_with("\xEF\xBB\xBF")) {
        return "a UTF-8 byte-order mark (EF BB BF) at column 1: save the file without it";
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto u = static_cast<unsigned char>(line[i]);
        if (u == '\t' || (u == '\r' && i + 1 == line.size())) {
            continue;
        }
        if (u < 0x20 || u == 0x7F) {
            return std::string(u == 0 ? "a NUL byte (" : "a control character (") +
                   EscapeControls(line.substr(i, 1)) + ") at column " + std::to_string(i + 1) +
                   "; write it as an escape inside a quoted text";
        }
    }
    return std::nullopt;
}

}  // namespace

LineResult ScenarioParser::ParseLine(std::string_view line, std::uint32_t line_number) {
    LineResult result;
    auto fail = [&](std::string message) {
        result.error = ParseError{line_number, std::move(message)};
        return result;
    };
    if (line.size() > kMaxLineBytes) {
        return fail("the line is longer than " + std::to_string(kMaxLineBytes) + " characters");
    }
    if (std::optional<std::string> why = ForbiddenByte(line)) {
        return fail(*why);
    }
    std::vector<Token> tokens;
    std::size_t end = 0;
    std::string error;
    if (!Tokenize(line, &tokens, &end, &error)) {
        return fail(error);
    }
    if (tokens.empty()) {
        return result;
    }
    if (tokens[0].quoted) {
        return fail("a line must start with a command, found the text " + Quote(tokens[0].value));
    }
    Command c;
    c.line = line_number;
    std::size_t start = line.find_first_not_of(" \t");
    c.text = std::string(line.substr(start, end - start));
    const CommandName* name = nullptr;
    for (const CommandName& candidate : kCommandNames) {
        if (candidate.name == tokens[0].value) {
            name = &candidate;
        }
    }
    if (name == nullptr) {
        return fail(UnknownCommand(tokens[0].value));
    }
    c.kind = name->kind;
    if (!ParseArguments(options_, std::span<const Token>(tokens).subspan(1), &c, &error)) {
        return fail(error);
    }

    // The order checks: what the device can no longer do once the program runs, and what a
    // device without the driver cannot do at all.
    if (IsSetUp(c.kind) && start_line_ != 0) {
        return fail(std::string(name->name) + " must come before the program starts (it starts" +
                    " on line " + std::to_string(start_line_) + ")");
    }
    if (c.kind == CommandKind::kStart && start_line_ != 0) {
        return fail("start: the program already starts on line " + std::to_string(start_line_));
    }
    if (NeedsDriver(c) && no_driver_line_ != 0) {
        return fail(std::string(name->name) +
                    " needs the capture driver, which no-driver on line " +
                    std::to_string(no_driver_line_) + " removed");
    }
    if (c.kind == CommandKind::kNoDriver && no_driver_line_ == 0) {
        no_driver_line_ = line_number;
    }
    if (NeedsProgram(c.kind) && start_line_ == 0) {
        start_line_ = line_number;
    }
    result.command = std::move(c);
    return result;
}

ParsedScenario ParseScenario(std::string_view text, const ParserOptions& options) {
    ParsedScenario parsed;
    if (text.size() > kMaxScenarioBytes) {
        parsed.error = ParseError{
            0, "the scenario is larger than " + std::to_string(kMaxScenarioBytes) + " bytes"};
        return parsed;
    }
    ScenarioParser parser(options);
    std::uint32_t line_number = 0;
    std::size_t position = 0;
    // Each pass consumes at least one character or ends, so the text's size bounds the loop.
    while (position < text.size()) {
        std::size_t newline = text.find('\n', position);
        std::size_t end = newline == std::string_view::npos ? text.size() : newline;
        ++line_number;
        LineResult line = parser.ParseLine(text.substr(position, end - position), line_number);
        if (line.error) {
            parsed.error = line.error;
            return parsed;
        }
        if (line.command) {
            parsed.commands.push_back(std::move(*line.command));
        }
        position = end + 1;
    }
    return parsed;
}

std::string FormatParseError(std::string_view file_name, const ParseError& error) {
    const std::string message = EscapeControls(error.message);
    if (error.line == 0) {
        return EscapeControls(file_name) + ": " + message;
    }
    return EscapeControls(file_name) + ":" + std::to_string(error.line) + ": " + message;
}

std::string FormatCommand(const Command& c) {
    std::string text(KindName(c.kind));
    auto add = [&](const std::string& word) { text += " " + word; };
    switch (c.kind) {
        case CommandKind::kFail:
            add(OpName(c.op));
            if (c.skip != 0) {
                add("after");
                add(std::to_string(c.skip));
            }
            add(std::to_string(c.count));
            add(std::to_string(c.error));
            break;
        case CommandKind::kRefuse:
            add(RefuseName(c.camera_command));
            add(std::to_string(c.count));
            break;
        case CommandKind::kPower:
            add(Hex(c.message));
            add(Hex(c.flags));
            if (c.length) {
                add(std::to_string(*c.length));
            }
            break;
        case CommandKind::kTap:
        case CommandKind::kDoubleTap:
            if (c.x && c.y) {
                add(std::to_string(*c.x));
                add(std::to_string(*c.y));
            }
            break;
        case CommandKind::kSend:
        case CommandKind::kPost:
        case CommandKind::kBroadcast:
            add(MessageText(c.message));
            if (c.wparam != 0 || c.lparam != 0) {
                add(Hex(c.wparam));
                add(Hex(c.lparam));
            }
            break;
        case CommandKind::kWait:
            add(std::to_string(c.ms));
            break;
        case CommandKind::kAutoSettle:
            add(c.value != 0 ? "on" : "off");
            break;
        case CommandKind::kExpect:
            switch (c.check) {
                case Check::kWindowShown:
                    add("window shown");
                    break;
                case Check::kWindowHidden:
                    add("window hidden");
                    break;
                case Check::kWindowTopmost:
                    add("window topmost");
                    break;
                case Check::kWindowForeground:
                    add("window foreground");
                    break;
                case Check::kWindowGone:
                    add("window gone");
                    break;
                case Check::kTaskbarForeground:
                    add("taskbar foreground");
                    break;
                case Check::kTaskbarShown:
                    add("taskbar shown");
                    break;
                case Check::kTaskbarHidden:
                    add("taskbar hidden");
                    break;
                case Check::kPictureOn:
                    add("picture on");
                    break;
                case Check::kPictureOff:
                    add("picture off");
                    break;
                case Check::kRotation:
                    add("rotation " + std::to_string(c.value));
                    break;
                case Check::kRequests:
                    add("requests");
                    for (std::uint32_t r : c.requests) {
                        const char* n = CameraCommandName(r);
                        add(n ? std::string(n) : Hex(r));
                    }
                    break;
                case Check::kDebug:
                    add("debug \"" + EscapeText(c.text_argument) + "\"");
                    break;
                case Check::kBroadcast:
                    add("broadcast " + MessageText(c.message));
                    break;
                case Check::kExit:
                    add("exit " + std::to_string(c.value));
                    break;
                case Check::kScreenAt: {
                    char colour[12];
                    std::snprintf(colour, sizeof colour, "0x%06X", c.colour & 0xFFFFFF);
                    add(std::string("screen ") + (c.layer ? ScreenLayerName(*c.layer) : colour) +
                        " at " + std::to_string(c.x.value_or(0)) + " " +
                        std::to_string(c.y.value_or(0)));
                    break;
                }
                case Check::kScreenMatches:
                    add("screen matches \"" + EscapeText(c.text_argument) + "\"");
                    break;
            }
            break;
        case CommandKind::kSnapshot:
            add("\"" + EscapeText(c.text_argument) + "\"");
            break;
        default:
            break;
    }
    return text;
}

std::string_view LanguageHelp() {
    return R"(Device set-up, before the program starts:
  no-driver                      the device has no capture driver "MDK1:"
  no-taskbar                     the shell has no taskbar
  another-instance               another copy already holds the instance mutex
Faults, at any time:
  fail OPERATION [after K] [COUNT] [ERROR]
                                 the next COUNT calls of a platform operation fail (1, error 31);
                                 with after K, the COUNT calls after the next K
  refuse COMMAND [COUNT]         the driver refuses init, config, start, stop or any (1)
The program:
  start                          boot it now (otherwise it boots before the first command that
                                 needs it)
Camera:
  plug-in | plug-out | image | loss
Power:
  suspend | power-off | resume | power MESSAGE FLAGS [LENGTH]
Touch (default: the centre of the screen):
  tap [X Y] | double-tap [X Y]
Other programs (MESSAGE by name or number):
  send MESSAGE [WPARAM LPARAM] | post ... | broadcast ...
Time:
  wait MS | settle
  auto-settle on|off             whether each command that acts on the device is followed by a
                                 settle (on at the start); off lets events arrive together
Checks:
  expect window shown|hidden|topmost|foreground|gone
  expect taskbar shown|hidden|foreground
  expect picture on|off
  expect rotation 0|1|2|3
  expect requests [CMD...]       driver requests since the last such check, in order
  expect debug "TEXT"            a debug line since the last such check, exactly; escapes
                                 \r \n \t \\ \" \xNN
  expect broadcast MESSAGE       a broadcast since the last such check
  expect exit CODE
  expect screen LAYER|COLOUR at X Y
                                 the pixel shows desktop, picture, window, taskbar or dialog, or
                                 has the colour (white, black, red, ..., or 0xRRGGBB)
  expect screen matches FILE.png every pixel as in the file (relative to the scenario's folder)
The screen:
  snapshot FILE.png              write the screen (relative to the scenario's folder)
)";
}

std::string LimitsHelp() {
    return "Limits:\n"
           "  a scenario file     at most " +
           std::to_string(kMaxScenarioBytes) +
           " bytes, read in pieces and refused once past it\n"
           "  a line              at most " +
           std::to_string(kMaxLineBytes) + " bytes and " + std::to_string(kMaxTokens) +
           " words, with no NUL, no control character but\n"
           "                      the tab (and a carriage return at its end), no byte-order mark\n"
           "  wait MS             at most " +
           std::to_string(kMaxWaitMs) +
           " (a day)\n"
           "  COUNT               at most " +
           std::to_string(kMaxCount) +
           "\n"
           "  power LENGTH        at most " +
           std::to_string(kMaxPowerRecordBytes) + " bytes\n";
}

}  // namespace sim::tool
