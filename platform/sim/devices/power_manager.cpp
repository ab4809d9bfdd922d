#include "platform/sim/devices/power_manager.h"

#include <cstring>

#include "platform/sim/kernel.h"

namespace sim::detail {
namespace {

// The message, the flags and the name's length come before the name.
constexpr std::size_t kHeaderBytes = 12;

}  // namespace

std::size_t WritePowerRecord(os::Dword message, os::Dword flags, std::u16string_view state_name,
                             std::span<std::uint8_t> out) {
    const os::Dword name_bytes = static_cast<os::Dword>((state_name.size() + 1) * 2);
    std::size_t size = kHeaderBytes + name_bytes;
    size = (size + 3) / 4 * 4;
    if (size > out.size()) {
        Fatal("a power record does not fit its buffer");
    }
    std::uint8_t* bytes = out.data();
    std::memset(bytes, 0, size);
    std::memcpy(bytes, &message, 4);
    std::memcpy(bytes + 4, &flags, 4);
    std::memcpy(bytes + 8, &name_bytes, 4);
    for (std::size_t i = 0; i < state_name.size(); ++i) {
        auto c = static_cast<std::uint16_t>(state_name[i]);
        std::memcpy(bytes + kHeaderBytes + 2 * i, &c, 2);
    }
    return size;
}

std::vector<std::uint8_t> PowerRecord(os::Dword message, os::Dword flags,
                                      std::u16string_view state_name) {
    std::vector<std::uint8_t> bytes(kHeaderBytes + (state_name.size() + 1) * 2 + 3);
    bytes.resize(WritePowerRecord(message, flags, state_name, bytes));
    return bytes;
}

bool ReadPowerMessage(std::span<const std::uint8_t> record, os::Dword* message) {
    if (record.size() < sizeof *message) {
        return false;
    }
    std::memcpy(message, record.data(), sizeof *message);
    return true;
}

bool ReadPowerMessageAndFlags(std::span<const std::uint8_t> record, os::Dword* message,
                              os::Dword* flags) {
    if (record.size() < sizeof *message + sizeof *flags) {
        return false;
    }
    std::memcpy(message, record.data(), sizeof *message);
    std::memcpy(flags, record.data() + sizeof *message, sizeof *flags);
    return true;
}

}  // namespace sim::detail
