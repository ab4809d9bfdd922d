/*
 * Builds trace entries by hand and pins the exact JSON line, text line and run summary the
 * formatters make of them. The small builders fill an entry with fixed times. A driver request's
 * contents live in a separate record, which is passed to the formatters beside the entry, or found
 * by index when a whole trace is summarised. JSON lines are also run through the schema checker,
 * so the expected strings and the promised shape must change together.
 */
#include "tools/trace/trace_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/tools/trace_schema.h"

namespace {

using sim::RequestRecord;
using sim::TraceEntry;
using sim::TraceKind;

// Keeps t_us at exactly t_ms * 1000, so 5 gives 5000 and 2580 gives 2580000. The schema check
// divides t_us by 1000 and compares it with t_ms, so an entry with unrelated times would fail
// there. Fields not set here keep their defaults, and some tests rely on flag starting false.
TraceEntry Entry(TraceKind kind, std::uint64_t t_ms = 5) {
    TraceEntry e;
    e.kind = kind;
    e.t_ms = t_ms;
    e.t_us = t_ms * 1000;
    return e;
}

// The width written is that of T, so callers spell the type out instead of letting a literal such
// as 52 become a four-byte int and overwrite its neighbours. Nothing checks the offset: offset
// plus sizeof value must stay inside r.bytes.
template <typename T>
void Put(RequestRecord& r, std::size_t offset, T value) {
    // Copying bytes works at any offset without alignment concerns. The value lands in the
    // machine's own byte order, and the expected hex below is little-endian: 272 is 0x0110 and
    // shows as 1001.
    std::memcpy(r.bytes + offset, &value, sizeof value);
}

// A configure request as the program sends it for a quarter turn, laid out byte by byte as the
// driver reads it: the header, then the configuration from byte 16.
RequestRecord QuarterTurnConfigure() {
    // Bytes that no Put touches, such as 30 and 31 after the height, are expected as zeros in the
    // hex, so the record has to start zeroed.
    RequestRecord r;
    r.code = 0x88000408;
    // Longer than the 68 bytes shown in hex, so this record exercises the upper limit; a later
    // test shortens it to 8 for the other case.
    r.input_length = 1024;
    r.accepted = true;
    Put<std::uint32_t>(r, 4, 0x20);
    Put<std::uint16_t>(r, 8, 52);
    Put<std::uint32_t>(r, 12, 16);
    // Offsets are written as 16 plus the place inside the configuration. The last field starts at
    // 16 + 48 = 64, and the hex runs on to byte 67, two bytes past that field's own two.
    Put<std::int32_t>(r, 16 + 0, 1);
    const std::uint8_t level[4] = {0, 128, 128, 128};
    std::memcpy(r.bytes + 16 + 4, level, 4);
    Put<std::int16_t>(r, 16 + 26, 272);
    Put<std::int16_t>(r, 16 + 28, 480);
    Put<std::int32_t>(r, 16 + 32, 2);
    Put<std::int32_t>(r, 16 + 36, 1);
    Put<std::int32_t>(r, 16 + 40, 1);
    Put<std::int32_t>(r, 16 + 44, 1);
    Put<std::int16_t>(r, 16 + 48, 2);
    // Past byte 67: not part of the hex.
    r.bytes[68] = 0xEE;
    return r;
}

// Holds the entry by value, so a block may push one, change the same variable and push it again
// without altering the earlier case. The expected text points at a string literal, which lives for
// the whole program.
struct JsonCase {
    TraceEntry entry;
    const char* json;
};

// Comparing whole lines pins the order of the fields and the absence of extra ones, not just their
// values. Request entries are left to a separate test because they need a record.
TEST(FormatJsonEntry, EachKindHasItsFields) {
    std::vector<JsonCase> cases;
    {
        TraceEntry e = Entry(TraceKind::kDebug);
        e.text.Set("InitCamera OK! \r\n\"quoted\" \\ \x01");
        cases.push_back(
            {e,
             R"({"t_ms":5,"kind":"debug","t_us":5000,"text":"InitCamera OK! \r\n\"quoted\" \\ \u0001"})"});
    }
    {
        TraceEntry e = Entry(TraceKind::kWindow, 2580);
        e.window = {true, true, 0, 0, 480, 272};
        cases.push_back(
            {e, R"({"t_ms":2580,"kind":"window","t_us":2580000,"visible":true,"topmost":true,)"
                R"("x":0,"y":0,"width":480,"height":272})"});
    }
    {
        TraceEntry e = Entry(TraceKind::kForeground);
        e.text.Set("Zeltavo");
        cases.push_back({e, R"({"t_ms":5,"kind":"foreground","t_us":5000,"window":"Zeltavo"})"});
        // An entry whose text was never set means that no window is in the foreground, and gives
        // null rather than an empty string.
        cases.push_back({Entry(TraceKind::kForeground),
                         R"({"t_ms":5,"kind":"foreground","t_us":5000,"window":null})"});
    }
    {
        TraceEntry e = Entry(TraceKind::kTaskbar);
        e.flag = true;
        cases.push_back({e, R"({"t_ms":5,"kind":"taskbar","t_us":5000,"visible":true})"});
    }
    {
        TraceEntry e = Entry(TraceKind::kBroadcast);
        e.message = 0x9201;
        cases.push_back(
            {e,
             R"({"t_ms":5,"kind":"broadcast","t_us":5000,"message":37377,"name":"WM_VIDEO_SHOW_NOTIFY"})"});
        // Only a message number with a known name gets the name field. 0x9201 is 37377 and is
        // named; 0x1234 is 4660 and the field is left out altogether, not written as null.
        e.message = 0x1234;
        cases.push_back({e, R"({"t_ms":5,"kind":"broadcast","t_us":5000,"message":4660})"});
    }
    {
        TraceEntry e = Entry(TraceKind::kMessageBox);
        e.text.Set("Zeltavo.exe is already running!");
        cases.push_back({e, R"({"t_ms":5,"kind":"message_box","t_us":5000,)"
                            R"("text":"Zeltavo.exe is already running!","caption":null})"});
        // For a message box, flag tells whether there is a caption. While it is false the caption
        // is null; setting it and the text together gives the string.
        e.flag = true;
        e.caption.Set("Zeltavo");
        cases.push_back({e, R"({"t_ms":5,"kind":"message_box","t_us":5000,)"
                            R"("text":"Zeltavo.exe is already running!","caption":"Zeltavo"})"});
    }
    {
        TraceEntry e = Entry(TraceKind::kDrawText);
        e.text.Set("No Video, exit now!");
        e.number = 1;
        cases.push_back(
            {e,
             R"({"t_ms":5,"kind":"draw_text","t_us":5000,"text":"No Video, exit now!","flags":1})"});
    }
    {
        TraceEntry e = Entry(TraceKind::kInput);
        // The command holds a backslash followed by a letter, not real control characters, so each
        // backslash is doubled in the JSON and the scenario line can be read back as it was typed.
        e.text.Set("expect debug \"a\\r\\n\"");
        cases.push_back(
            {e, R"({"t_ms":5,"kind":"input","t_us":5000,"command":"expect debug \"a\\r\\n\""})"});
    }
    {
        TraceEntry e = Entry(TraceKind::kExpect);
        e.number = 12;
        e.flag = true;
        e.text.Set("window shown");
        // The text is set here too, yet a held expectation prints only its line and ok. Once flag
        // is false, the same text becomes "expected" and the caption becomes "actual".
        cases.push_back({e, R"({"t_ms":5,"kind":"expect","t_us":5000,"line":12,"ok":true})"});
        e.flag = false;
        e.caption.Set("hidden, not topmost, not foreground");
        cases.push_back({e, R"({"t_ms":5,"kind":"expect","t_us":5000,"line":12,"ok":false,)"
                            R"("expected":"window shown",)"
                            R"("actual":"hidden, not topmost, not foreground"})"});
    }
    {
        TraceEntry e = Entry(TraceKind::kExit, 4161);
        e.number = 0;
        cases.push_back({e, R"({"t_ms":4161,"kind":"exit","t_us":4161000,"code":0})"});
    }
    for (const JsonCase& c : cases) {
        // None of these entries is a request, so there is no record to pass.
        std::string line = sim::tool::FormatJsonEntry(c.entry, nullptr);
        EXPECT_EQ(line, c.json);
        EXPECT_EQ(trace_schema::Check(line), "") << line;
    }
}

// The record is reused and edited for the second half, so its configuration is still the quarter
// turn's when the length drops to 8.
TEST(FormatJsonEntry, RequestsAreDecodedWithTheirFirstBytesInHex) {
    TraceEntry e = Entry(TraceKind::kRequest, 10);
    RequestRecord r = QuarterTurnConfigure();
    std::string line = sim::tool::FormatJsonEntry(e, &r);
    EXPECT_EQ(line,
              R"({"t_ms":10,"kind":"request","t_us":10000,"command":"CONFIG","accepted":true,)"
              R"("input_length":1024,"config":{"active":1,"level":[0,128,128,128],"option":0,)"
              R"("width":272,"height":480,"mode":2,"rotation":1,"stopMode":1,"wasRunning":1,)"
              R"("stopReason":2},"bytes":")"
              "00000000200000003400000010000000"
              "0100000000808080000000000000000000000000000000000000"
              "1001e00100000200000001000000010000000100000002000000"
              R"("})");
    EXPECT_EQ(trace_schema::Check(line), "");

    // A command the driver does not know is given by its number, and a short request shows only
    // the bytes it has.
    r.accepted = false;
    // Eight bytes give sixteen hex digits, ending just after the command at bytes 4 to 7. 0x40
    // prints as the number 64. The configuration object still has to be there, since the schema
    // check asks for all its fields whatever the length.
    r.input_length = 8;
    Put<std::uint32_t>(r, 4, 0x40);
    line = sim::tool::FormatJsonEntry(e, &r);
    EXPECT_NE(line.find(R"("command":64,"accepted":false,"input_length":8,)"), std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("bytes":"0000000040000000"})"), std::string::npos) << line;
    EXPECT_EQ(trace_schema::Check(line), "");
}

