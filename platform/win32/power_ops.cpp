// Point-to-point message queues and the power manager's notifications, which the desktop
// platform lacks. A queue lives in the process, with the device's options and bounds; a
// subscription connects to the power manager's stand-in (platform/win32/standin_protocol.h), and
// a thread of the backend moves each record it sends into the subscriber's queue, as the device's
// power manager writes into it.
#include <cstring>
#include <new>

#include "platform/win32/activity.h"
#include "platform/win32/standin_protocol.h"
#include "platform/win32/win32_api.h"

namespace win32 {
namespace {

constexpr os::Dword kOptionsSize = sizeof(os::MsgQueueOptions);
// The device lets a queue grow without limit when asked for zero messages; the backend keeps a
// bound on every queue.
constexpr os::Dword kQueueLimitForUnbounded = 256;
constexpr unsigned long long kMaxQueueBytes = 1 << 20;

constexpr std::uint32_t kQueueMagic = 0x5551534Du;
constexpr std::uint32_t kSubscriptionMagic = 0x4255534Du;

struct MessageQueue {
    std::uint32_t magic = kQueueMagic;
    os::MsgQueueOptions options = {};
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE changed;
    unsigned char* slots = nullptr;
    os::Dword* slotBytes = nullptr;
    os::Dword capacity = 0;
    os::Dword head = 0;
    os::Dword count = 0;
};

struct Subscription {
    std::uint32_t magic = kSubscriptionMagic;
    MessageQueue* queue = nullptr;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr;
    HANDLE pump = nullptr;
};

MessageQueue* QueueOf(os::Handle handle) {
    auto* queue = reinterpret_cast<MessageQueue*>(handle);
    // A handle of another kind fails the check rather than being read as a queue.
    if (queue == nullptr || ::IsBadReadPtr(queue, sizeof(std::uint32_t)) ||
        queue->magic != kQueueMagic) {
        return nullptr;
    }
    return queue;
}

// Writes one record unless it is larger than the queue's largest message or the queue is full;
// the device's power manager drops it then too.
void WriteQueue(MessageQueue& queue, const unsigned char* bytes, os::Dword length) {
    ::EnterCriticalSection(&queue.lock);
    if (length <= queue.options.cbMaxMessage && queue.count < queue.capacity) {
        const os::Dword slot = (queue.head + queue.count) % queue.capacity;
        std::memcpy(queue.slots + static_cast<std::size_t>(slot) * queue.options.cbMaxMessage,
                    bytes, length);
        queue.slotBytes[slot] = length;
        ++queue.count;
        ::WakeAllConditionVariable(&queue.changed);
    }
    ::LeaveCriticalSection(&queue.lock);
}

DWORD WINAPI PumpPowerRecords(void* context) {
    Subscription& subscription = *static_cast<Subscription*>(context);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    unsigned char record[kMaxPowerRecordBytes];
    while (overlapped.hEvent != nullptr) {
        ::ResetEvent(overlapped.hEvent);
        DWORD length = 0;
        BOOL done = ::ReadFile(subscription.pipe, record, sizeof record, &length, &overlapped);
        if (!done && ::GetLastError() == ERROR_IO_PENDING) {
            const HANDLE waits[2] = {overlapped.hEvent, subscription.stop};
            if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                ::CancelIoEx(subscription.pipe, &overlapped);
                ::GetOverlappedResult(subscription.pipe, &overlapped, &length, TRUE);
                break;
            }
            done = ::GetOverlappedResult(subscription.pipe, &overlapped, &length, FALSE);
        }
        if (!done) {
            // The power manager has gone; no further record can come.
            break;
        }
        WriteQueue(*subscription.queue, record, length);
    }
    if (overlapped.hEvent != nullptr) {
        ::CloseHandle(overlapped.hEvent);
    }
    return 0;
}

}  // namespace
}  // namespace win32

using namespace win32;

