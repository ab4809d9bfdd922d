// The simulated device the fuzz targets share, and the checks that must hold whatever input
// reaches the program.
//
// A fuzz target boots the program once and feeds it every input in turn, so the state of the
// program and of the device carries over from one input to the next, as on a device that runs
// for years. libFuzzer's coverage is therefore not a function of the input alone, and an input
// that breaks an invariant may need the inputs before it to do so again: reproduce a finding by
// running the saved input first, and the corpus in its order if that is not enough.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sim/harness.h"

namespace fuzz {

// The program as the device loads it.
sim::ProgramImage ProgramImage();

// Creates the one device of this process on the calling thread, which must be the thread that
// runs the inputs, boots the program and brings a camera picture to the screen.
sim::Device& BootDevice();

// Ends the process at once with a note of what broke, so that libFuzzer reports the input.
[[noreturn]] void Violation(const char* what, long long value);

inline void Require(bool holds, const char* what, long long value = 0) {
    if (!holds) {
        Violation(what, value);
    }
}

// Lets the program run until it is idle; a program that does not get there is livelocked.
void SettleOrDie(sim::Device& device);

// What must hold after any input: the program still runs, it holds exactly the handles and
// threads of a started camera, and nothing else. Requests are checked as they reach the driver.
void CheckInvariants(const sim::Device& device);

// With ZELTAVO_FUZZ_TRACE set in the environment, prints the debug lines the program wrote
// since `from` (a trace index taken before the input), to follow what a saved input does.
void PrintDebugLinesIfAsked(const sim::Device& device, std::size_t from);

// Reads the input front to back; past its end every read gives zero.
class InputReader {
  public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ == size_; }
    std::size_t Left() const { return size_ - at_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
    std::uint32_t Dword() { return static_cast<std::uint32_t>(Word() | (Word() << 16)); }
    const std::uint8_t* Take(std::size_t count) {
        const std::uint8_t* start = data_ + at_;
        at_ += count < Left() ? count : Left();
        return start;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace fuzz
