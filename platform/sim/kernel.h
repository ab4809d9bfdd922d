// The simulated device's kernel: one record of all device state, guarded by one lock, and the
// scheduler that runs the program's real threads one at a time (deterministic) or freely (real
// time).
//
// Internal to platform/sim/. The program never sees this header; tests and tools use harness.h.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/sim/fiber.h"
#include "platform/sim/schedule.h"
#include "platform/sim/sim_assert.h"
#include "platform/sim/trace.h"
#include "protocol/faults.h"
#include "protocol/screen.h"

namespace sim {

class DeviceModel;

namespace detail {

// A non-owning reference to a callable, for the readiness test of a blocked thread. The callable
// lives on the blocked thread's stack for as long as the thread is blocked.
class ReadyTest {
  public:
    ReadyTest() = default;
    template <typename F>
    ReadyTest(const F& f)  // NOLINT: implicit by design
        : object_(&f), call_([](const void* o) { return (*static_cast<const F*>(o))(); }) {}
    bool operator()() const { return call_ != nullptr && call_(object_); }

  private:
    const void* object_ = nullptr;
    bool (*call_)(const void*) = nullptr;
};

inline constexpr std::uint64_t kNoDeadline = UINT64_MAX;

// A first-in first-out queue whose storage is reserved when it is made, so that queueing a
// message never allocates. Reserved, not filled: a slot is written when it is first used, so
// that making a thread whose quota is large costs no pass over its storage. Full is a condition
// the caller reports, never a reason to grow.
template <typename T>
class BoundedQueue {
  public:
    // The storage grows as the queue first fills, up to the capacity: most queues hold a handful
    // of items all their life, and one reserved whole at the posted-message quota would cost half
    // a megabyte for every thread of every device.
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == capacity_; }
    std::size_t size() const { return count_; }
    T& front() {
        SIM_ASSERT(!empty());
        return slots_[head_];
    }
    bool push_back(const T& value) {
        if (full()) {
            return false;
        }
        // Until the storage has been gone round once, the next slot is the first unused one.
        const std::size_t at = (head_ + count_) % capacity_;
        if (at == slots_.size()) {
            slots_.push_back(value);
        } else {
            slots_[at] = value;
        }
        ++count_;
        return true;
    }
    void pop_front() {
        SIM_ASSERT(!empty());
        head_ = (head_ + 1) % capacity_;
        --count_;
    }
    // Takes out the first element equal to `value`, keeping the order of the others.
    void remove(const T& value) {
        std::size_t kept = 0;
        bool removed = false;
        for (std::size_t i = 0; i < count_; ++i) {
            T& item = slots_[(head_ + i) % capacity_];
            if (!removed && item == value) {
                removed = true;
                continue;
            }
            slots_[(head_ + kept) % capacity_] = item;
            ++kept;
        }
        count_ = kept;
    }

  private:
    std::vector<T> slots_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// Storage for records numbered from 0 in the order they are made: the trace and the driver
// requests. Its room is reserved when it is made and each slot is touched when it is first used;
// once full, a slot is used again only after a consumer released the record in it, so a
// consumer that keeps up lets a run make any number of records in bounded memory. Full is a
// condition the caller reports, never a reason to grow.
template <typename T>
class RecordRing {
  public:
    // `storage` is room a device before this one used: its records are dropped and its
    // reservation kept.
    void Reserve(std::size_t capacity, std::vector<T> storage = {}) {
        capacity_ = capacity;
        slots_ = std::move(storage);
        slots_.clear();
        slots_.reserve(capacity);
    }
    // Gives the storage up, for the next device; the ring holds nothing afterwards.
    std::vector<T> TakeStorage() {
        capacity_ = 0;
        end_ = 0;
        released_ = 0;
        return std::move(slots_);
    }
    std::size_t Capacity() const { return capacity_; }
    std::uint64_t End() const { return end_; }
    std::uint64_t Released() const { return released_; }
    bool Full() const { return end_ - released_ >= capacity_; }
    // Room for the next record, or null when full.
    T* Append() {
        if (Full()) {
            return nullptr;
        }
        T* slot = nullptr;
        if (slots_.size() < capacity_) {
            slot = &slots_.emplace_back();
        } else {
            slot = &slots_[end_ % capacity_];
            *slot = T{};
        }
        ++end_;
        return slot;
    }
    // Record `index`, or null when it is not held (released, or not made yet).
    const T* At(std::uint64_t index) const {
        return index >= released_ && index < end_ ? &slots_[index % capacity_] : nullptr;
    }
    // The records from `index` on that lie together in storage: all up to the end, or up to the
    // end of storage when they wrap. `index` must be held or be the end.
    std::span<const T> From(std::uint64_t index) const {
        if (index >= end_) {
            return {};
        }
        const std::size_t first = static_cast<std::size_t>(index % capacity_);
        const std::uint64_t left = end_ - index;
        const std::size_t room = capacity_ - first;
        return {slots_.data() + first, left < room ? static_cast<std::size_t>(left) : room};
    }
    void Release(std::uint64_t index) {
        if (index > released_) {
            released_ = index < end_ ? index : end_;
        }
    }

