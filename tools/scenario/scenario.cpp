/*
 * Reads the scenario language into Command records, writes commands back as text and builds the
 * language's help, all three driven by the tables kCommands and kChecks. ParseScenario cuts a text
 * into lines and gives them in order to one ScenarioParser. ParseLine splits a line into tokens,
 * lets the parser in the command's row fill the Command, and then applies the rules that span
 * lines. Those rules rest on the parser's memory of where the program started, where the driver
 * was removed and which block is open; Advance updates it after a line is accepted. Finish must
 * follow the last line, as only then is an unclosed block known.
 */
#include "tools/scenario/scenario.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <span>

#include "protocol/camera_request.h"
#include "protocol/names.h"
#include "protocol/text_escape.h"

namespace sim::tool {
namespace {

// Bounds the counts of fail and refuse and the K of after. It fits in 32 bits, so the casts to
// uint32_t after parsing lose nothing.
constexpr std::uint64_t kMaxCount = 1'000'000;
// 24 * 60 * 60 * 1000 is 86,400,000 ms. The ull suffix makes the product 64 bits wide from its
// first factor.
constexpr std::uint64_t kMaxWaitMs = 24ull * 60 * 60 * 1000;
// The largest 32-bit value: a number parsed with this bound can be cast to uint32_t without loss.
constexpr std::uint64_t kMaxWord = 0xFFFFFFFFu;
// The power manager never writes a record longer than the program's receive buffer.
constexpr std::uint64_t kMaxPowerRecordBytes = 4096;
// The largest positive signed 32-bit value.
constexpr std::uint64_t kMaxExitCode = 0x7FFFFFFF;
// The command itself counts as a word, so at most 63 arguments can follow it. ParsePowerFlags uses
// the same number to bound the flags in one word.
constexpr std::size_t kMaxTokens = 64;

struct Token {
    std::string value;
    // Kept because quotes change the meaning: a quoted "after" or "5" is a text, neither a keyword
    // nor a number.
    bool quoted = false;
};

// The text goes in as it is, without escaping. FormatParseError escapes the control characters of
// a whole message when it is printed.
std::string Quote(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// The carriage return counts as a blank so that a line ending in CR LF parses like one ending in
// LF.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; callers test the sign before
// they use the value.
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
        // The end position stays where the last token ended, so blanks before the comment are left
        // out as well.
        if (line[i] == '#') {
            break;
        }
        // Tested before a token is read, so exactly kMaxTokens words pass and the next one is
        // refused. Blanks or a comment after the last word do no harm.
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
                // Inside quotes any other byte is taken as it is, so `#` and blanks belong to the
                // text.
                if (c != '\\') {
                    token.value += c;
                    ++i;
                    continue;
                }
                // A backslash as the line's last character escapes nothing. Leaving the loop with
                // `closed` still false reports it as a missing closing quote.
                if (i + 1 >= line.size()) {
                    break;
                }
                char e = line[i + 1];
                // Steps over the backslash and the letter together, so for \x the index already
                // stands on the first hexadecimal digit.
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
                        // Each digit is tested against the line's length first, so \x or \x4 at
                        // the end of a line gives -1 and an error rather than a read past the end.
                        int high = i < line.size() ? HexDigit(line[i]) : -1;
                        int low = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
                        if (high < 0 || low < 0) {
                            *error = "\\x in a text needs two hexadecimal digits";
                            return false;
                        }
                        // \x41 gives 4 * 16 + 1 = 65, the letter A.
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
            // Refuses "a"b, which would otherwise read as two tokens with no blank between them. A
            // comment may follow the quote directly.
            if (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
                *error = "a space must follow the closing double quote";
                return false;
            }
        } else {
            std::size_t start = i;
            // A `#` ends a word even without a blank before it: `wait 5#later` reads as the words
            // wait and 5.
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

// Levenshtein distance: the fewest insertions, deletions and substitutions that turn one word into
// the other. One row of the usual table is kept and overwritten for each character of `a`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    // The row for an empty `a`: reaching the first j characters of `b` takes j insertions. If `a`
    // is empty this row is already the answer.
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // `diagonal` holds the previous row's value one column to the left. It must be saved
        // before the row is overwritten, because the cost of a substitution builds on it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            std::size_t substitute = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            // The three choices are deleting from `a`, inserting from `b`, and substituting, which
            // costs nothing when the characters are equal.
            row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The words after the command (and after the check of an expect), checked for their number.
class Arguments {
  public:
    Arguments(std::string_view what, std::span<const Token> tokens)
        : what_(what), tokens_(tokens) {}

    std::size_t Size() const { return tokens_.size(); }
    // There is no range check here: a parser must have established the number of arguments with
    // Count or Size before it indexes.
    const Token& operator[](std::size_t i) const { return tokens_[i]; }

    // `usage` completes the sentence "needs ..." or "takes ...", so it has to read as a noun
    // phrase. Callers pass `min` no larger than `max`.
    bool Count(std::size_t min, std::size_t max, std::string_view usage, std::string* error) const {
        if (tokens_.size() >= min && tokens_.size() <= max) {
            return true;
        }
        // Reaching this with a `max` of 0 means that at least one token is present, so the first
        // can be quoted. This is also the one case in which `usage` may be empty.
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
        // The quotes are tested first, so `wait "5"` is refused although its characters are
        // digits. ParseNumber is then not called, `why` stays empty and the message uses its own
        // wording.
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
    std::span<const Token> Tokens() const { return tokens_; }

  private:
    // Both members are views and own nothing. The command's name or label and the vector of tokens
    // must outlive this object.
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
    // The first character decides. A word such as 12abc is therefore reported as a bad number and
    // not as an unknown name, and a name that starts with a digit could not be reached.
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

bool ParseFail(const Arguments& args, const ParserOptions&, Command* c, std::string* error) {
    // Five words is the longest form: the operation, after, K, the count and the error code.
    if (!args.Count(1, 5, "an operation, then optionally after K, a count and an error code",
                    error) ||
        !args.Word(0, error)) {
        return false;
    }
    std::optional<Op> op = OpFromName(args[0].value);
    if (!op) {
        std::string names;
        // Builds the list for the message from the enumeration itself. This needs the operations
        // numbered from 0 without gaps, with kCount after the last.
        for (std::size_t i = 0; i < static_cast<std::size_t>(Op::kCount); ++i) {
            names += (i == 0 ? "" : ", ");
            names += OpName(static_cast<Op>(i));
        }
        *error = "fail: unknown operation " + Quote(args[0].value) + " (one of " + names + ")";
        return false;
    }
    c->op = *op;
    // Index of the next word not yet used. Each optional part moves it on when present, so `fail
    // OP after 2 3 ERROR_X`, OP being an operation, is taken at 1 (after 2), 3 (count 3) and 4
    // (the error).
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
        // A lone number is read as the count, so `fail OP 31` asks for 31 failures. To give the
        // error as a number, a count has to come before it.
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
    // Words are left here when the order is wrong: in `fail OP ERROR_X 3` the name is taken as the
    // error code and the 3 has no place after it.
    if (next < args.Size()) {
        *error =
            "fail takes an operation, then optionally after K, a count and an error code, "
            "found " +
            Quote(args[next].value) + " after them";
        return false;
    }
    return true;
}

bool ParseRefuse(const Arguments& args, const ParserOptions&, Command* c, std::string* error) {
    if (!args.Count(1, 2,
                    "a driver command (init, config, start, stop or any) and optionally a "
                    "count",
                    error) ||
        !args.Word(0, error)) {
        return false;
    }
    const std::string& name = args[0].value;
    if (name == "any") {
        // Zero is the stored form of "any"; the other branch stores the driver command's own
        // number.
        c->camera_command = 0;
    } else if (auto command = CameraCommandFromName(name)) {
        c->camera_command = *command;
    } else {
        *error =
            "refuse: unknown driver command " + Quote(name) + " (init, config, start, stop or any)";
        return false;
    }
    // Without a count, the command keeps the count it was created with.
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
    // Each pass takes one flag up to the next bar. The limit of kMaxTokens passes bounds a word
    // made of very many bars.
    for (std::size_t part = 0; part < kMaxTokens; ++part) {
        // Without a bar, `find` gives npos and `substr` then takes the whole remainder, which
        // makes this the last flag.
        std::size_t bar = rest.find('|');
        std::string_view word = rest.substr(0, bar);
        std::uint32_t value = 0;
        // Numbers and names may be mixed, as each part is judged by its own first character;
        // 0x10|3 gives 0x13.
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

bool ParsePower(const Arguments& args, const ParserOptions&, Command* c, std::string* error) {
    if (!args.Count(2, 3, "a notification kind and flags, then optionally a length in bytes",
                    error)) {
        return false;
    }
    if (!NumberOrName(args, 0, "notification kind", &PowerMessageFromName,
                      "notification kind (PBT_... or a number)", &c->message, error) ||
        !ParsePowerFlags(args, 1, &c->flags, error)) {
        return false;
    }
    // A length left out stays unset, which differs from a length of 0: FormatPower writes the
    // length exactly when it is set.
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
    // One argument lies within the range Count accepts below, so it is refused here with a message
    // that names the real rule.
    if (args.Size() == 1) {
        *error = std::string(args.What()) + " takes both X and Y or neither";
        return false;
    }
    if (!args.Count(0, 2, "X and Y or nothing", error)) {
        return false;
    }
    // Leaves both coordinates unset, which stands for the default point; FormatPoint then writes
    // none either.
    if (args.Size() == 0) {
        return true;
    }
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    // The numbers are read up to 32 bits and then compared with the screen, so a point just
    // outside gets the message about the screen and not one about a number's limit.
    if (!args.Number(0, "X", kMaxWord, &x, error) || !args.Number(1, "Y", kMaxWord, &y, error)) {
        return false;
    }
    // Coordinates count from 0: on a screen 800 wide, 799 is the last X accepted. Past this test
    // the values lie below the screen's size, so the casts to int32_t keep them.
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

bool ParseMessage(const Arguments& args, const ParserOptions&, Command* c, std::string* error) {
    // The message with just one parameter. Count below would accept two words, so this case is
    // refused first.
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
    // Only one word can be left at this point, and both parameters keep the values the command was
    // created with.
    if (args.Size() != 3) {
        return true;
    }
    if (!args.Number(1, "WPARAM", kMaxWord, &c->wparam, error)) {
        return false;
    }
    // LPARAM is a signed 32-bit value on the device: -N stands for its two's complement.
    const Token& lparam = args[2];
    // Anything without a leading minus goes the ordinary way. So does a quoted "-1", so that
    // Number refuses it as a text.
    if (lparam.quoted || !lparam.value.starts_with("-")) {
        return args.Number(2, "LPARAM", kMaxWord, &c->lparam, error);
    }
    // The magnitude of the lowest signed 32-bit value, -2147483648, which is one more than the
    // highest positive value.
    constexpr std::uint64_t kLowestMagnitude = 0x80000000u;
    std::uint64_t magnitude = 0;
    // The message below depends on ParseNumber's wording: a reason that starts with "is larger" is
    // turned into "is below". A change of that wording there must be repeated here.
    std::string why;
    if (!ParseNumber(std::string_view(lparam.value).substr(1), kLowestMagnitude, &magnitude,
                     &why)) {
        *error = std::string(args.What()) + ": LPARAM " + Quote(lparam.value) + " " +
                 (why.starts_with("is larger") ? "is below -2147483648" : why);
        return false;
    }
    // -1 gives 0x100000000 - 1 = 0xFFFFFFFF, and -2147483648 gives 0x80000000. The mask matters
    // for -0, where the difference is 2^32 and must become 0.
    c->lparam = ((std::uint64_t{1} << 32) - magnitude) & kMaxWord;
    return true;
}

// The colours `expect screen COLOUR at X Y` knows by name; any other is written 0xRRGGBB.
constexpr std::pair<std::string_view, std::uint32_t> kColourNames[] = {
    {"white", 0xFFFFFF}, {"black", 0x000000},
    {"red", 0xFF0000},   {"green", 0x00FF00},
    {"blue", 0x0000FF},  {"yellow", 0xFFFF00},
    {"cyan", 0x00FFFF},  {"magenta", 0xFF00FF},
    {"grey", 0xC0C0C0},  {"desktop-blue", kDesktopColour},
};

// The layers that `expect screen` can name. ParseScreenCheck searches this list, so a layer that
// is not in it is tried as a colour and refused.
constexpr ScreenLayer kLayers[] = {ScreenLayer::kDesktop, ScreenLayer::kPicture,
                                   ScreenLayer::kWindow, ScreenLayer::kTaskbar,
                                   ScreenLayer::kDialog};

bool ParseColour(std::string_view word, std::uint32_t* colour) {
    // Names are compared exactly, so "White" is no colour. This table is tried before the 0x form.
    for (const auto& [name, value] : kColourNames) {
        if (word == name) {
            *colour = value;
            return true;
        }
    }
    // Exactly 0x and six digits: 0xFFF is refused rather than padded, which leaves no doubt about
    // which components were meant.
    if (word.size() != 8 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) {
        return false;
    }
    std::uint32_t value = 0;
    for (char ch : word.substr(2)) {
        const int digit = HexDigit(ch);
        if (digit < 0) {
            return false;
        }
        // Shifts in one digit at a time: 0x00FF00 ends as 255 * 256 = 65280. Six digits fill 24
        // bits, so the value cannot overflow.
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
    // Both forms of the check share this parser, so the first word decides between them and
    // replaces the check that ParseExpect set from the subject's first row. A quoted "matches"
    // does not count as the keyword.
    if (args[0].value == "matches" && !args[0].quoted) {
        c->check = Check::kScreenMatches;
        if (!args.Count(2, 2, "matches FILE.png", error)) {
            return false;
        }
        // The file name may stand as a word or in quotes; quotes are needed when it holds a blank
        // or a `#`.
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
    // Layers go before colours. When one matches, the colour is not read at all, and
    // FormatScreenAt likewise looks at the layer first.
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
    // Copies X and Y into a list of their own, so that ParseTap can apply its number and screen
    // limits to them. Count has already made certain that both words exist.
    std::vector<Token> point(&args[2], &args[2] + 2);
    // A scratch command: ParseTap writes the point here, and the coordinates are copied over only
    // after it succeeded.
    Command at;
    if (!ParseTap(Arguments(args.What(), point), options, &at, error)) {
        return false;
    }
    c->x = at.x;
    c->y = at.y;
    return true;
}

// The checks of `expect` that take arguments after their subject. Each receives the words after
// the subject, named "expect SUBJECT" in its messages.
bool ParseRotation(const Arguments& args, const ParserOptions&, Command* c, std::string* error) {
    std::uint64_t value = 0;
    // The limit of 3 is enforced while the number is read, so 4 is refused as larger than 3.
    if (!args.Count(1, 1, "a rotation step, 0 to 3", error) ||
        !args.Number(0, "rotation", 3, &value, error)) {
        return false;
    }
    c->value = static_cast<std::int64_t>(value);
    return true;
}

bool ParseRequests(const Arguments& args, const ParserOptions&, Command* c, std::string* error) {
    // The number of words is not checked, because none at all is a valid check: it expects that
    // the driver received no request.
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

bool ParseDebug(const Arguments& args, const ParserOptions&, Command* c, std::string* error) {
    if (!args.Count(1, 1, "one text in double quotes", error)) {
        return false;
    }
    // Quotes are required even for a single word, so that the blanks and escapes of the expected
    // line are unambiguous.
    if (!args[0].quoted) {
        *error = "expect debug: the line must be written in double quotes, found " +
                 Quote(args[0].value);
        return false;
    }
    c->text_argument = args[0].value;
    return true;
}

bool ParseBroadcastCheck(const Arguments& args, const ParserOptions&, Command* c,
                         std::string* error) {
    // The order of the two calls matters: Count must succeed before NumberOrName reads the first
    // argument.
    return args.Count(1, 1, "a message (name or number)", error) &&
           NumberOrName(args, 0, "message", &MessageFromName, "message name", &c->message, error);
}

bool ParseExit(const Arguments& args, const ParserOptions&, Command* c, std::string* error) {
    std::uint64_t value = 0;
    if (!args.Count(1, 1, "an exit code", error) ||
        !args.Number(0, "exit code", kMaxExitCode, &value, error)) {
        return false;
    }
    c->value = static_cast<std::int64_t>(value);
    return true;
}

// The commands that take arguments without a parser of their own above.
bool ParseWait(const Arguments& args, const ParserOptions&, Command* c, std::string* error) {
    // The number goes straight into the command's 64-bit time. Zero is accepted.
    return args.Count(1, 1, "a time in milliseconds", error) &&
           args.Number(0, "time", kMaxWaitMs, &c->ms, error);
}

bool ParseAutoSettle(const Arguments& args, const ParserOptions&, Command* c, std::string* error) {
    if (!args.Count(1, 1, "on or off", error) || !args.Word(0, error)) {
        return false;
    }
    if (args[0].value != "on" && args[0].value != "off") {
        *error = "auto-settle: expected on or off, found " + Quote(args[0].value);
        return false;
    }
    // Stored as 1 or 0; FormatAutoSettle takes any value but 0 as on.
    c->value = args[0].value == "on" ? 1 : 0;
    return true;
}

bool ParseSnapshot(const Arguments& args, const ParserOptions&, Command* c, std::string* error) {
    if (!args.Count(1, 1, "a file name (FILE.png)", error)) {
        return false;
    }
    // The name is kept as written: neither its ending nor whether it can be written is examined
    // here.
    c->text_argument = args[0].value;
    return true;
}

std::string Hex(std::uint64_t value) {
    // The longest result is 0x, sixteen digits and the terminator, 19 bytes in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The word `refuse` takes for a driver command: its trace name in lower case.
std::string RefuseName(std::uint32_t command) {
    // A number without a name is written as "any", the word ParseRefuse stores as 0.
    const char* name = CameraCommandName(command);
    std::string word = name != nullptr ? name : "any";
    if (name != nullptr) {
        for (char& ch : word) {
            // `tolower` is defined for the values of unsigned char and for EOF, so a negative char
            // has to be converted first.
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
    }
    return word;
}

// A message without a name is written in hexadecimal. Its leading 0 is what makes NumberOrName
// read it back as a number.
std::string MessageText(std::uint32_t message) {
    std::string_view name = MessageName(message);
    return name.empty() ? Hex(message) : std::string(name);
}

// The writers of each command's and check's arguments: each appends " WORD" per argument, in
// the form its parser reads back.
void Add(std::string* text, std::string_view word) {
    *text += ' ';
    *text += word;
}

void FormatFail(const Command& c, std::string* text) {
    Add(text, OpName(c.op));
    // `after 0` lets no call through first, which is the same as leaving it out, so it is not
    // written.
    if (c.skip != 0) {
        Add(text, "after");
        Add(text, std::to_string(c.skip));
    }
    // The count is written even when the scenario left it out. The error follows as a number, and
    // a number in the count's place would be read as the count.
    Add(text, std::to_string(c.count));
    Add(text, std::to_string(c.error));
}

void FormatRefuse(const Command& c, std::string* text) {
    Add(text, RefuseName(c.camera_command));
    Add(text, std::to_string(c.count));
}

void FormatPower(const Command& c, std::string* text) {
    Add(text, Hex(c.message));
    Add(text, Hex(c.flags));
    // Tests whether a length is set and not its value, so a length of 0 is written too.
    if (c.length) {
        Add(text, std::to_string(*c.length));
    }
}

void FormatPoint(const Command& c, std::string* text) {
    if (c.x && c.y) {
        Add(text, std::to_string(*c.x));
        Add(text, std::to_string(*c.y));
    }
}

void FormatMessage(const Command& c, std::string* text) {
    Add(text, MessageText(c.message));
    // Writes both parameters when either is non-zero, because the parser takes both or neither. An
    // LPARAM given as -1 comes back as 0xFFFFFFFF, which parses to the same value.
    if (c.wparam != 0 || c.lparam != 0) {
        Add(text, Hex(c.wparam));
        Add(text, Hex(c.lparam));
    }
}

void FormatWait(const Command& c, std::string* text) {
    Add(text, std::to_string(c.ms));
}

void FormatAutoSettle(const Command& c, std::string* text) {
    Add(text, c.value != 0 ? "on" : "off");
}

// Serves debug texts and file names alike. Quotes are required for the first and allowed for the
// second, so one form suits both parsers.
void FormatQuotedText(const Command& c, std::string* text) {
    Add(text, "\"" + EscapeText(c.text_argument) + "\"");
}

void FormatValue(const Command& c, std::string* text) {
    Add(text, std::to_string(c.value));
}

void FormatRequests(const Command& c, std::string* text) {
    // With no requests nothing is appended, and the bare `expect requests` parses back to an empty
    // list.
    for (std::uint32_t r : c.requests) {
        Add(text, CommandLabel(r));
    }
}

void FormatBroadcastCheck(const Command& c, std::string* text) {
    Add(text, MessageText(c.message));
}

void FormatScreenAt(const Command& c, std::string* text) {
    char colour[12];
    // The mask and the fixed width give exactly six digits, the one length ParseColour accepts.
    // With 0x and the terminator that takes 9 of the 12 bytes.
    std::snprintf(colour, sizeof colour, "0x%06X", c.colour & 0xFFFFFF);
    Add(text, c.layer ? ScreenLayerName(*c.layer) : colour);
    Add(text, "at");
    // The parser sets both coordinates; a command put together elsewhere without them is written
    // with 0.
    Add(text, std::to_string(c.x.value_or(0)));
    Add(text, std::to_string(c.y.value_or(0)));
}

using ParseFn = bool (*)(const Arguments&, const ParserOptions&, Command*, std::string*);
using FormatFn = void (*)(const Command&, std::string*);

// One check of `expect`: `expect SUBJECT [WORD] [ARGUMENTS]`. A check with a fixed word (window
// shown) takes nothing after it; one with a parser reads what follows its subject (every row of
// a subject then has the same parser). The writer appends what follows the subject and word.
struct CheckRow {
    Check check;
    std::string_view subject;
    std::string_view word;
    std::string_view usage;  // what follows the subject and word, as help shows it
    std::string_view help;
    // Null marks a check chosen by its fixed word. ParseExpect looks at the first row of a subject
    // alone to decide which of the two ways applies.
    ParseFn parse = nullptr;
    FormatFn format = nullptr;
};

// Every check, in the order help lists them.
constexpr CheckRow kChecks[] = {
    {Check::kWindowShown, "window", "shown", "", "the program's window is on the screen"},
    {Check::kWindowHidden, "window", "hidden", "", "the program's window is not on the screen"},
    {Check::kWindowTopmost, "window", "topmost", "", "the program's window stays above others"},
    {Check::kWindowForeground, "window", "foreground", "", "the program's window is foreground"},
    {Check::kWindowGone, "window", "gone", "", "the program has no window (never made, or gone)"},
    {Check::kTaskbarShown, "taskbar", "shown", "", "the shell's taskbar is on the screen"},
    {Check::kTaskbarHidden, "taskbar", "hidden", "", "the shell's taskbar is not on the screen"},
    {Check::kTaskbarForeground, "taskbar", "foreground", "", "the taskbar is foreground"},
    {Check::kPictureOn, "picture", "on", "", "the capture driver shows its picture"},
    {Check::kPictureOff, "picture", "off", "", "the capture driver shows no picture"},
    {Check::kRotation, "rotation", "", "0|1|2|3", "the picture's rotation step", ParseRotation,
     FormatValue},
    {Check::kRequests, "requests", "", "[CMD...]",
     "driver requests since the last such check, in order", ParseRequests, FormatRequests},
    {Check::kDebug, "debug", "", "\"TEXT\"",
     "a debug line since the last such check, exactly; escapes \\r \\n \\t \\\\ \\\" \\xNN",
     ParseDebug, FormatQuotedText},
    {Check::kBroadcast, "broadcast", "", "MESSAGE", "a broadcast since the last such check",
     ParseBroadcastCheck, FormatBroadcastCheck},
    {Check::kExit, "exit", "", "CODE", "the program has exited with the code", ParseExit,
     FormatValue},
    {Check::kScreenAt, "screen", "", "LAYER|COLOUR at X Y",
     "the pixel shows desktop, picture, window, taskbar or dialog, or has the colour (white, "
     "black, red, ..., or 0xRRGGBB)",
     ParseScreenCheck, FormatScreenAt},
    {Check::kScreenMatches, "screen", "matches", "FILE.png",
     "every pixel as in the file (relative to the scenario's folder)", ParseScreenCheck,
     FormatQuotedText},
};

const CheckRow& CheckRowOf(Check check) {
    // A linear search, so the rows need not follow the order of the enumeration. A check without a
    // row falls back to the first one, and callers can rely on a valid reference.
    for (const CheckRow& entry : kChecks) {
        if (entry.check == check) {
            return entry;
        }
    }
    return kChecks[0];
}

// "a, b or c": the subjects of expect, or the words of one subject, in the table's order.
std::string Alternatives(std::span<const std::string_view> words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Three words give "a, b or c" and two give "a or b". The test for the first word comes
        // first, so a single word gets no separator.
        text += i == 0 ? "" : i + 1 == words.size() ? " or " : ", ";
        text += words[i];
    }
    return text;
}

std::vector<std::string_view> Subjects() {
    std::vector<std::string_view> subjects;
    for (const CheckRow& entry : kChecks) {
        // Several rows share a subject. Each subject is taken at its first row, which keeps the
        // table's order without repeats.
        if (std::find(subjects.begin(), subjects.end(), entry.subject) == subjects.end()) {
            subjects.push_back(entry.subject);
        }
    }
    return subjects;
}

std::string SubjectList() {
    return Alternatives(Subjects());
}

bool ParseExpect(const Arguments& args, const ParserOptions& options, Command* c,
                 std::string* error) {
    if (args.Size() == 0) {
        *error = "expect needs a check: " + SubjectList();
        return false;
    }
    const std::string& what = args[0].value;
    if (args[0].quoted) {
        *error = "expect: the check must be a word, found the text " + Quote(what);
        return false;
    }
    // All the rows of the subject are gathered: for a check with fixed words, they supply both the
    // choices and the text of the error.
    std::vector<const CheckRow*> rows;
    for (const CheckRow& entry : kChecks) {
        if (entry.subject == what) {
            rows.push_back(&entry);
        }
    }
    if (rows.empty()) {
        *error = "expect: unknown check " + Quote(what) + " (" + SubjectList() + ")";
        return false;
    }
    // `rest` keeps a view of this string for its messages, so the label must live as long as the
    // parsing below.
    const std::string label = "expect " + what;
    const Arguments rest(label, args.Tokens().subspan(1));
    if (rows[0]->parse != nullptr) {
        // Set before the parser runs, because a parser that serves several checks may replace it,
        // as ParseScreenCheck does.
        c->check = rows[0]->check;
        return rows[0]->parse(rest, options, c, error);
    }
    // A choice of words: exactly one of them.
    std::vector<std::string_view> words;
    // No parser means that each row stands for one word. For `picture` the usage built from them
    // reads "on or off".
    for (const CheckRow* row : rows) {
        words.push_back(row->word);
    }
    const std::string usage = Alternatives(words);
    if (!rest.Count(1, 1, usage, error)) {
        return false;
    }
    for (const CheckRow* row : rows) {
        // The word has to match exactly and stand without quotes. Count has ensured that it
        // exists.
        if (rest[0].value == row->word && !rest[0].quoted) {
            c->check = row->check;
            return true;
        }
    }
    *error = label + ": expected " + usage + ", found " + Quote(rest[0].value);
    return false;
}

// The check's row supplies what its parser consumed: `expect window shown` comes from the subject
// and the word alone, while `expect exit 3` has its number appended by the row's writer.
void FormatExpect(const Command& c, std::string* text) {
    const CheckRow& entry = CheckRowOf(c.check);
    Add(text, entry.subject);
    if (!entry.word.empty()) {
        Add(text, entry.word);
    }
    if (entry.format != nullptr) {
        entry.format(c, text);
    }
}

// The headings help groups the commands under, in the order of CommandGroup.
enum class CommandGroup : std::uint8_t {
    kSetUp,
    kFaults,
    kProgram,
    kCamera,
    kPower,
    kTouch,
    kOtherPrograms,
    kRacing,
    kTime,
    kChecks,
    kScreen,
};
// Indexed by the numeric value of CommandGroup, so a new group needs its heading at the same
// position here.
constexpr std::string_view kGroupHeadings[] = {
    "Device set-up, before the program starts:",
    "Faults, at any time:",
    "The program:",
    "Camera:",
    "Power:",
    "Touch (default: the centre of the screen):",
    "Other programs (MESSAGE by name or number):",
    "Inputs that race:",
    "Time:",
    "Checks:",
    "The screen:",
};

// One command of the language. Everything the parser, the writer, help and the players need to
// know of a command is in its row:
//   needs_program  the program is started first when it has not started yet;
//   set_up         it shapes the device, so it must come before the program starts;
//   input          it acts on the device, so a settle follows it while auto-settle is on;
//   needs_driver   a device without the capture driver cannot follow it.
// A command without a parser takes no arguments; one without a writer has none to write.
struct CommandRow {
    std::string_view name;
    CommandKind kind;
    CommandGroup group;
    std::string_view usage = {};  // the arguments, as help shows them
    std::string_view help = {};
    bool needs_program = false;
    bool set_up = false;
    bool input = false;
    bool needs_driver = false;
    // Null makes ParseLine refuse any argument.
    ParseFn parse = nullptr;
    FormatFn format = nullptr;
};

using G = CommandGroup;

// Every command, in the order help lists them. Adding a command is adding its row (with its
// parser and writer when it takes arguments) and what it does to the device in the runner.
constexpr CommandRow kCommands[] = {
    {.name = "no-driver",
     .kind = CommandKind::kNoDriver,
     .group = G::kSetUp,
     .help = "the device has no capture driver \"MDK1:\"",
     .set_up = true},
    {.name = "no-taskbar",
     .kind = CommandKind::kNoTaskbar,
     .group = G::kSetUp,
     .help = "the shell has no taskbar",
     .set_up = true},
    {.name = "another-instance",
     .kind = CommandKind::kAnotherInstance,
     .group = G::kSetUp,
     .help = "another copy already holds the instance mutex",
     .set_up = true},
    {.name = "fail",
     .kind = CommandKind::kFail,
     .group = G::kFaults,
     .usage = "OPERATION [after K] [COUNT] [ERROR]",
     .help = "the next COUNT calls of a platform operation fail (1, error 31); with after K, the "
             "COUNT calls after the next K",
     .parse = ParseFail,
     .format = FormatFail},
    {.name = "refuse",
     .kind = CommandKind::kRefuse,
     .group = G::kFaults,
     .usage = "COMMAND [COUNT]",
     .help = "the driver refuses init, config, start, stop or any (1)",
     .needs_driver = true,
     .parse = ParseRefuse,
     .format = FormatRefuse},
    {.name = "start",
     .kind = CommandKind::kStart,
     .group = G::kProgram,
     .help = "boot it now (otherwise it boots before the first command that needs it)",
     .needs_program = true},
    {.name = "plug-in",
     .kind = CommandKind::kPlugIn,
     .group = G::kCamera,
     .help = "a camera is plugged into the capture input",
     .needs_program = true,
     .input = true,
     .needs_driver = true},
    {.name = "plug-out",
     .kind = CommandKind::kPlugOut,
     .group = G::kCamera,
     .help = "the camera is unplugged",
     .needs_program = true,
     .input = true,
     .needs_driver = true},
    {.name = "image",
     .kind = CommandKind::kImage,
     .group = G::kCamera,
     .help = "the decoder locks onto a picture",
     .needs_program = true,
     .input = true,
     .needs_driver = true},
    {.name = "loss",
     .kind = CommandKind::kLoss,
     .group = G::kCamera,
     .help = "the decoder loses the picture",
     .needs_program = true,
     .input = true,
     .needs_driver = true},
    {.name = "suspend",
     .kind = CommandKind::kSuspend,
     .group = G::kPower,
     .help = "the device goes to sleep",
     .needs_program = true,
     .input = true},
    {.name = "power-off",
     .kind = CommandKind::kPowerOff,
     .group = G::kPower,
     .help = "the device is switched off",
     .needs_program = true,
     .input = true},
    {.name = "resume",
     .kind = CommandKind::kResume,
     .group = G::kPower,
     .help = "the device wakes",
     .needs_program = true,
     .input = true},
    {.name = "power",
     .kind = CommandKind::kPower,
     .group = G::kPower,
     .usage = "MESSAGE FLAGS [LENGTH]",
     .help = "the power manager sends this record (LENGTH: the bytes delivered)",
     .needs_program = true,
     .input = true,
     .parse = ParsePower,
     .format = FormatPower},
    {.name = "tap",
     .kind = CommandKind::kTap,
     .group = G::kTouch,
     .usage = "[X Y]",
     .help = "a tap on the touch screen",
     .needs_program = true,
     .input = true,
     .parse = ParseTap,
     .format = FormatPoint},
    {.name = "double-tap",
     .kind = CommandKind::kDoubleTap,
     .group = G::kTouch,
     .usage = "[X Y]",
     .help = "two taps in quick succession",
     .needs_program = true,
     .input = true,
     .parse = ParseTap,
     .format = FormatPoint},
    {.name = "send",
     .kind = CommandKind::kSend,
     .group = G::kOtherPrograms,
     .usage = "MESSAGE [WPARAM LPARAM]",
     .help = "another program sends the message to the program's window",
     .needs_program = true,
     .input = true,
     .parse = ParseMessage,
     .format = FormatMessage},
    {.name = "post",
     .kind = CommandKind::kPost,
     .group = G::kOtherPrograms,
     .usage = "MESSAGE [WPARAM LPARAM]",
     .help = "another program posts the message to the program's window",
     .needs_program = true,
     .input = true,
     .parse = ParseMessage,
     .format = FormatMessage},
    {.name = "broadcast",
     .kind = CommandKind::kBroadcast,
     .group = G::kOtherPrograms,
     .usage = "MESSAGE [WPARAM LPARAM]",
     .help = "another program posts the message to every top-level window",
     .needs_program = true,
     .input = true,
     .parse = ParseMessage,
     .format = FormatMessage},
    {.name = "together",
     .kind = CommandKind::kTogether,
     .group = G::kRacing,
     .help = "the inputs up to end happen together: each is delivered by an actor of its own "
             "(another program's thread, the driver's interrupt, the power manager, a finger) "
             "scheduled among the device's threads, so it may land at any choice point of the "
             "program's, inside a wait for the shell included; a send waits for its reply in its "
             "own actor. Only inputs, one a line, at most 8, no block inside a block",
     .needs_program = true},
    {.name = "end",
     .kind = CommandKind::kEnd,
     .group = G::kRacing,
     .help = "ends the block: waits until every input of it was delivered (then settles, with "
             "auto-settle on)",
     .needs_program = true},
    {.name = "wait",
     .kind = CommandKind::kWait,
     .group = G::kTime,
     .usage = "MS",
     .help = "virtual time passes",
     .needs_program = true,
     .parse = ParseWait,
     .format = FormatWait},
    {.name = "settle",
     .kind = CommandKind::kSettle,
     .group = G::kTime,
     .help = "run until every thread of the program waits",
     .needs_program = true},
    {.name = "auto-settle",
     .kind = CommandKind::kAutoSettle,
     .group = G::kTime,
     .usage = "on|off",
     .help = "whether each command that acts on the device is followed by a settle (on at the "
             "start); off lets events arrive together",
     .parse = ParseAutoSettle,
     .format = FormatAutoSettle},
    {.name = "expect",
     .kind = CommandKind::kExpect,
     .group = G::kChecks,
     .needs_program = true,
     .parse = ParseExpect,
     .format = FormatExpect},
    {.name = "snapshot",
     .kind = CommandKind::kSnapshot,
     .group = G::kScreen,
     .usage = "FILE.png",
     .help = "write the screen (relative to the scenario's folder)",
     .needs_program = true,
     .parse = ParseSnapshot,
     .format = FormatQuotedText},
};

// The same fallback as in CheckRowOf: a kind without a row yields the first row, so the reference
// is valid in either case.
const CommandRow& RowOf(CommandKind kind) {
    for (const CommandRow& entry : kCommands) {
        if (entry.kind == kind) {
            return entry;
        }
    }
    return kCommands[0];
}

// The comparison is exact, so `Tap` is unknown. Null means no such command, and UnknownCommand
// then words the error.
const CommandRow* RowNamed(std::string_view name) {
    for (const CommandRow& entry : kCommands) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

std::string UnknownCommand(std::string_view word) {
    std::string message = "unknown command " + Quote(word);
    std::string_view best;
    // Starting at 3 limits suggestions to names at most two edits away: "suspnd" is one edit from
    // suspend and is suggested, while a word unlike all the names gets no suggestion.
    std::size_t best_distance = 3;
    for (const CommandRow& c : kCommands) {
        std::size_t d = EditDistance(word, c.name);
        // Strictly smaller, so between two names at the same distance the one earlier in the table
        // wins.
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

}  // namespace

bool ParseNumber(std::string_view token, std::uint64_t max, std::uint64_t* value,
                 std::string* error) {
    // The reasons given here carry no subject, as Arguments::Number puts the argument's name and
    // text before them. On failure `value` is left untouched.
    if (token.empty()) {
        *error = "is not a number";
        return false;
    }
    int base = 10;
    std::string_view digits = token;
    // Only the 0x prefix changes the base. A leading zero alone does not: 010 is ten, not eight.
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
        // Signs, blanks and points are no digits, so "+5" and "1.5" are refused.
        int digit = base == 16 ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) {
            *error = base == 16 ? "is not a hexadecimal number"
                                : "is not a number (decimal, or hexadecimal with 0x)";
            return false;
        }
        const auto d = static_cast<std::uint64_t>(digit);
        // Rearranges result * base + d > max so that nothing can overflow. With a max of 3, the
        // text 12 reaches d = 2 with result 1, and 1 > (3 - 2) / 10 = 0 refuses it. Testing d >
        // max first keeps the subtraction from wrapping.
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
    return RowOf(kind).needs_program;
}

bool IsSetUp(CommandKind kind) {
    return RowOf(kind).set_up;
}

// BrokenBlockRule uses this too: the commands marked as input are the ones a together block may
// hold.
bool IsInput(CommandKind kind) {
    return RowOf(kind).input;
}

bool NeedsDriver(CommandKind kind) {
    return RowOf(kind).needs_driver;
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
        // Bytes of UTF-8 text from 0x80 up are negative where char is signed and would pass for
        // control characters without this conversion.
        const auto u = static_cast<unsigned char>(line[i]);
        // A carriage return is let through only as the last byte of the line.
        if (u == '\t' || (u == '\r' && i + 1 == line.size())) {
            continue;
        }
        if (u < 0x20 || u == 0x7F) {
            // The column counts bytes from 1, so characters of several bytes before it move it
            // further than an editor may show.
            return std::string(u == 0 ? "a NUL byte (" : "a control character (") +
                   EscapeControls(line.substr(i, 1)) + ") at column " + std::to_string(i + 1) +
                   "; write it as an escape inside a quoted text";
        }
    }
    return std::nullopt;
}

// A together block holds inputs only, one level deep, and at least one of them: what a command
// breaks of that, given the block open on `block_line` (0: none) with `block_inputs` so far.
std::optional<std::string> BrokenBlockRule(const CommandRow& row, std::uint32_t block_line,
                                           std::size_t block_inputs) {
    const std::string opened = "the block opened on line " + std::to_string(block_line);
    // Tested before the rule for inputs below, which would also refuse a nested together but with
    // a less helpful message.
    if (row.kind == CommandKind::kTogether && block_line != 0) {
        return "together blocks do not nest: " + opened + " has no end yet";
    }
    if (row.kind == CommandKind::kEnd && block_line == 0) {
        return "end without a together block to close";
    }
    // The case of no open block was dealt with just above, so `block_line` names a real line here.
    if (row.kind == CommandKind::kEnd && block_inputs == 0) {
        return "an empty together block (opened on line " + std::to_string(block_line) +
               "): put the inputs that race between together and end";
    }
    // Outside a block there is nothing more to check, and an `end` that got this far closes its
    // block properly.
    if (block_line == 0 || row.kind == CommandKind::kEnd) {
        return std::nullopt;
    }
    if (!IsInput(row.kind)) {
        std::string inputs;
        for (const CommandRow& entry : kCommands) {
            if (entry.input) {
                inputs += (inputs.empty() ? "" : ", ") + std::string(entry.name);
            }
        }
        return std::string(row.name) + " cannot be part of a together block (" + opened +
               "): only the inputs of the world race (" + inputs + ")";
    }
    // `block_inputs` counts the inputs before this one, so reaching the limit means that this one
    // would be too many.
    if (block_inputs == kMaxBlockInputs) {
        return "a together block holds at most " + std::to_string(kMaxBlockInputs) + " inputs (" +
               opened + ")";
    }
    return std::nullopt;
}

// The order: what the device can no longer do once the program runs (it started on
// `start_line`, 0: not yet), and what a device without the driver (removed on `no_driver_line`)
// cannot do at all.
std::optional<std::string> BrokenOrderRule(const CommandRow& row, std::uint32_t start_line,
                                           std::uint32_t no_driver_line) {
    if (row.set_up && start_line != 0) {
        return std::string(row.name) + " must come before the program starts (it starts on line " +
               std::to_string(start_line) + ")";
    }
    // This also covers a `start` after a command that had already started the program by itself.
    if (row.kind == CommandKind::kStart && start_line != 0) {
        return "start: the program already starts on line " + std::to_string(start_line);
    }
    // The driver can only be removed before the program starts, so remembering one line is enough
    // to judge what follows.
    if (row.needs_driver && no_driver_line != 0) {
        return std::string(row.name) + " needs the capture driver, which no-driver on line " +
               std::to_string(no_driver_line) + " removed";
    }
    return std::nullopt;
}

}  // namespace

LineResult ScenarioParser::ParseLine(std::string_view line, std::uint32_t line_number) {
    LineResult result;
    // Gives back the result with its error and no command: the command is stored at the very end,
    // so a caller never gets both.
    auto fail = [&](std::string message) {
        result.error = ParseError{line_number, std::move(message)};
        return result;
    };
    // Comes first, so that the work of all later steps is bounded by the length of the line.
    if (line.size() > kMaxLineBytes) {
        return fail("the line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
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
    // A blank line or a lone comment is no error: the result then holds neither a command nor an
    // error.
    if (tokens.empty()) {
        return result;
    }
    if (tokens[0].quoted) {
        return fail("a line must start with a command, found the text " + Quote(tokens[0].value));
    }
    Command c;
    c.line = line_number;
    // The first token was found, so a character that is no blank exists. A carriage return cannot
    // stand before it, as ForbiddenByte allows one at the end only.
    std::size_t start = line.find_first_not_of(" \t");
    // For "  wait 5  # pause" the text is "wait 5": `end` is where the last token stopped.
    c.text = std::string(line.substr(start, end - start));
    const CommandRow* name = RowNamed(tokens[0].value);
    if (name == nullptr) {
        return fail(UnknownCommand(tokens[0].value));
    }
    c.kind = name->kind;
    const Arguments args(name->name, std::span<const Token>(tokens).subspan(1));
    // A parser in the row judges the arguments itself; without one, a single extra word is already
    // an error.
    if (name->parse != nullptr ? !name->parse(args, options_, &c, &error)
                               : !args.Count(0, 0, "", &error)) {
        return fail(error);
    }
    // A command is written back as a line (a reproducer, a formatted scenario) that this parser
    // must take again; a text with many bytes that are written escaped can make that line longer
    // than the limit, so the limit holds for the written line too.
    if (const std::size_t written = FormatCommand(c).size(); written > kMaxLineBytes) {
        return fail("the line is " + std::to_string(written) + " bytes as written back, its " +
                    "texts escaped, longer than " + std::to_string(kMaxLineBytes) + " bytes");
    }

    // The rules that span lines come after the line's own syntax, so a malformed line is reported
    // for its form first.
    if (std::optional<std::string> why = BrokenBlockRule(*name, block_line_, block_inputs_)) {
        return fail(*why);
    }
    if (std::optional<std::string> why = BrokenOrderRule(*name, start_line_, no_driver_line_)) {
        return fail(*why);
    }
    // At `together` itself no block is open yet, so neither the opening nor the closing line is
    // marked as part of the block. Advance counts by this flag, so it has to be set first.
    c.together = block_line_ != 0 && c.kind != CommandKind::kEnd;
    // Reached only when every check passed, so a refused line leaves the parser's state as it was.
    // It must come before the command is moved into the result.
    Advance(c, name->needs_program);
    result.command = std::move(c);
    return result;
}

void ScenarioParser::Advance(const Command& c, bool needs_program) {
    // The first such line is kept when there are several, and error messages name it.
    if (c.kind == CommandKind::kNoDriver && no_driver_line_ == 0) {
        no_driver_line_ = c.line;
    }
    // Any command that needs the program fixes the start, not just `start`; later ones leave the
    // line unchanged.
    if (needs_program && start_line_ == 0) {
        start_line_ = c.line;
    }
    if (c.kind == CommandKind::kTogether) {
        block_line_ = c.line;
        // The count starts again at the opening and not at the end, so each block is measured by
        // itself.
        block_inputs_ = 0;
    } else if (c.kind == CommandKind::kEnd) {
        block_line_ = 0;
    } else if (c.together) {
        ++block_inputs_;
    }
}

// Only the end of the scenario can show that a block was never closed. The error names the line
// that opened it, as no other line is to blame.
std::optional<ParseError> ScenarioParser::Finish() const {
    if (block_line_ == 0) {
        return std::nullopt;
    }
    return ParseError{block_line_, "the together block has no end"};
}

ParsedScenario ParseScenario(std::string_view text, const ParserOptions& options) {
    ParsedScenario parsed;
    if (text.size() > kMaxScenarioBytes) {
        parsed.error = ParseError{
            0, "the scenario is larger than " + std::to_string(kMaxScenarioBytes) + " bytes"};
        return parsed;
    }
    // One parser for all the lines, because it carries the open block and the program's start from
    // line to line.
    ScenarioParser parser(options);
    std::uint32_t line_number = 0;
    std::size_t position = 0;
    // Each pass consumes at least one character or ends, so the text's size bounds the loop.
    while (position < text.size()) {
        std::size_t newline = text.find('\n', position);
        std::size_t end = newline == std::string_view::npos ? text.size() : newline;
        // Blank lines and comments count as well, so the numbers agree with those in an editor;
        // the first line is 1.
        ++line_number;
        LineResult line = parser.ParseLine(text.substr(position, end - position), line_number);
        // The first error ends the parsing. The commands accepted before it stay in the result, so
        // a caller must look at `error` before running them.
        if (line.error) {
            parsed.error = line.error;
            return parsed;
        }
        if (line.command) {
            parsed.commands.push_back(std::move(*line.command));
        }
        // Steps over the newline. After a last line without one this lies past the end and stops
        // the loop; a newline at the very end adds no empty line.
        position = end + 1;
    }
    parsed.error = parser.Finish();
    return parsed;
}

std::string FormatParseError(std::string_view file_name, const ParseError& error) {
    // Messages quote words from the scenario, and those can hold control characters produced by
    // escapes, so they are escaped before they reach a terminal.
    const std::string message = EscapeControls(error.message);
    if (error.line == 0) {
        return EscapeControls(file_name) + ": " + message;
    }
    return EscapeControls(file_name) + ":" + std::to_string(error.line) + ": " + message;
}

// The views point into the static table, so they remain valid after the vector is gone.
std::vector<std::string_view> CommandNames() {
    std::vector<std::string_view> names;
    for (const CommandRow& entry : kCommands) {
        names.push_back(entry.name);
    }
    return names;
}

std::vector<std::string_view> CheckSubjects() {
    return Subjects();
}

std::vector<std::string_view> CheckWords(std::string_view subject) {
    std::vector<std::string_view> words;
    for (const CheckRow& entry : kChecks) {
        // Rows without a fixed word are left out: `window` gives its five words, `screen` gives
        // just matches, and `rotation` or an unknown subject gives none.
        if (entry.subject == subject && !entry.word.empty()) {
            words.push_back(entry.word);
        }
    }
    return words;
}

// Writes from the parsed fields and not from `c.text`, so comments and the spelling used in the
// scenario are lost: `wait 0x10` is written as `wait 16`.
std::string FormatCommand(const Command& c) {
    const CommandRow& entry = RowOf(c.kind);
    // An input of a together block is indented, as a person writes it.
    std::string text = std::string(c.together ? "  " : "") + std::string(entry.name);
    if (entry.format != nullptr) {
        entry.format(c, &text);
    }
    return text;
}

namespace {

// One line of help: the usage in a column of its own, the help beside it or, when the usage is
// too wide, on the next line; help wider than the line continues under itself.
void AddHelpLine(std::string_view usage, std::string_view help, std::string* text) {
    constexpr std::size_t kUsageColumn = 31;
    constexpr std::size_t kLineWidth = 100;
    std::string line = "  " + std::string(usage);
    // Two blanks of margin, the usage column and one blank between put the help at the 35th
    // character, which leaves 66 characters of the line for it.
    const std::string indent(2 + kUsageColumn + 1, ' ');
    // A usage of more than 31 characters keeps a line to itself, and the help starts on the next
    // one. With an empty help neither branch applies and the usage stands alone.
    if (!help.empty() && line.size() > 2 + kUsageColumn) {
        *text += line + "\n";
        line = indent;
    } else if (!help.empty()) {
        // Pads with blanks up to where the help starts, so that both ways give the same left edge.
        line.resize(2 + kUsageColumn + 1, ' ');
    }
    // Words of the help, wrapped at the line's width; no word is longer than a line.
    std::size_t at = 0;
    // True while the line holds no word of the help yet. It suppresses the blank before the first
    // word, and it keeps a line from being ended before it has one.
    bool first = true;
    while (at < help.size()) {
        std::size_t end = help.find(' ', at);
        if (end == std::string_view::npos) {
            end = help.size();
        }
        const std::string_view word = help.substr(at, end - at);
        // The 1 stands for the blank that would go before the word, so a line may fill the width
        // exactly.
        if (!first && line.size() + 1 + word.size() > kLineWidth) {
            *text += line + "\n";
            line = indent;
            first = true;
        }
        line += (first ? "" : " ") + std::string(word);
        first = false;
        at = end + 1;
    }
    *text += line + "\n";
}

std::string MakeLanguageHelp() {
    std::string text;
    // Empty at first, so it differs from the group of the first row and the first heading is
    // printed.
    std::optional<CommandGroup> group;
    for (const CommandRow& entry : kCommands) {
        // A heading is printed whenever the group changes, so the rows of one group must stand
        // together in kCommands or its heading would appear twice.
        if (entry.group != group) {
            group = entry.group;
            text += std::string(kGroupHeadings[static_cast<std::size_t>(entry.group)]) + "\n";
        }
        // The row of `expect` has no help of its own: it is replaced by one line for each check in
        // kChecks.
        if (entry.kind != CommandKind::kExpect) {
            const std::string usage = std::string(entry.name) + (entry.usage.empty() ? "" : " ") +
                                      std::string(entry.usage);
            AddHelpLine(usage, entry.help, &text);
            continue;
        }
        for (const CheckRow& check : kChecks) {
            std::string usage = "expect " + std::string(check.subject);
            // A check may have a fixed word, a usage, both or neither; the empty parts are skipped
            // so that no double blanks appear.
            for (std::string_view part : {check.word, check.usage}) {
                if (!part.empty()) {
                    usage += " " + std::string(part);
                }
            }
            AddHelpLine(usage, check.help, &text);
        }
    }
    return text;
}

}  // namespace

const std::string& LanguageHelp() {
    // Built at the first call and kept, so the returned reference is valid until the program ends.
    // The language guarantees a single initialization even when threads call it at once.
    static const std::string help = MakeLanguageHelp();
    return help;
}

// The figures come from the same constants the parser enforces, so they follow a change by
// themselves. The words around them do not: "(a day)" would need editing along with kMaxWaitMs.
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
