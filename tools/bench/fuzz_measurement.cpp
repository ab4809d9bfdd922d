#include "tools/bench/fuzz_measurement.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "fuzz/scenario_input.h"
#include "resources/string_table.h"
#include "tools/program_image.h"
#include "tools/scenario/scenario.h"
#include "tools/soak/soak.h"
#include "tools/soak/soak_generator.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Inputs like those a campaign runs: short byte strings of a few dozen commands each, drawn from
// a fixed seed so that every run of the bench measures the same ones.
std::vector<std::vector<std::uint8_t>> FuzzInputs() {
    constexpr int kInputs = 400;
    constexpr std::uint64_t kLongestInput = 256;
    sim::tool::SoakRandom random(2026);
    std::vector<std::vector<std::uint8_t>> inputs;
    for (int i = 0; i < kInputs; ++i) {
        std::vector<std::uint8_t> bytes(random.Between(8, kLongestInput));
        for (std::uint8_t& b : bytes) {
            b = static_cast<std::uint8_t>(random.Next());
        }
        inputs.push_back(std::move(bytes));
    }
    return inputs;
}

sim::tool::SoakRunOptions OptionsFor(const fuzz::ScenarioInput& input) {
    sim::tool::SoakRunOptions options;
    options.program = sim::tool::ViewerProgram();
    options.replay.scheduler_seed = input.scheduler_seed;
    options.replay.tick_start_ms = input.tick_start_ms;
    options.replay.screen_width = input.screen_width;
    options.replay.screen_height = input.screen_height;
    return options;
}

}  // namespace

int MeasureStructuredFuzzTarget() {
    const std::vector<std::vector<std::uint8_t>> inputs = FuzzInputs();
    // Decoded first, so that the baseline runs the very scenarios as text.
    std::vector<fuzz::ScenarioInput> decoded;
    std::vector<std::string> texts;
    for (const std::vector<std::uint8_t>& bytes : inputs) {
        decoded.push_back(fuzz::DecodeScenario(bytes));
        texts.push_back(fuzz::ScenarioText(decoded.back()));
    }

    // What one execution of the target does: decode the bytes, run the scenario on a device of
    // its own under the soak's checks.
    const auto target_start = Clock::now();
    for (const std::vector<std::uint8_t>& bytes : inputs) {
        const fuzz::ScenarioInput input = fuzz::DecodeScenario(bytes);
        sim::tool::RunSoakCommands(input.commands, OptionsFor(input));
    }
    const double target_s = std::chrono::duration<double>(Clock::now() - target_start).count();

    // The baseline: the same scenarios as a soak check reads them, from their text.
    const auto text_start = Clock::now();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        sim::tool::RunSoakScenario(texts[i], OptionsFor(decoded[i]));
    }
    const double text_s = std::chrono::duration<double>(Clock::now() - text_start).count();

    std::printf("fuzz_scenario_executions_per_s %.1f\n",
                target_s > 0 ? static_cast<double>(inputs.size()) / target_s : 0.0);
    std::printf("fuzz_scenario_text_runs_per_s %.1f\n",
                text_s > 0 ? static_cast<double>(inputs.size()) / text_s : 0.0);
    return 0;
}

}  // namespace bench
