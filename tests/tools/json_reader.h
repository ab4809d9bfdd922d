// A small reader of JSON values, enough to check that every trace line is a well-formed object
// with the fields and types its kind promises. It accepts exactly the JSON grammar (objects,
// arrays, strings with escapes, numbers, true, false, null) and rejects anything after the value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// A tree node that owns its children and copies of its text. The type says which member holds the
// content; the others keep their defaults, so an object has no items and a null has nothing but
// its type.
struct Value {
    Type type = Type::kNull;
    bool boolean = false;
    std::string text;  // a string's contents, or a number as written
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> fields;  // in the order written

    // Scans in written order, so a duplicate key yields its first value. Gives null when the key
    // is absent or this is not an object. The pointer leads into fields and lasts only while this
    // Value lives and fields is unchanged.
    const Value* Field(std::string_view name) const {
        for (const auto& [key, value] : fields) {
            if (key == name) {
                return &value;
            }
        }
        return nullptr;
    }
    // Decides from the spelling, not the magnitude, and checks the type first, so a string holding
    // "12" is not an integer.
    bool IsInteger() const {
        return type == Type::kNumber && text.find_first_of(".eE") == std::string::npos;
    }
};

// Recursive descent over one cursor that moves only forward. A Reader serves for one Read: a
// second call would start where the first one stopped. It keeps a view, so the text must outlive
// it.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // The value, or nothing when the text is not exactly one JSON value.
    std::optional<Value> Read() {
        Value v;
        if (!ReadValue(&v, 0)) {
            return std::nullopt;
        }
        SkipSpace();
        // For "1 2" the value ends after the 1 and the cursor stops on the 2, so the whole text is
        // refused.
        if (at_ != text_.size()) {
            return std::nullopt;
        }
        return v;
    }

  private:
    // The outermost value has depth 0, so 33 nested arrays are read and a 34th is refused, which
    // bounds the recursion.
    static constexpr int kMaxDepth = 32;

    void SkipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    bool Take(char c) {
        SkipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Does not look at what follows the word: in "truex" the x stays unread, and the caller then
    // fails to find a comma, a closing bracket or the end.
    bool Word(std::string_view word) {
        if (text_.substr(at_, word.size()) == word) {
            at_ += word.size();
            return true;
        }
        return false;
    }
    // Appends to out, so the caller must pass an empty string. Running out of text before the
    // closing quote is a failure.
    bool ReadString(std::string* out) {
        if (!Take('"')) {
            return false;
        }
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') {
                return true;
            }
            // Raw control bytes must be escaped in JSON. Without the cast, bytes from 0x80 up
            // would be negative where char is signed, and UTF-8 text would be refused.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (at_ >= text_.size()) {
                return false;
            }
            char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    *out += e;
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'u': {
                    if (at_ + 4 > text_.size()) {
                        return false;
                    }
                    unsigned code = 0;
                    for (int i = 0; i < 4; ++i) {
                        char h = text_[at_++];
                        // Each hex digit shifts in four bits: 001f goes 0, 0, 1, 31.
                        code <<= 4;
                        if (h >= '0' && h <= '9') {
                            code |= static_cast<unsigned>(h - '0');
                        } else if (h >= 'a' && h <= 'f') {
                            code |= static_cast<unsigned>(h - 'a' + 10);
                        } else if (h >= 'A' && h <= 'F') {
                            code |= static_cast<unsigned>(h - 'A' + 10);
                        } else {
                            return false;
                        }
                    }
                    // Only the control characters are written this way by the trace.
                    if (code >= 0x80) {
                        return false;
                    }
                    *out += static_cast<char>(code);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }
    bool ReadNumber(std::string* out) {
        std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') {
            ++at_;
        }
        std::size_t digits = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            ++at_;
        }
        // The count leaves out the minus sign: "-0" has one digit and passes, "-01" has two with a
        // leading zero and fails, and a lone "-" has none.
        if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1)) {
            return false;
        }
        *out = std::string(text_.substr(start, at_ - start));
        return true;
    }
    // Expects a fresh v, since members and string contents are appended. On failure v may be
    // partly filled, and Read discards it.
    bool ReadValue(Value* v, int depth) {
        if (depth > kMaxDepth) {
            return false;
        }
        SkipSpace();
        if (at_ >= text_.size()) {
            return false;
        }
        char c = text_[at_];
        if (c == '{') {
            v->type = Type::kObject;
            ++at_;
            // The empty object is settled here because the loop below insists on a member after
            // the brace and after each comma, which also refuses {"a":1,}.
            if (Take('}')) {
                return true;
            }
            do {
                std::string key;
                Value item;
                SkipSpace();
                if (!ReadString(&key) || !Take(':') || !ReadValue(&item, depth + 1)) {
                    return false;
                }
                v->fields.emplace_back(std::move(key), std::move(item));
            } while (Take(','));
            return Take('}');
        }
        if (c == '[') {
            v->type = Type::kArray;
            ++at_;
            if (Take(']')) {
                return true;
            }
            do {
                Value item;
                if (!ReadValue(&item, depth + 1)) {
                    return false;
                }
                v->items.push_back(std::move(item));
            } while (Take(','));
            return Take(']');
        }
        if (c == '"') {
            v->type = Type::kString;
            return ReadString(&v->text);
        }
        if (Word("true") || Word("false")) {
            v->type = Type::kBool;
            // The cursor is just past the word, so its last two letters tell the two apart: "ue"
            // for true, "se" for false.
            v->boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
            return true;
        }
        if (Word("null")) {
            v->type = Type::kNull;
            return true;
        }
        // Whatever matched nothing above is tried as a number, so a stray letter fails there for
        // want of digits.
        v->type = Type::kNumber;
        return ReadNumber(&v->text);
    }

    std::string_view text_;
    // Never passes text_.size(); substr in Word would throw if it did.
    std::size_t at_ = 0;
};

// The result holds its own strings, so it may outlive the text.
inline std::optional<Value> Parse(std::string_view text) {
    return Reader(text).Read();
}

}  // namespace json