TEST(FormatJsonEntry, ATextCutInsideACharacterStaysValid) {
    TraceEntry e = Entry(TraceKind::kDebug);
    // 199 ASCII bytes and a two-byte character: the cut falls between its bytes.
    e.text.Set(std::string(199, 'a') + "\xC3\xA9");
    ASSERT_TRUE(e.text.truncated);
    std::string line = sim::tool::FormatJsonEntry(e, nullptr);
    EXPECT_EQ(line, R"({"t_ms":5,"kind":"debug","t_us":5000,"text":")" + std::string(199, 'a') +
                        R"(","cut":["text"]})");
    EXPECT_EQ(sim::tool::FormatTextEntry(e, nullptr),
              "       5  debug       \"" + std::string(199, 'a') + "\" [cut]");
}

// The time is right-aligned in 8 columns, then come two spaces and the kind padded to 12, so the
// entries line up. A change to either width breaks every string here.
TEST(FormatTextEntry, TimeKindAndEntryWithControlCharactersEscaped) {
    TraceEntry debug = Entry(TraceKind::kDebug, 2510);
    debug.text.Set("CAMERA_InitSigChangeThread!!\n\r");
    EXPECT_EQ(sim::tool::FormatTextEntry(debug, nullptr),
              "    2510  debug       \"CAMERA_InitSigChangeThread!!\\n\\r\"");

    TraceEntry window = Entry(TraceKind::kWindow, 10);
    window.window = {true, true, 0, 0, 480, 272};
    EXPECT_EQ(sim::tool::FormatTextEntry(window, nullptr),
              "      10  window      shown topmost 0,0 480x272");

    // Flag is left at its default of false, which is what makes this a failed expectation.
    TraceEntry failed = Entry(TraceKind::kExpect, 10);
    failed.number = 7;
    failed.text.Set("rotation 1");
    failed.caption.Set("rotation 0");
    EXPECT_EQ(sim::tool::FormatTextEntry(failed, nullptr),
              "      10  expect      line 7 FAILED: rotation 1; found rotation 0");

    RequestRecord r = QuarterTurnConfigure();
    EXPECT_EQ(sim::tool::FormatTextEntry(Entry(TraceKind::kRequest, 10), &r),
              "      10  request     CONFIG accepted: 272x480 rotation 1 wasRunning 1 stopMode 1 "
              "stopReason 2");
    // A refusal adds the error number but still shows the whole configuration, so a refused
    // request can be compared with an accepted one.
    r.accepted = false;
    r.error = 31;
    EXPECT_EQ(sim::tool::FormatTextEntry(Entry(TraceKind::kRequest, 10), &r),
              "      10  request     CONFIG refused (error 31): 272x480 rotation 1 wasRunning 1 "
              "stopMode 1 stopReason 2");
}