  private:
    std::vector<T> slots_;
    std::size_t capacity_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t released_ = 0;
};

// The platform's quota of posted messages per thread, and the most threads the device runs.
inline constexpr std::size_t kPostedQuota = 10000;
inline constexpr std::size_t kMaxThreads = 64;

struct SimThread;
struct WindowObject;

// A posted message as it waits in its thread's queue. A press of the touch screen activates its
// window when the thread takes it, before it is handled.
struct PostedMessage {
    os::Msg msg = {};
    bool press = false;
};

// A window operation asked of the thread that owns the window (showing or hiding it, changing its
// place or layer): carried to that thread like a sent message and run there.
struct WindowOperation {
    enum class Kind : std::uint8_t { kShow, kSetPosition };
    Kind kind = Kind::kShow;
    int show_command = 0;
    os::Window insert_after = nullptr;
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
    os::Uint flags = 0;
};

// A message sent across threads: it stays on the sender's stack until the owner has handled it.
// With an operation it carries that instead of a message for the window's procedure.
struct SentMessage {
    WindowObject* window = nullptr;
    os::Uint message = 0;
    os::WParam wParam = 0;
    os::LParam lParam = 0;
    os::LResult result = 0;
    bool done = false;
    const WindowOperation* operation = nullptr;
};

// The program's threads, the shell's (a process of its own that lives as long as the device),
// and the harness.
// An actor is a thread of the world outside the program's process (another program, the driver's
// interrupt, the power manager, a finger) that delivers one input of a together block.
enum class ThreadRole : std::uint8_t { kProgram, kHarness, kShell, kActor };

struct SimThread {
    std::uint32_t id = 0;
    std::string name;
    ThreadRole role = ThreadRole::kProgram;
    int priority = 251;  // The platform's normal priority.
    bool started = false;
    bool finished = false;
    bool parked = false;  // The process ended while this thread was blocked: it never runs again.
    os::Dword last_error = 0;
    os::Dword exit_code = 0;
    // The harness makes this call for another program or the world, not for the program under
    // test: armed faults leave it alone.
    bool acting_for_world = false;

    // Scheduling. A thread that is not running is blocked on a readiness test with an optional
    // deadline; the scheduler wakes it when either holds. Deterministic with fibers: the thread
    // that hands it the run jumps to its fiber. Otherwise each thread sleeps on a semaphore of
    // its own, released only once the device lock is free, so that the thread woken finds the
    // lock free and nobody else is disturbed. Deterministic: released by the thread that hands
    // it the run. Real time: `asleep` says the thread sleeps on it; whoever takes a thread out
    // of that state under the lock owes it exactly one release.
    std::binary_semaphore wake{0};
    // Deterministic, with fibers: the thread's stack and place to resume instead of an OS thread.
    Fiber fiber;
    // Otherwise the OS thread that carries it, joined when the device goes.
    std::thread host;
    os::ThreadProc proc = nullptr;
    void* parameter = nullptr;
    // The device is going and this thread's frames are being unwound: nothing blocks any more.
    bool unwinding = false;
    bool asleep = false;
    bool blocked = false;
    // Set only while the thread is inside Block, however Block is left: the callable lives in
    // the frames of the thread's platform call, and those of a thread unwound are gone.
    ReadyTest ready;
    std::uint64_t deadline_ms = kNoDeadline;
    bool timed_out = false;
    bool settling = false;  // The harness waits until every program thread is idle.
    // Deterministic: what the wait's test gave when the scheduler last looked, while it picks.
    bool ready_at_pick = false;
    // Sleep(0): under the device's rule the thread lets the others of its priority run first.
    bool giving_turn = false;
    // At the end of a platform call under the device's rule: only a better thread may take the
    // run from it here; otherwise it goes on, as no quantum ends at a call's end.
    bool preempt_check = false;

