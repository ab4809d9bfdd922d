// --record: a live session written as a scenario, replayed under both schedulers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/tools/tool_run.h"

namespace {

using Json = nlohmann::ordered_json;
using tool_run::RunShell;
using tool_run::RunTool;
using tool_run::Slurp;
using tool_run::TempPath;

const std::string kTool = ZELTAVO_SIM_PATH;

// What a person sees of the device, in order, without the times: the windows, the foreground,
// the broadcasts, the driver's requests and the exit. The order among the program's threads at
// boot is the schedulers' to choose; these come from one thread at a time, in causal order.
std::vector<std::string> Seen(const std::string& json_lines) {
    std::vector<std::string> seen;
    for (const std::string& line : tool_run::Lines(json_lines)) {
        Json e = Json::parse(line, nullptr, false);
        if (e.is_discarded()) {
            ADD_FAILURE() << "not JSON: " << line;
            continue;
        }
        const std::string kind = e.value("kind", "");
        if (kind == "window" || kind == "taskbar" || kind == "foreground" || kind == "broadcast" ||
            kind == "request" || kind == "exit") {
            e.erase("t_ms");
            e.erase("t_us");
            seen.push_back(e.dump());
        }
    }
    return seen;
}

TEST(Record, ASessionReplaysAsItWasPlayed) {
    const std::string record = TempPath("session.scn");
    const std::string session = TempPath("session.json");
    // Typed lines with pauses between them, as a person types; the last pause lets the lost
    // picture's handling end before the input does.
    const tool_run::ToolRun run = RunShell(
        "{ (echo plug-in; sleep 0.3; echo image; sleep 0.3; echo tap; sleep 0.4; echo 'tap 10 20'; "
        "sleep 0.3; echo loss; sleep 0.4) | " +
        target_command::ShellCommand(kTool) + " --interactive --trace json --record '" + record +
        "' --out '" + session + "'; }");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = Slurp(record);
    for (const char* line : {"\nplug-in\n", "\nimage\n", "\ntap\n", "\ntap 10 20\n", "\nloss\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " is not in\n" << text;
    }
    EXPECT_NE(text.find("\nwait "), std::string::npos) << text;

    const std::string replay = TempPath("replay.json");
    const std::string again = TempPath("again.json");
    const std::string realtime = TempPath("realtime.json");
    ASSERT_EQ(
        RunTool(kTool, "--scenario '" + record + "' --trace json --out '" + replay + "'").status,
        0);
    ASSERT_EQ(
        RunTool(kTool, "--scenario '" + record + "' --trace json --out '" + again + "'").status, 0);
    ASSERT_EQ(RunTool(kTool, "--scenario '" + record + "' --realtime --trace json --out '" +
                                 realtime + "'")
                  .status,
              0);
    // The deterministic replay is the same every time, and ends where the session did; the
    // real-time one plays the session again.
    EXPECT_EQ(Slurp(replay), Slurp(again));
    const std::vector<std::string> played = Seen(Slurp(session));
    EXPECT_GT(played.size(), 10u);
    EXPECT_EQ(Seen(Slurp(replay)), played);
    EXPECT_EQ(Seen(Slurp(realtime)), played);
    for (const std::string& path : {record, session, replay, again, realtime}) {
        std::remove(path.c_str());
    }
}

// A typed block takes a person several lines and seconds, but a scenario's block holds no waits:
// the record writes it whole at its end, and leaves out one the session never ended.
TEST(Record, ATogetherBlockIsWrittenWholeAndOneLeftOpenIsLeftOut) {
    const std::string record = TempPath("block.scn");
    const tool_run::ToolRun run = RunShell(
        "{ (echo plug-in; sleep 0.2; echo together; sleep 0.2; echo '  tap 10 10'; sleep 0.2; "
        "echo '  image'; sleep 0.2; echo end; sleep 0.2; echo together; echo '  loss') | " +
        target_command::ShellCommand(kTool) + " --interactive --record '" + record + "'; }");
    EXPECT_EQ(run.status, 1) << "the block left open is said: " << run.err;
    const std::string text = Slurp(record);
    const std::size_t block = text.find("\ntogether\ntap 10 10\nimage\nend\n");
    ASSERT_NE(block, std::string::npos) << text;
    EXPECT_EQ(text.rfind("\nwait ", block), text.rfind("\n", block - 1))
        << "the block's time comes before it\n"
        << text;
    EXPECT_EQ(text.find("loss"), std::string::npos) << text;
    EXPECT_NE(text.find("\n# The session ended inside a together block, which delivered "
                        "nothing: it is left out.\n"),
              std::string::npos)
        << text;
    const tool_run::ToolRun replay = RunTool(kTool, "--scenario '" + record + "'");
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_NE(replay.out.find("input       tap 10 10"), std::string::npos) << replay.out;
    std::remove(record.c_str());
}

TEST(Record, IsOnlyForALiveSessionAndItsFileMustBeWritable) {
    struct Case {
        const char* arguments;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"--record x.scn", 2, "--record needs --window or --interactive"},
        {"--scenario - --record x.scn", 2, "--record needs --window or --interactive"},
        {"--interactive --record /nonexistent/folder/x.scn", 2, "--record: cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const tool_run::ToolRun run = RunTool(kTool, c.arguments, "quit\n");
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

}  // namespace
