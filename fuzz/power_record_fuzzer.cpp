// Fuzzes the power records the program reads from its notification queue.
//
// An input is a run of records. Each record is one header byte followed by its bytes: the low
// seven bits of the header give the record's length (0 to 127, so records longer than the
// queue's largest message occur too), and the high bit lets the program handle the record
// before the next one arrives; without it records pile up and may fill the queue. A last record
// cut short by the end of the input is delivered as it is.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_device.h"
#include "platform/sim/harness.h"

namespace {

constexpr std::uint8_t kLengthMask = 0x7F;
constexpr std::uint8_t kSettleAfterRecord = 0x80;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::BootDevice();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Device& device = fuzz::BootDevice();
    const std::size_t trace_start = device.TraceSize();
    fuzz::InputReader input(data, size);
    while (!input.Empty()) {
        const std::uint8_t header = input.Byte();
        const std::size_t wanted = header & kLengthMask;
        const std::size_t length = wanted < input.Left() ? wanted : input.Left();
        const std::uint8_t* record = input.Take(length);
        device.DeliverPowerRecord(std::span<const std::uint8_t>(record, length));
        if ((header & kSettleAfterRecord) != 0) {
            fuzz::SettleOrDie(device);
        }
        fuzz::CheckInvariants(device);
    }
    fuzz::SettleOrDie(device);
    fuzz::CheckInvariants(device);
    fuzz::PrintDebugLinesIfAsked(device, trace_start);
    return 0;
}