    // What the thread is doing, innermost last: the messages it handles and the waits for
    // other threads inside them, for the record of nested handlings. Deeper than this is not
    // followed.
    struct Frame {
        bool wait = false;
        std::uint32_t message = 0;  // handled, or sent
        WaitKind wait_kind = WaitKind::kSend;
        FixedText<32> target;  // the class of the window waited for
    };
    static constexpr std::size_t kMaxFrames = 16;
    std::array<Frame, kMaxFrames> frames{};
    std::size_t frame_depth = 0;

    // Messages. Bounded: posted messages by the platform's quota, sent ones by the thread count.
    // Each sender waits for its reply, so a thread has at most one message from every other.
    BoundedQueue<PostedMessage> posted{kPostedQuota};
    BoundedQueue<SentMessage*> sent_in{kMaxThreads + 1};  // the harness sends too
    // Activation. Each thread has one active window (or none). When another thread moves the
    // activation, the change waits here, like a message sent without waiting for its answer,
    // until this thread next takes sent messages; a later change replaces one not yet taken, as
    // only the last one decides which window ends up active.
    WindowObject* active = nullptr;
    bool activation_pending = false;
    WindowObject* activation_target = nullptr;
    bool quit_pending = false;
    int quit_code = 0;
    int paint_depth = 0;