os::Handle os::CreateMsgQueue(const wchar_t* name, const MsgQueueOptions* options) {
    if (options == nullptr || options->dwSize != kOptionsSize || options->cbMaxMessage == 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (name != nullptr) {
        // Named queues, shared between processes, have no stand-in.
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const os::Dword capacity =
        options->dwMaxMessages == 0 ? kQueueLimitForUnbounded : options->dwMaxMessages;
    if (static_cast<unsigned long long>(capacity) * options->cbMaxMessage > kMaxQueueBytes) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* queue = new (std::nothrow) MessageQueue;
    unsigned char* slots = new (
        std::nothrow) unsigned char[static_cast<std::size_t>(capacity) * options->cbMaxMessage];
    auto* slotBytes = new (std::nothrow) os::Dword[capacity];
    if (queue == nullptr || slots == nullptr || slotBytes == nullptr) {
        delete queue;
        delete[] slots;
        delete[] slotBytes;
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    queue->options = *options;
    queue->slots = slots;
    queue->slotBytes = slotBytes;
    queue->capacity = capacity;
    ::InitializeCriticalSection(&queue->lock);
    ::InitializeConditionVariable(&queue->changed);
    return reinterpret_cast<Handle>(queue);
}

os::Bool os::ReadMsgQueue(Handle queueHandle, void* buffer, Dword bufferSize, Dword* bytesRead,
                          Dword milliseconds, Dword* flags) {
    MessageQueue* queue = QueueOf(queueHandle);
    if (queue == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!queue->options.bReadAccess) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (buffer == nullptr || bytesRead == nullptr || flags == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool untimed = milliseconds == INFINITE;
    const ULONGLONG deadline = ::GetTickCount64() + milliseconds;
    ::EnterCriticalSection(&queue->lock);
    if (untimed) {
        BlockBegin();
    }
    bool timedOut = false;
    while (queue->count == 0) {
        DWORD wait = INFINITE;
        if (!untimed) {
            const ULONGLONG now = ::GetTickCount64();
            if (now >= deadline) {
                timedOut = true;
                break;
            }
            wait = static_cast<DWORD>(deadline - now);
        }
        ::SleepConditionVariableCS(&queue->changed, &queue->lock, wait);
    }
    if (untimed) {
        BlockEnd();
    }
    if (timedOut) {
        ::LeaveCriticalSection(&queue->lock);
        ::SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    const os::Dword length = queue->slotBytes[queue->head];
    if (length > bufferSize) {
        // The message stays queued for a read with a large enough buffer.
        ::LeaveCriticalSection(&queue->lock);
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer,
                queue->slots + static_cast<std::size_t>(queue->head) * queue->options.cbMaxMessage,
                length);
    queue->head = (queue->head + 1) % queue->capacity;
    --queue->count;
    ::LeaveCriticalSection(&queue->lock);
    *bytesRead = length;
    *flags = 0;
    return TRUE;
}

os::Bool os::CloseMsgQueue(Handle queueHandle) {
    MessageQueue* queue = QueueOf(queueHandle);
    if (queue == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The record is marked dead and left in place: a subscription's pump that still holds it
    // must not write into freed memory. Its slots are given back.
    ::EnterCriticalSection(&queue->lock);
    queue->magic = 0;
    queue->capacity = 0;
    queue->count = 0;
    delete[] queue->slots;
    delete[] queue->slotBytes;
    queue->slots = nullptr;
    queue->slotBytes = nullptr;
    ::LeaveCriticalSection(&queue->lock);
    return TRUE;
}

os::Handle os::RequestPowerNotifications(Handle queueHandle, Dword notificationFlags) {
    MessageQueue* queue = QueueOf(queueHandle);
    if (queue == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const HANDLE pipe = ::CreateFileW(kPowerManagerPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    const std::uint32_t mask = notificationFlags;
    BOOL subscribed =
        overlapped.hEvent != nullptr && ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    if (subscribed) {
        subscribed = ::WriteFile(pipe, &mask, sizeof mask, &written, &overlapped) ||
                     ::GetLastError() == ERROR_IO_PENDING;
        subscribed = subscribed && ::GetOverlappedResult(pipe, &overlapped, &written, TRUE) &&
                     written == sizeof mask;
    }
    if (overlapped.hEvent != nullptr) {
        ::CloseHandle(overlapped.hEvent);
    }
    auto* subscription = subscribed ? new (std::nothrow) Subscription : nullptr;
    if (subscription != nullptr) {
        subscription->queue = queue;
        subscription->pipe = pipe;
        subscription->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        subscription->pump =
            subscription->stop != nullptr
                ? ::CreateThread(nullptr, 0, PumpPowerRecords, subscription, 0, nullptr)
                : nullptr;
        if (subscription->pump == nullptr) {
            if (subscription->stop != nullptr) {
                ::CloseHandle(subscription->stop);
            }
            delete subscription;
            subscription = nullptr;
        }
    }
    if (subscription == nullptr) {
        ::CloseHandle(pipe);
        ::SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    return reinterpret_cast<Handle>(subscription);
}

os::Dword os::StopPowerNotifications(Handle notifications) {
    auto* subscription = reinterpret_cast<Subscription*>(notifications);
    if (subscription == nullptr || ::IsBadReadPtr(subscription, sizeof(std::uint32_t)) ||
        subscription->magic != kSubscriptionMagic) {
        return ERROR_INVALID_HANDLE;
    }
    subscription->magic = 0;
    ::SetEvent(subscription->stop);
    ::WaitForSingleObject(subscription->pump, INFINITE);
    ::CloseHandle(subscription->pump);
    ::CloseHandle(subscription->stop);
    ::CloseHandle(subscription->pipe);
    delete subscription;
    return ERROR_SUCCESS;
}