// Like the debug entries below, every input is at 5 ms, so the summary can match a tap with its
// turn only by their order in the trace.
TraceEntry Input(const char* command) {
    TraceEntry e = Entry(TraceKind::kInput);
    e.text.Set(command);
    return e;
}

TraceEntry Debug(const char* text) {
    TraceEntry e = Entry(TraceKind::kDebug);
    e.text.Set(text);
    return e;
}

TEST(Summarize, TapsAreAcceptedOnlyByTheTurnTheyCause) {
    const std::vector<TraceEntry> trace = {
        Input("tap"),
        Debug("Do Clockwise rotate of 90 degree. \r\n"),
        Input("tap 10 10"),  // ignored: no turn follows
        Input("double-tap"),
        Debug("Do Clockwise rotate of 180 degree. \r\n"),
        // A turn caused by something other than a tap is not a tap accepted.
        Input("send WM_LBUTTONDOWN"),
        Debug("Do Anti-Clockwise rotate of 90 degree. \r\n"),
        Input("tap"),
        Debug("InitCamera OK! \r\n"),
    };
    // The trace has no request entries, so the lookup can return an empty record.
    sim::tool::RunSummary s =
        sim::tool::Summarize(trace, [](std::uint32_t) { return RequestRecord{}; }, {});
    // A double-tap counts as two taps: 1 + 1 + 2 + 1 = 5, and the sent message adds none. Two
    // turns follow taps, one of them after the double-tap, which leaves 5 - 2 = 3 ignored.
    EXPECT_EQ(s.taps, 5u);
    EXPECT_EQ(s.taps_accepted, 2u);
    EXPECT_NE(sim::tool::FormatSummary(s).find("  taps:       2 accepted, 3 ignored\n"),
              std::string::npos);
}