    std::shared_ptr<struct KernelObject> object;  // The thread object its handles refer to.
};

struct KernelObject {
    ObjectKind kind = ObjectKind::kEvent;
    std::wstring name;
    // Event.
    bool manual_reset = false;
    bool signalled = false;
    // Mutex.
    SimThread* owner = nullptr;
    bool owned_by_outside = false;  // Held by another program (the harness).
    std::uint32_t recursion = 0;
    // Thread.
    SimThread* thread = nullptr;
    // Message queue: a ring of fixed slots sized by the creator's options.
    os::MsgQueueOptions options = {};
    std::vector<std::uint8_t> slots;
    std::vector<std::uint32_t> slot_bytes;
    std::uint32_t head = 0;
    std::uint32_t count = 0;
    // Device.
    DeviceModel* device = nullptr;
    // Power notification subscription.
    std::shared_ptr<KernelObject> queue;
    os::Dword mask = 0;
    bool active = false;
};

struct HandleEntry {
    std::shared_ptr<KernelObject> object;
    bool program = false;  // Opened by the program (counted), not by the harness or a device.
};

struct WindowClass {
    std::wstring name;
    os::Atom atom = 0;
    os::Uint style = 0;
    os::WindowProc proc = nullptr;
    os::Brush background = nullptr;
};

// What a window has drawn since it was last shown: the screen is composed from this. Bounded:
// past the last slot the oldest text gives way, as newer drawing covers it on the device too.
inline constexpr std::size_t kMaxSurfaceTexts = 8;
inline constexpr std::size_t kSurfaceTextChars = 128;

struct SurfaceText {
    wchar_t text[kSurfaceTextChars] = {};
    std::size_t length = 0;
    os::Rect rect = {};  // client coordinates
    os::Uint format = 0;
};

struct WindowSurface {
    bool erased = false;
    std::uint32_t erase_colour = 0;
    std::array<SurfaceText, kMaxSurfaceTexts> texts;
    std::size_t text_count = 0;
    // Forgets what was drawn; the slots are reused, not cleared.
    void Clear() {
        erased = false;
        text_count = 0;
    }
};

// The retained model of the screen beyond the windows: the driver's picture and a message box.
struct ScreenModel {
    // False when the device runs without its screen model: nothing below is kept up to date,
    // nor the windows' surfaces.
    bool kept = true;
    std::uint64_t version = 0;  // counts the changes of what the screen shows
    // The driver's output while it is started: the camera's picture while a camera is
    // connected and its picture locked, its no-signal fill otherwise.
    bool picture = false;
    bool picture_signal = false;
    int picture_width = 0;
    int picture_height = 0;
    int picture_rotation = 0;
    bool message_box = false;
    wchar_t box_text[256] = {};
    std::size_t box_text_length = 0;
    wchar_t box_caption[64] = {};
    std::size_t box_caption_length = 0;
    bool box_has_caption = false;
    const TextPainter* painter = nullptr;
    // Called with the lock held after every change, while somebody watches the screen.
    std::function<void()> watcher;
};

// The shell's windows belong to the shell's thread, but their procedure is the simulator's own: it
// runs with the device's lock held and calls no platform operation.
using SystemWindowProc = os::LResult (*)(WindowObject* window, os::Uint message, os::WParam wParam,
                                         os::LParam lParam);

struct WindowObject {
    std::uint32_t id = 0;
    os::Window handle = nullptr;
    const WindowClass* window_class = nullptr;
    std::wstring class_name;
    std::wstring title;
    SimThread* owner = nullptr;
    SystemWindowProc system_proc = nullptr;
    bool program = false;
    os::Dword style = 0;
    os::Dword ex_style = 0;
    bool visible = false;
    bool topmost = false;
    os::Rect rect = {};
    bool invalid = false;
    bool erase_pending = false;  // WM_ERASEBKGND is still to be sent.
    bool erase_undone = false;   // It was sent, and the procedure left the background as it was.
    bool destroyed = false;
    bool destroying = false;  // Its WM_DESTROY is being handled.
    bool silent = false;      // Destroyed with its thread: none of its messages is delivered.
    bool painting = false;
    bool taskbar = false;
    WindowSurface surface;
    WindowSnapshot recorded;  // What the trace last showed of this window.
    bool ever_recorded = false;
};

enum class SchedulerKind : std::uint8_t { kDeterministic, kRealTime };

struct PressRecord {
    WindowObject* window = nullptr;
    std::uint64_t t_ms = 0;
    int x = 0;
    int y = 0;
    bool valid = false;
};

// One actor: its thread and what it is to deliver next (empty while it waits for work).
struct Actor {
    SimThread* thread = nullptr;
    std::function<void()> job;
    bool busy = false;
};

// The fibers' stacks of every device of this process: a process that makes a device per run (a
// fuzzer, a search) maps them once instead of for every run. Never destroyed, as a device may
// still run when the process ends.
StackPool& ProcessStackPool();

// Actors a device keeps at most, and so the most inputs one together block may hold.
inline constexpr std::size_t kMaxActors = 8;

struct Kernel {
    std::mutex lock;
    SchedulerKind scheduler = SchedulerKind::kDeterministic;
    // Deterministic: the simulated threads are fibers on the harness's host thread, and a
    // hand-over is a jump. Otherwise each is an OS thread woken on its semaphore.
    bool fibers = false;
    StackPool& stacks = ProcessStackPool();
    std::uint64_t seed = 1;  // of the chooser the options left to the seed
    // Who picks the next thread, and which threads the rule lets it pick from.
    ScheduleRule rule = ScheduleRule::kAny;
    std::shared_ptr<Chooser> chooser;
    // The chooser when it is the seeded random one, asked directly at every point.
    RandomChooser* random_chooser = nullptr;
    // The run's choices: the points with more than one candidate.
    std::vector<ChoiceRecord> choices;
    std::size_t choice_capacity = kDefaultChoiceCapacity;
    std::uint64_t choice_count = 0;
    std::vector<NestedMessage> nestings;
    bool nestings_overflowed = false;

    // Time. Virtual milliseconds since the device was created; the tick count adds its start.
    std::uint64_t now_ms = 0;
    std::uint32_t tick_start_ms = 0;
    std::chrono::steady_clock::time_point real_start;

    std::vector<std::unique_ptr<SimThread>> threads;
    SimThread* running = nullptr;
    SimThread* harness = nullptr;
    // Made as a together block first needs them, and kept for the blocks after it.
    std::vector<std::unique_ptr<Actor>> actors;
    std::uint64_t switches = 0;
    std::uint64_t harness_blocked_at_switch = 0;

    // Kernel objects.
    std::map<std::uintptr_t, HandleEntry> handles;
    std::uintptr_t next_handle = 0x100;
    // Looked up by any text form of a name, so that finding one copies nothing.
    std::map<std::wstring, std::weak_ptr<KernelObject>, std::less<>> names;
    std::map<std::wstring, DeviceModel*> devices;
    std::vector<std::weak_ptr<KernelObject>> subscriptions;

