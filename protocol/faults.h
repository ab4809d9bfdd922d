// Faults that the harness injects into the program's platform operations: after the next K calls
// of an operation have gone through, the N calls after them fail with a chosen last-error code.
// Only the program's own calls count and fail; the harness and the shell acting on the device
// are the world around the program, not the program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sim {

// Every platform operation that can be told to fail.
enum class Op : std::uint8_t {
    kRegisterClassW,
    kCreateWindowExW,
    kShowWindow,
    kSetWindowPos,
    kSetForegroundWindow,
    kPostMessageW,
    kLoadStringW,
    kCreateThread,
    kCeSetThreadPriority,
    kCreateEventW,
    kWaitForMultipleObjects,
    kCreateMutexW,
    kReleaseMutex,
    kCloseHandle,
    kCreateFileW,
    kDeviceIoControl,
    kCreateMsgQueue,
    kReadMsgQueue,
    kCloseMsgQueue,
    kRequestPowerNotifications,
    kStopPowerNotifications,
    kCount,
};

const char* OpName(Op op);
std::optional<Op> OpFromName(std::string_view name);

class Faults {
  public:
    // The next `skip` calls go through, and the `count` calls after them fail. Replaces what
    // was armed for the operation before.
    void FailAfter(Op op, std::uint32_t skip, std::uint32_t count, std::uint32_t error);
    // The next `count` calls fail.
    void FailNext(Op op, std::uint32_t count, std::uint32_t error) {
        FailAfter(op, 0, count, error);
    }
    // The call `k` calls from now (1 = the next) fails once.
    void FailCall(Op op, std::uint32_t k, std::uint32_t error) {
        FailAfter(op, k > 0 ? k - 1 : 0, 1, error);
    }
    void Clear(Op op);
    // Counts one call; returns the error code when this call must fail.
    std::optional<std::uint32_t> Check(Op op);
    std::uint32_t Injected() const { return injected_; }
    std::uint32_t Calls(Op op) const { return rules_[static_cast<std::size_t>(op)].calls; }

  private:
    struct Rule {
        std::uint32_t skip = 0;       // calls to let through first
        std::uint32_t remaining = 0;  // calls to fail after that
        std::uint32_t error = 0;
        std::uint32_t calls = 0;
    };
    std::array<Rule, static_cast<std::size_t>(Op::kCount)> rules_ = {};
    std::uint32_t injected_ = 0;
};

}  // namespace sim