TEST(Summarize, RequestsByCommandAndBroadcastsByName) {
    std::vector<RequestRecord> requests(4);
    const std::uint32_t commands[] = {0x04, 0x01, 0x04, 0x40};
    std::vector<TraceEntry> trace;
    for (std::uint32_t i = 0; i < 4; ++i) {
        Put<std::uint32_t>(requests[i], 4, commands[i]);
        // Only the second request, the INIT, is refused; it is still counted under its command.
        requests[i].accepted = i != 1;
        TraceEntry e = Entry(TraceKind::kRequest);
        // The entry carries just an index, which the lookup passed to Summarize turns into the
        // record.
        e.request_index = i;
        trace.push_back(e);
    }
    for (std::uint32_t message : {0x9201u, 0x9202u, 0x9201u, 0x1234u}) {
        TraceEntry e = Entry(TraceKind::kBroadcast);
        e.message = message;
        trace.push_back(e);
    }
    // The window, taskbar, picture and exit code lines come from this final state, not from the
    // trace, which has no entries of those kinds.
    sim::Observed state;
    state.booted = true;
    state.exit_code = 0;
    state.window = {true, false, false, false, 0, 0, 480, 272};
    state.has_taskbar = true;
    state.taskbar_visible = true;
    state.has_driver = true;
    state.path = sim::CapturePath::kStopped;
    sim::tool::RunSummary s = sim::tool::Summarize(
        trace, [&](std::uint32_t i) { return requests.at(i); }, state);
    // The four known commands are listed even at zero, and an unknown one follows in hex.
    // Broadcasts appear in order of their printed names, so HIDE (0x9202) comes before SHOW
    // (0x9201) although SHOW was sent first.
    EXPECT_EQ(sim::tool::FormatSummary(s),
              "summary\n"
              "  requests:   4 (STOP 2, INIT 1, CONFIG 0, START 0, 0x40 1), 1 refused\n"
              "  broadcasts: 0x1234 1, WM_VIDEO_HIDE_NOTIFY 1, WM_VIDEO_SHOW_NOTIFY 2\n"
              "  taps:       0 accepted, 0 ignored\n"
              "  window:     hidden\n"
              "  taskbar:    shown\n"
              "  picture:    off (driver stopped)\n"
              "  exit code:  0\n");
}

}  // namespace