    // Windows.
    std::vector<std::unique_ptr<WindowClass>> classes;
    std::vector<std::unique_ptr<WindowObject>> windows;
    std::vector<WindowObject*> z_order;  // Front to back; topmost windows first.
    WindowObject* foreground = nullptr;
    PressRecord last_press;
    int screen_width = 480;
    int screen_height = 272;
    const wchar_t* (*find_string)(os::Uint id) = nullptr;
    ScreenModel screen;

    // The simulated process, and the program image it was loaded from.
    bool process_started = false;
    bool process_ended = false;
    std::optional<int> exit_code;
    int (*entry)(os::Instance, os::Instance, wchar_t*, int) = nullptr;

    // The device is being destroyed: every thread but the harness is unwound.
    bool tearing_down = false;
    // A failure that ended the run on a simulated thread, for the harness to take up: the
    // harness's wait ends by throwing it.
    std::exception_ptr failure;
    bool failed = false;  // The harness has thrown it: the run is over.
    // Named events the harness set that nobody else held, kept so that the signal waits for
    // their first waiter.
    std::vector<std::shared_ptr<KernelObject>> held_events;
    // Where entries go once the trace is full.
    TraceEntry discarded_entry;

    Faults faults;

    // The events not yet given back; the first one is number `timeline_released`.
    std::vector<TimelineEvent> timeline;
    std::uint64_t timeline_released = 0;
    std::size_t timeline_capacity = 0;
    bool timeline_overflowed = false;

    RecordRing<TraceEntry> trace;
    RecordRing<RequestRecord> requests;
    bool trace_overflowed = false;
    // Real time: a reader on a thread of its own waits on this count for new entries. It is
    // raised, and the reader woken, only when the lock is released after entries were recorded
    // and only while a reader waits.
    std::atomic<std::uint32_t> trace_signal{0};
    std::atomic<std::uint32_t> trace_readers{0};
    std::atomic<bool> trace_waits_ended{false};
    std::uint64_t trace_signalled_end = 0;
};

// Thrown on a simulated thread when its device is destroyed, to unwind its frames: from the
// point where it is blocked to its start. Not derived from std::exception, so that nothing but
// the thread's start catches it.
struct ThreadUnwind {};

// The device of this process, while one exists. It is created by the harness and destroyed with
// the Device, which first unwinds every simulated thread still blocked on it.
Kernel& K();
bool KernelExists();
void InstallKernel(Kernel* kernel);
// Makes the calling host thread the given simulated thread (the harness binds its own).
void BindCurrentThread(SimThread* thread);

// The device lock, held by every platform operation. Under the real-time scheduler, releasing it
// wakes the threads whose wait a change made under it can now end: the waits are tested while
// the lock is still held, the sleepers are released once it is free. Under the deterministic
// scheduler the run is handed over explicitly and releasing wakes nobody.
//
// With fibers every simulated thread and the harness run on the one host thread that made the
// device, one at a time, and a thread gives up the run only where it says so: nothing else can
// be inside the device while it holds the run, so the lock is only counted, never taken. A call
// from any other host thread is then fatal, as nothing would keep it out.
class Lock {
  public:
    explicit Lock(std::mutex& mutex) : mutex_(&mutex) { lock(); }
    Lock(Lock&& other) noexcept
        : mutex_(other.mutex_),
          held_(other.held_),
          preempted_(other.preempted_),
          uncaught_(other.uncaught_) {
        other.held_ = Held::kNo;
        other.preempted_ = nullptr;
    }
    Lock& operator=(Lock&&) = delete;
    // Under the device's rule the end of a platform call is a scheduling point, and a thread
    // that gave the run away there may be unwound from it when the device goes: the unwinding
    // starts in this destructor. A call left by an exception is no such point.
    ~Lock() noexcept(false) {
        if (held_ == Held::kNo) {
            return;
        }
        if (preempted_ != nullptr) {
            EndCallUnderRule();
            return;
        }
        unlock();
    }
    // Real time: the lock is held for microseconds at a time, and a thread just woken often
    // finds its waker still about to release it. Trying for a moment first keeps that thread
    // from going back to sleep on the lock for one more wake-up.
    void lock() {
        if (mutex_ == t_counted_lock) {
            held_ = Held::kCounted;
            ++t_lock_held;
            return;
        }
        LockMutex();
    }
    void unlock() {
        if (held_ == Held::kCounted) {
            held_ = Held::kNo;
            --t_lock_held;
            return;
        }
        UnlockMutex();
    }
    // Under the device's rule: before the lock is released at the end of the platform call,
    // a thread that the call made runnable at a better priority than `self` takes the run.
    void PreemptAtEnd(SimThread* self) {
        preempted_ = self;
        uncaught_ = std::uncaught_exceptions();
    }

