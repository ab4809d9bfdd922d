// The trace for a timeline viewer, as the built command writes it: the trace event format's
// rules (every slice closed on its own track, properly nested, times in order, named tracks) and
// what the demo must show on it, under several interleavings.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/tools/tool_run.h"

namespace {

using Json = nlohmann::ordered_json;
using tool_run::RunTool;
using tool_run::Slurp;
using tool_run::TempPath;

const std::string kTool = ZELTAVO_SIM_PATH;
const std::string kScenarios = ZELTAVO_SCENARIOS_DIR;

std::string Text(const Json& object, const char* name) {
    auto v = object.find(name);
    return v != object.end() && v->is_string() ? v->get<std::string>() : std::string();
}

long long Integer(const Json& object, const char* name) {
    auto v = object.find(name);
    return v != object.end() && v->is_number_integer() ? v->get<long long>() : -1;
}

struct Slice {
    std::string name;
    std::vector<std::string> enclosing;  // the slices open on the same track when it began
};

// What a run's trace holds, once its rules are checked.
struct Timeline {
    std::vector<Slice> slices;
    std::vector<std::pair<std::string, long long>> inputs;  // scenario inputs in order
    std::size_t screen_changes = 0;
    std::size_t debug_lines = 0;
};

// Checks the format's rules, failing the test for each one broken, and collects what it holds.
void CheckTimeline(const std::string& text, Timeline& t) {
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        ADD_FAILURE() << "not one JSON object";
        return;
    }
    if (!root.contains("traceEvents") || !root["traceEvents"].is_array()) {
        ADD_FAILURE() << "no traceEvents array";
        return;
    }
    std::map<long long, std::vector<std::string>> open;  // by track
    std::map<long long, bool> named;
    long long last_ts = -1;
    for (const Json& e : root["traceEvents"]) {
        const std::string ph = Text(e, "ph");
        const long long tid = Integer(e, "tid");
        ASSERT_EQ(Integer(e, "pid"), 1) << "every event belongs to the one simulated process";
        ASSERT_GE(tid, 0) << "every event has its track";
        if (ph == "M") {
            named[tid] = named[tid] || Text(e, "name") == "thread_name";
            continue;
        }
        const long long ts = Integer(e, "ts");
        ASSERT_GE(ts, last_ts) << "times never go back, in the order written";
        last_ts = ts;
        EXPECT_TRUE(named[tid]) << "track " << tid << " is used before it is named";
        std::vector<std::string>& stack = open[tid];
        if (ph == "B") {
            ASSERT_FALSE(Text(e, "name").empty()) << "a slice has a name";
            t.slices.push_back(Slice{Text(e, "name"), stack});
            stack.push_back(Text(e, "name"));
        } else if (ph == "E") {
            ASSERT_FALSE(stack.empty()) << "an end on track " << tid << " with no slice open";
            stack.pop_back();
        } else if (ph == "i") {
            EXPECT_EQ(Text(e, "s"), "t") << "instants belong to their thread's track";
            const std::string name = Text(e, "name");
            if (name == "screen changed") {
                ++t.screen_changes;
            } else if (e.contains("args") && e["args"].contains("text")) {
                ++t.debug_lines;
            } else if (tid == 0) {
                t.inputs.emplace_back(name, ts);
            }
        } else {
            ADD_FAILURE() << "an event of phase \"" << ph << "\"";
        }
    }
    for (const auto& [tid, stack] : open) {
        EXPECT_TRUE(stack.empty()) << stack.size() << " slices left open on track " << tid;
    }
}

bool Has(const Timeline& t, const std::string& name, const std::string& inside = "") {
    for (const Slice& s : t.slices) {
        bool enclosed = inside.empty();
        for (const std::string& outer : s.enclosing) {
            enclosed = enclosed || outer == inside;
        }
        if (s.name == name && enclosed) {
            return true;
        }
    }
    return false;
}

TEST(PerfettoTrace, TheDemoFollowsTheFormatsRulesUnderEveryInterleaving) {
    for (const char* seed : {"0", "1", "17"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        const std::string path = TempPath("demo.perfetto.json");
        const std::string json_lines = TempPath("demo.json");
        ASSERT_EQ(
            RunTool(kTool, std::string("--seed ") + seed + " --trace perfetto --out '" + path + "'")
                .status,
            0);
        ASSERT_EQ(RunTool(kTool, std::string("--seed ") + seed + " --trace json --out '" +
                                     json_lines + "'")
                      .status,
                  0);
        Timeline t;
        CheckTimeline(Slurp(path), t);
        // Each message the window thread handles is a slice; a send to itself nests inside.
        EXPECT_TRUE(Has(t, "WM_VIDEO_GET_IMAGE"));
        EXPECT_TRUE(Has(t, "WM_VIDEO_HIDE", "WM_VIDEO_LOSS_IMAGE"));
        EXPECT_TRUE(Has(t, "WM_DESTROY", "WM_VIDEO_EXIT_REQUEST"));
        // Each driver request is a slice of its own, inside whatever its thread was doing.
        EXPECT_TRUE(Has(t, "DeviceIoControl START", "WM_VIDEO_GET_IMAGE"));
        EXPECT_TRUE(Has(t, "DeviceIoControl STOP", "WM_LBUTTONDOWN"));
        EXPECT_GT(t.screen_changes, 0u);
        EXPECT_GT(t.debug_lines, 0u);
        // Times are the virtual time in microseconds: each input where the JSON trace has it.
        std::vector<std::pair<std::string, long long>> inputs_ms;
        for (const std::string& line : tool_run::Lines(Slurp(json_lines))) {
            const Json v = Json::parse(line, nullptr, false);
            ASSERT_FALSE(v.is_discarded()) << line;
            if (Text(v, "kind") == "input") {
                inputs_ms.emplace_back(Text(v, "command"), Integer(v, "t_ms"));
            }
        }
        ASSERT_EQ(t.inputs.size(), inputs_ms.size());
        EXPECT_GE(inputs_ms.size(), 10u);
        for (std::size_t i = 0; i < inputs_ms.size(); ++i) {
            EXPECT_EQ(t.inputs[i].first, inputs_ms[i].first);
            EXPECT_EQ(t.inputs[i].second / 1000, inputs_ms[i].second) << inputs_ms[i].first;
        }
        std::remove(path.c_str());
        std::remove(json_lines.c_str());
    }
}

}  // namespace
