// What a simulated peripheral implements to sit behind CreateFileW and DeviceIoControl.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace sim {

class DeviceModel {
  public:
    virtual ~DeviceModel() = default;

    // CreateFileW on the device's name. Returns 0 to accept, or the last-error code to refuse.
    virtual os::Dword Open(os::Dword desired_access, os::Dword share_mode,
                           os::Dword creation_disposition, os::Dword flags) = 0;

    // DeviceIoControl. `input` is the platform's copy of the caller's buffer and
    // `caller_address` where that buffer is in the caller's memory: a model never reads through
    // it, but a request may refer to parts of itself by address. Returns whether the request was
    // accepted; on a refusal sets `error` to the last-error code the caller sees. Runs with the
    // device lock held: it may set events but must not block.
    virtual bool IoControl(os::Dword code, const std::uint8_t* input, os::Dword input_length,
                           std::uintptr_t caller_address, void* output, os::Dword output_length,
                           os::Dword* bytes_returned, os::Dword* error) = 0;

    // Runs on the calling thread after the model has answered and before the call returns, with
    // the device lock released: the moment where a test makes something happen "during" a call.
    virtual void DuringCall(os::Dword code) { (void)code; }
};

}  // namespace sim