    // How many Lock objects of this host thread hold the device lock: 0 or 1.
    static thread_local constinit int t_lock_held;
    // On the host thread of a device whose threads are fibers: its lock, which is counted there
    // and taken nowhere.
    static thread_local constinit const std::mutex* t_counted_lock;

  private:
    enum class Held : std::uint8_t { kNo, kMutex, kCounted };
    void LockMutex();
    void UnlockMutex();
    void EndCallUnderRule();

    std::mutex* mutex_;
    Held held_ = Held::kNo;
    SimThread* preempted_ = nullptr;
    int uncaught_ = 0;  // with `preempted_`: exceptions in flight when the call began
};

// The thread that calls into the platform. A host thread the simulator does not know is fatal.
SimThread* Self();
// The calling thread, or null for a host thread the simulator did not start.
SimThread* SelfOrNull();

// Every platform operation starts here: takes the device lock for the calling thread. A program
// thread that calls in after its process ended never returns.
Lock EnterCall(SimThread*& self);
// Counts the call and, when the harness armed a fault for it, records it, sets the last-error
// code and returns true: the operation then fails the way the platform reports it.
bool InjectFault(SimThread* self, Op op);

// --- Scheduling (lock held) ---
// Blocks the calling thread until `ready` holds or the deadline passes. Returns false on time-out.
// Every call is a scheduling point, also when `ready` already holds.
bool Block(Lock& lock, SimThread* self, ReadyTest ready, std::uint64_t deadline_ms);
// A scheduling point where the caller stays runnable.
void Yield(Lock& lock, SimThread* self);
// Sleep(0): a scheduling point where, under the device's rule, the caller lets the other
// threads of its priority run first.
void YieldTurn(Lock& lock, SimThread* self);
// Under the device's rule, a runnable thread of a better priority than the caller takes the run.
void PreemptIfBetterRunnable(Lock& lock, SimThread* self);
std::uint64_t Now();
// The same moment in microseconds: the host's clock under the real-time scheduler, the virtual
// millisecond otherwise.
std::uint64_t NowUs();
std::uint64_t DeadlineAfter(os::Dword milliseconds);
SimThread* StartThread(Lock& lock, std::string name, ThreadRole role, os::ThreadProc proc,
                       void* parameter);
// Ends the simulated process: every other program thread stays blocked for good.
void EndProcess(Lock& lock, int exit_code);
// Ends the run: throws sim::RunFailure, which reaches the harness from whichever simulated
// thread found the fault.
[[noreturn]] void Fatal(const std::string& message);
// Whether the calling host thread holds the device lock: what the functions marked "(lock held)"
// below take for granted. Simulated threads that are fibers share their host thread, and only one
// of them runs at a time, so for them it is whether the running one holds it.
bool LockHeld();
// Unwinds every simulated thread but the harness, which calls it with the lock free; afterwards
// the kernel can be destroyed.
void TearDown();

// --- Handles (lock held) ---
os::Handle AddHandle(std::shared_ptr<KernelObject> object, bool program);
std::shared_ptr<KernelObject> LookupHandle(os::Handle handle);
std::shared_ptr<KernelObject> LookupHandle(os::Handle handle, ObjectKind kind);
bool IsSignalled(const KernelObject& object, const SimThread* self);
// For device models: the named event a driver sets, created under that name if the program has
// not created it yet (the device then holds it).
std::shared_ptr<KernelObject> OpenOrCreateEvent(std::wstring_view name, bool manual_reset);
void SignalEvent(KernelObject& event);
// Handles the program holds open, by kind.
std::size_t OpenHandleCount(ObjectKind kind);
// Takes a signalled object for the waiter: resets an auto-reset event, owns a mutex. Returns true
// when the mutex was abandoned: its owner ended while holding it.
bool Acquire(KernelObject& object, SimThread* self);
bool Abandoned(const KernelObject& object);

// --- Trace (lock held) ---
TraceEntry& Record(TraceKind kind);
// Adds to the timeline when the device keeps one.
void Mark(TimelineKind kind, std::uint32_t value);
void SetLastError(os::Dword error);

// Narrow text for the trace.
std::string Utf8(std::wstring_view text);
// Encodes into a fixed buffer: what does not fit is cut at a character boundary. Returns the
// bytes written. The debug output's path uses it so that a line costs no allocation.
std::size_t EncodeUtf8(std::wstring_view text, char* out, std::size_t capacity, bool* truncated);
template <std::size_t Capacity>
void SetUtf8(FixedText<Capacity>& out, std::wstring_view text) {
    out.size = static_cast<std::uint16_t>(EncodeUtf8(text, out.data, Capacity, &out.truncated));
}
std::wstring Wide(std::string_view text);

// --- Queues and the power manager (lock held) ---
// Writes one message; on failure says why and leaves the queue as it was.
bool WriteQueue(KernelObject& queue, const std::uint8_t* bytes, std::size_t length,
                const char** why);
// Hands a power record to every subscription that asked for its kind.
void DeliverPowerRecord(const std::uint8_t* bytes, std::size_t length);

// --- What runs inside what (lock held) ---
void EnterFrame(SimThread* self, const SimThread::Frame& frame);
void LeaveFrame(SimThread* self);
// A message sent from another thread is being handled by `self`: inside its wait, if it waits.
void NoteSentMessageHandled(SimThread* self, std::uint32_t message);

// --- Windows (lock held) ---
WindowObject* LookupWindow(os::Window handle);
void RecordWindow(const WindowObject& window);
// Posts to a window's thread, or answers at once for the shell's windows. A press of the touch
// screen activates its window when its thread takes it.
bool PostTo(Lock& lock, WindowObject* window, os::Uint message, os::WParam wParam,
            os::LParam lParam, bool press = false);
// Runs one message sent from another thread to `self`. Unlocks around the window procedure.
void HandleOneSentMessage(Lock& lock, SimThread* self);
// Carries out the change of the calling thread's active window that another thread made.
void TakeActivationChange(Lock& lock, SimThread* self);
os::LResult CallProcedure(Lock& lock, WindowObject* window, os::Uint message, os::WParam wParam,
                          os::LParam lParam);
os::LResult SendFrom(Lock& lock, SimThread* self, WindowObject* window, os::Uint message,
                     os::WParam wParam, os::LParam lParam);
// Runs a window operation on the calling thread (which owns the window).
os::LResult RunWindowOperation(Lock& lock, WindowObject* window, const WindowOperation& operation);
// A window operation on a window of another thread is synchronous like a cross-thread send: the
// caller waits until the owner has run it, and handles messages sent to itself meanwhile.
os::LResult WindowOperationFrom(Lock& lock, SimThread* self, WindowObject* window,
                                const WindowOperation& operation);
// A window of the device's own software, owned by `owner` (null: answered wherever a message
// arrives).
WindowObject* CreateSystemWindow(Lock& lock, const wchar_t* class_name, os::Rect rect,
                                 SystemWindowProc proc, SimThread* owner);
void SetVisible(Lock& lock, WindowObject* window, bool visible, bool activate);
// Takes a window off the screen and out of every list that finds it; its handle then names no
// window. With `notify` its procedure gets WM_DESTROY first (on the owner's thread).
void Destroy(Lock& lock, WindowObject* window, bool notify);
// The windows of a thread that ends, or of a process that ends, go with it, without a message:
// no code of that thread runs again.
void DestroyWindowsOf(Lock& lock, SimThread* thread);
void SetForeground(Lock& lock, WindowObject* window);
WindowObject* WindowAt(int x, int y);
// A finger pressing and lifting at a screen point.
void TouchPress(Lock& lock, int x, int y);

// --- The screen (lock held) ---
// Notes a change of what the screen shows: counts it and tells whoever watches.
void ScreenChanged();
// What the capture driver puts on the screen while it is started (`shown`), with this geometry:
// the camera's picture when it has a signal, its no-signal fill otherwise; nothing when stopped.
void ShowPicture(bool shown, bool signal, int width, int height, int rotation);
// Composes the screen from the retained model, in z-order.
void ComposeScreen(ScreenImage& image);

inline constexpr std::size_t kMaxWindows = 64;
inline constexpr std::size_t kMaxHandles = 4096;

}  // namespace detail
}  // namespace sim
