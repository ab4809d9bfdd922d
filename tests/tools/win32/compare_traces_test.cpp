// tools/compare_traces.sh, the way a reader compares a trace of the 32-bit ARM build with one of
// a 64-bit host: it must look past each request's payload field and at nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/tools/tool_run.h"

namespace {

const std::string kTool = ZELTAVO_SIM_PATH;
const std::string kCompare = ZELTAVO_COMPARE_TRACES_PATH;

// Where the request's bytes start in a request line, and the payload field's hex digits in
// them: bytes 12 to 15.
constexpr const char* kBytesKey = "\"bytes\":\"";
// Two hex digits make a byte, so byte 12 starts at digit 12 * 2 = 24, and the four bytes 12 to 15
// fill digits 24 to 31.
constexpr std::size_t kPayloadFirstDigit = 24;
constexpr std::size_t kPayloadDigits = 8;

// A failed run is recorded but does not stop here; the test's own check for request lines ends it
// when the trace is empty.
std::vector<std::string> TraceLines() {
    const tool_run::ToolRun run = tool_run::RunTool(kTool, "--trace json");
    EXPECT_EQ(run.status, 0) << run.err;
    return tool_run::Lines(run.out);
}

std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Changes the hex digits [first, first + count) of every request's bytes.
void ChangeRequestDigits(std::vector<std::string>& lines, std::size_t first, std::size_t count) {
    for (std::string& line : lines) {
        const std::size_t key = line.find(kBytesKey);
        if (line.find("\"kind\":\"request\"") == std::string::npos || key == std::string::npos) {
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            // The offset counts from just after the key's opening quote. Each request must have at
            // least first + count digits, which is 33 for the case that changes digit 32.
            char& digit = line[key + std::string(kBytesKey).size() + first + i];
            // The digit always changes and stays valid hex: 'f' becomes '0', anything else becomes
            // 'f'.
            digit = digit == 'f' ? '0' : 'f';
        }
    }
}

// Writes both traces to temporary files, runs the script on them and returns its exit status, with
// its standard output in out. Anything on standard error fails the test, even when the traces
// differ.
int Compare(const std::vector<std::string>& a, const std::vector<std::string>& b,
            std::string* out) {
    const std::string path_a = tool_run::TempPath("a.json");
    const std::string path_b = tool_run::TempPath("b.json");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // script opens it.
    std::ofstream(path_a, std::ios::binary) << Join(a);
    std::ofstream(path_b, std::ios::binary) << Join(b);
    const tool_run::ToolRun run =
        tool_run::RunShell("'" + kCompare + "' '" + path_a + "' '" + path_b + "'");
    std::remove(path_a.c_str());
    std::remove(path_b.c_str());
    EXPECT_EQ(run.err, "");
    *out = run.out;
    return run.status;
}

TEST(CompareTraces, SeesPastThePayloadFieldAndNothingElse) {
    const std::vector<std::string> trace = TraceLines();
    std::size_t requests = 0;
    for (const std::string& line : trace) {
        requests += line.find("\"kind\":\"request\"") != std::string::npos ? 1 : 0;
    }
    // With no request lines the payload case would compare two identical traces and pass without
    // testing anything.
    ASSERT_GT(requests, 0u);

    // Each change edits a copy of the trace, and alike says whether the script should still see
    // the two as equal.
    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> change;
        bool alike;
    };
    const Case cases[] = {
        {"the same trace", [](std::vector<std::string>&) {}, true},
        {"every payload field another",
         [](std::vector<std::string>& lines) {
             ChangeRequestDigits(lines, kPayloadFirstDigit, kPayloadDigits);
         },
         true},
        {"the byte before the payload field",
         [](std::vector<std::string>& lines) {
             // Digit 23 is the low half of byte 11.
             ChangeRequestDigits(lines, kPayloadFirstDigit - 1, 1);
         },
         false},
        {"the byte after the payload field",
         [](std::vector<std::string>& lines) {
             // Digit 24 + 8 = 32 is the high half of byte 16.
             ChangeRequestDigits(lines, kPayloadFirstDigit + kPayloadDigits, 1);
         },
         false},
        {"a debug line's text",
         [](std::vector<std::string>& lines) {
             const std::string debug = "\"kind\":\"debug\"";
             const std::string text_field = "\"text\":\"";
             for (std::string& line : lines) {
                 const std::size_t text = line.find(debug) == std::string::npos
                                              ? std::string::npos
                                              : line.find(text_field);
                 if (text != std::string::npos) {
                     // Puts an x at the front of the first debug text, so "ab" becomes "xab"; one
                     // altered line must be enough to be reported.
                     line.insert(text + text_field.size(), "x");
                     return;
                 }
             }
             // Without this, an unchanged copy would fail below with a misleading result.
             ADD_FAILURE() << "the trace has no debug line";
         },
         false},
        {"the last line left out", [](std::vector<std::string>& lines) { lines.pop_back(); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> other = trace;
        c.change(other);
        std::string differences;
        // Alike means status 0 and no output; different means status 1 and some output.
        EXPECT_EQ(Compare(trace, other, &differences), c.alike ? 0 : 1);
        EXPECT_EQ(differences.empty(), c.alike) << differences;
    }
}

TEST(CompareTraces, ATraceItCannotReadIsAUsageError) {
    // Nothing here writes this file. Status 2 keeps an unreadable trace apart from a difference,
    // and the message appears once though both arguments name it.
    const std::string missing = tool_run::TempPath("missing.json");
    const tool_run::ToolRun run =
        tool_run::RunShell("'" + kCompare + "' '" + missing + "' '" + missing + "'");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "compare_traces: cannot read the trace " + missing + "\n");
}

}  // namespace
