/*
 * Injects failures into chosen operations, one rule per operation. FailAfter arms a rule, Clear
 * disarms it, and Check counts a call and returns the error to inject, or nothing. The name table
 * maps operations to text and back.
 */
#include "protocol/faults.h"

#include <cstring>

namespace sim {
namespace {

// Indexed by Op's value, so the order must match the enum; the assertion below catches a wrong
// count, not swapped names.
constexpr const char* kOpNames[] = {
    "RegisterClassW",
    "CreateWindowExW",
    "ShowWindow",
    "SetWindowPos",
    "SetForegroundWindow",
    "PostMessageW",
    "LoadStringW",
    "CreateThread",
    "CeSetThreadPriority",
    "CreateEventW",
    "WaitForMultipleObjects",
    "CreateMutexW",
    "ReleaseMutex",
    "CloseHandle",
    "CreateFileW",
    "DeviceIoControl",
    "CreateMsgQueue",
    "ReadMsgQueue",
    "CloseMsgQueue",
    "RequestPowerNotifications",
    "StopPowerNotifications",
};
static_assert(sizeof(kOpNames) / sizeof(kOpNames[0]) == static_cast<std::size_t>(Op::kCount));

}  // namespace

const char* OpName(Op op) {
    return kOpNames[static_cast<std::size_t>(op)];
}

std::optional<Op> OpFromName(std::string_view name) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(Op::kCount); ++i) {
        if (name == kOpNames[i]) {
            return static_cast<Op>(i);
        }
    }
    return std::nullopt;
}

// Replaces the operation's earlier rule. With skip 2 and count 1, two checks pass, the third
// returns the error and later ones pass.
void Faults::FailAfter(Op op, std::uint32_t skip, std::uint32_t count, std::uint32_t error) {
    Rule& rule = rules_[static_cast<std::size_t>(op)];
    rule.skip = count > 0 ? skip : 0;
    rule.remaining = count;
    rule.error = error;
}

void Faults::Clear(Op op) {
    Rule& rule = rules_[static_cast<std::size_t>(op)];
    rule.skip = 0;
    rule.remaining = 0;
}

std::optional<std::uint32_t> Faults::Check(Op op) {
    Rule& rule = rules_[static_cast<std::size_t>(op)];
    // Counts passing calls too; Clear does not reset it.
    ++rule.calls;
    if (rule.remaining == 0) {
        return std::nullopt;
    }
    if (rule.skip > 0) {
        --rule.skip;
        return std::nullopt;
    }
    --rule.remaining;
    ++injected_;
    return rule.error;
}

}  // namespace sim
