// The power manager's records: the layout in which it tells its subscribers of a change of the
// device's power. A record is the message (PBT_...), the flags (the new power state), the byte
// length of the state's name, then the name in 16-bit characters with its terminator, padded to
// a multiple of four bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace sim::detail {

// The record written into `out`, for a caller that keeps its own buffer; returns its length.
// Fatal when `out` is too small: it needs 16 bytes more than the name's.
std::size_t WritePowerRecord(os::Dword message, os::Dword flags, std::u16string_view state_name,
                             std::span<std::uint8_t> out);
// The record in a buffer of its own.
std::vector<std::uint8_t> PowerRecord(os::Dword message, os::Dword flags,
                                      std::u16string_view state_name);

// The kind of change a record tells, from its first four bytes; false, and `message` left as it
// is, when the record is too short to name one.
bool ReadPowerMessage(std::span<const std::uint8_t> record, os::Dword* message);
// The kind and the flags, when the record holds both; false, and both left as they are,
// otherwise.
bool ReadPowerMessageAndFlags(std::span<const std::uint8_t> record, os::Dword* message,
                              os::Dword* flags);

}  // namespace sim::detail
