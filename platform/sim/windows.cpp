// Windows, messages, painting, the foreground and touch input of the simulated device.
#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <iterator>

#include "platform/sim/harness.h"
#include "platform/sim/kernel.h"

namespace sim::detail {
namespace {

constexpr os::Dword kErrorNotEnoughQuota = 1816;
constexpr os::Dword kErrorClassDoesNotExist = 1411;
constexpr os::Dword kErrorResourceTypeNotFound = 1813;
constexpr std::uintptr_t kWindowHandleBase = 0x20000;
constexpr std::uintptr_t kDeviceContextBase = 0x40000;
constexpr std::uintptr_t kStockObjectBase = 0x90000;
constexpr std::uintptr_t kMaxIntegerResource = 0xFFFF;
constexpr int kStockObjectCount = 18;
// The platform's default double-click time and rectangle (SM_CXDOUBLECLK x SM_CYDOUBLECLK),
// centred on the first press. A finger does not land twice on the same pixel, but on one of
// its neighbours.
constexpr std::uint64_t kDoubleClickTimeMs = 500;
constexpr int kDoubleClickWidth = 4;
constexpr int kDoubleClickHeight = 4;
constexpr os::WParam kMkLButton = 0x0001;
constexpr int kTextLineHeight = 16;

bool SameClassName(const std::wstring& a, const wchar_t* b) {
    std::size_t n = std::wcslen(b);
    if (a.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) {
            return false;
        }
    }
    return true;
}

const WindowClass* FindClass(const wchar_t* name) {
    auto value = reinterpret_cast<std::uintptr_t>(name);
    for (auto& c : K().classes) {
        bool match = value <= kMaxIntegerResource ? c->atom == value : SameClassName(c->name, name);
        if (match) {
            return c.get();
        }
    }
    return nullptr;
}

os::LParam PointParam(int x, int y) {
    return static_cast<os::LParam>((static_cast<std::uint32_t>(y & 0xFFFF) << 16) |
                                   static_cast<std::uint32_t>(x & 0xFFFF));
}

WindowObject* PaintableWindow(const SimThread* self) {
    for (auto& w : K().windows) {
        if (w->owner == self && w->visible && w->invalid) {
            return w.get();
        }
    }
    return nullptr;
}

std::size_t ZIndex(const WindowObject* window) {
    auto& z = K().z_order;
    for (std::size_t i = 0; i < z.size(); ++i) {
        if (z[i] == window) {
            return i;
        }
    }
    return z.size();
}

// Moves a window to the front of its layer: the topmost layer or the normal one below it.
void Raise(WindowObject* window) {
    auto& z = K().z_order;
    const std::size_t before = ZIndex(window);
    z.erase(z.begin() + static_cast<std::ptrdiff_t>(before));
    std::size_t at = 0;
    if (!window->topmost) {
        while (at < z.size() && z[at]->topmost) {
            ++at;
        }
    }
    z.insert(z.begin() + static_cast<std::ptrdiff_t>(at), window);
    if (at != before && window->visible) {
        ScreenChanged();
    }
}

// The colour a brush fills with: the stock brushes, white to black, and the null brush that fills
// nothing. Only stock brushes exist on the simulated device.
bool BrushColour(os::Brush brush, std::uint32_t* colour) {
    static constexpr std::uint32_t kStockBrushColours[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040,
                                                           0x000000};
    auto value = reinterpret_cast<std::uintptr_t>(brush);
    if (value < kStockObjectBase || (value - kStockObjectBase) % 4 != 0) {
        return false;
    }
    std::size_t index = (value - kStockObjectBase) / 4;
    if (index >= std::size(kStockBrushColours)) {
        return false;
    }
    *colour = kStockBrushColours[index];
    return true;
}

void Invalidate(WindowObject* window, bool erase) {
    window->invalid = true;
    window->erase_pending = window->erase_pending || erase;
    if (window->program) {
        Record(TraceKind::kInvalidate).flag = erase;
    }
}

// WM_ACTIVATE reaches a window only on its own thread, and never once its thread or its process
// has ended: no code of theirs runs again.
void SendActivate(Lock& lock, WindowObject* window, os::WParam state) {
    if (window != nullptr && window->program && window->owner == Self() && !window->destroyed &&
        !window->silent && !K().process_ended) {
        CallProcedure(lock, window, os::WM_ACTIVATE, state, 0);
    }
}

// Makes `window` (or none) the active window of the calling thread: the window that loses the
// activation hears of it first, then the one that gains it. Activating the active window again
// sends nothing.
void ChangeActive(Lock& lock, SimThread* self, WindowObject* window) {
    if (window != nullptr && window->destroyed) {
        window = nullptr;
    }
    if (self->active == window) {
        return;
    }
    WindowObject* previous = self->active;
    self->active = window;
    SendActivate(lock, previous, os::WA_INACTIVE);
    SendActivate(lock, window, os::WA_ACTIVE);
}

// Makes `window` (or none) the active window of `thread`. On another program thread the change
// waits until that thread takes sent messages, as the platform delivers it; the shell's windows
// answer activation with nothing, so its thread's record changes at once.
void MakeActive(Lock& lock, SimThread* thread, WindowObject* window) {
    if (thread == nullptr || thread->finished || thread->parked) {
        return;
    }
    if (thread == Self()) {
        ChangeActive(lock, thread, window);
    } else if (thread->role == ThreadRole::kShell) {
        thread->active = window;
    } else {
        thread->activation_pending = true;
        thread->activation_target = window;
    }
}

// Activation (a show with an activating command, SetWindowPos without SWP_NOACTIVATE) brings a
// window to the foreground only when its thread already owns the foreground; otherwise the
// window is activated within its own thread only.
void Activate(Lock& lock, WindowObject* window) {
    Kernel& k = K();
    bool thread_owns_foreground =
        k.foreground != nullptr && window->owner != nullptr && k.foreground->owner == window->owner;
    if (thread_owns_foreground) {
        SetForeground(lock, window);
    } else {
        MakeActive(lock, window->owner, window);
    }
}

}  // namespace

void TakeActivationChange(Lock& lock, SimThread* self) {
    self->activation_pending = false;
    WindowObject* target = self->activation_target;
    self->activation_target = nullptr;
    ChangeActive(lock, self, target);
}

namespace {

// A window that showing invalidated is erased inside the showing call, on the owner's thread;
// the paint that follows is told whether the procedure erased.
void EraseOnShow(Lock& lock, WindowObject* window) {
    bool on_owner_thread = window->system_proc != nullptr || window->owner == Self();
    if (!window->erase_pending || !window->visible || !on_owner_thread) {
        return;
    }
    window->erase_pending = false;
    auto dc = static_cast<os::WParam>(kDeviceContextBase + 4 * window->id);
    window->erase_undone = CallProcedure(lock, window, os::WM_ERASEBKGND, dc, 0) == 0;
}

WindowObject* WindowOwnedBy(os::Window handle, SimThread* self) {
    WindowObject* window = LookupWindow(handle);
    if (window == nullptr) {
        self->last_error = os::ERROR_INVALID_WINDOW_HANDLE;
    }
    return window;
}

}  // namespace

WindowObject* LookupWindow(os::Window handle) {
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value < kWindowHandleBase + 4 || (value - kWindowHandleBase) % 4 != 0) {
        return nullptr;
    }
    std::size_t index = (value - kWindowHandleBase) / 4 - 1;
    if (index >= K().windows.size() || K().windows[index]->destroyed) {
        return nullptr;
    }
    return K().windows[index].get();
}

void RecordWindow(const WindowObject& window) {
    WindowSnapshot now{window.visible,
                       window.topmost,
                       window.rect.left,
                       window.rect.top,
                       window.rect.right - window.rect.left,
                       window.rect.bottom - window.rect.top};
    auto& w = const_cast<WindowObject&>(window);
    if (w.ever_recorded && w.recorded == now) {
        return;
    }
    bool visibility_changed = !w.ever_recorded || w.recorded.visible != now.visible;
    w.recorded = now;
    w.ever_recorded = true;
    if (window.program) {
        Record(TraceKind::kWindow).window = now;
    } else if (window.taskbar && visibility_changed) {
        Record(TraceKind::kTaskbar).flag = now.visible;
    }
}

void SetForeground(Lock& lock, WindowObject* window) {
    Kernel& k = K();
    if (k.foreground == window) {
        return;
    }
    WindowObject* previous = k.foreground;
    k.foreground = window;
    Record(TraceKind::kForeground).text.Set(window ? Utf8(window->class_name) : std::string());
    // The thread that loses the foreground loses its active window with it, also when that
    // thread is another's; the foreground window is its thread's active window.
    SimThread* from = previous != nullptr ? previous->owner : nullptr;
    SimThread* to = window != nullptr ? window->owner : nullptr;
    if (from != to) {
        MakeActive(lock, from, nullptr);
    }
    MakeActive(lock, to, window);
}

void SetVisible(Lock& lock, WindowObject* window, bool visible, bool activate) {
    Kernel& k = K();
    if (window->visible == visible) {
        return;
    }
    window->visible = visible;
    // A window shown again has drawn nothing yet: what lies beneath shows through it.
    window->surface.Clear();
    ScreenChanged();
    // A window keeps its layer, topmost or not, while hidden; shown, it comes to the front of it.
    Raise(window);
    RecordWindow(*window);
    if (visible) {
        Invalidate(window, true);
        if (activate) {
            Activate(lock, window);
        }
        EraseOnShow(lock, window);
    } else if (k.foreground == window) {
        WindowObject* next = nullptr;
        for (WindowObject* w : k.z_order) {
            if (w != window && w->visible) {
                next = w;
                break;
            }
        }
        SetForeground(lock, next);
    } else if (window->owner != nullptr && window->owner->active == window) {
        // A hidden window cannot stay active: its thread is left with none.
        MakeActive(lock, window->owner, nullptr);
    }
}

void Destroy(Lock& lock, WindowObject* window, bool notify) {
    Kernel& k = K();
    // A procedure that destroys its window again while handling WM_DESTROY gets no second one.
    if (window->destroying) {
        return;
    }
    window->destroying = true;
    // Hidden first, so that the foreground passes on as when it is hidden.
    SetVisible(lock, window, false, false);
    if (notify) {
        CallProcedure(lock, window, os::WM_DESTROY, 0, 0);
    }
    window->destroyed = true;
    window->invalid = false;
    std::size_t at = ZIndex(window);
    if (at < k.z_order.size()) {
        k.z_order.erase(k.z_order.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (k.foreground == window) {
        SetForeground(lock, nullptr);
    }
    if (window->owner != nullptr && window->owner->active == window) {
        window->owner->active = nullptr;
    }
    if (k.last_press.window == window) {
        k.last_press = PressRecord{};
    }
    Record(TraceKind::kNote).text.Set("window " + Utf8(window->class_name) + " destroyed");
}

void DestroyWindowsOf(Lock& lock, SimThread* thread) {
    // Silent before any goes, so that the foreground passing between them sends nothing either.
    std::vector<WindowObject*> owned;
    for (auto& w : K().windows) {
        if (w->owner == thread && !w->destroyed) {
            w->silent = true;
            owned.push_back(w.get());
        }
    }
    for (WindowObject* w : owned) {
        Destroy(lock, w, false);
    }
    thread->activation_pending = false;
    thread->activation_target = nullptr;
}

WindowObject* WindowAt(int x, int y) {
    for (WindowObject* w : K().z_order) {
        const os::Rect& r = w->rect;
        if (w->visible && x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
            return w;
        }
    }
    return nullptr;
}

os::LResult CallProcedure(Lock& lock, WindowObject* window, os::Uint message, os::WParam wParam,
                          os::LParam lParam) {
    if (window->system_proc != nullptr) {
        return window->system_proc(window, message, wParam, lParam);
    }
    os::WindowProc proc = window->window_class->proc;
    os::Window handle = window->handle;
    Mark(TimelineKind::kMessageBegin, message);
    SimThread* self = SelfOrNull();
    if (self != nullptr) {
        EnterFrame(self, SimThread::Frame{false, message, WaitKind::kSend, {}});
    }
    lock.unlock();
    os::LResult result = proc(handle, message, wParam, lParam);
    lock.lock();
    if (self != nullptr) {
        LeaveFrame(self);
    }
    Mark(TimelineKind::kMessageEnd, message);
    return result;
}

void HandleOneSentMessage(Lock& lock, SimThread* self) {
    SentMessage* m = self->sent_in.front();
    self->sent_in.pop_front();
    if (m->operation != nullptr) {
        m->result = RunWindowOperation(lock, m->window, *m->operation);
    } else if (m->window->destroyed) {
        // Destroyed after the message was sent and before its thread took it: nobody answers.
        m->result = 0;
    } else {
        NoteSentMessageHandled(self, m->message);
        m->result = CallProcedure(lock, m->window, m->message, m->wParam, m->lParam);
    }
    m->done = true;
}

namespace {

// Hands a message or an operation to the thread that owns its window and waits for the answer,
// as a cross-thread send does.
os::LResult SendAndWait(Lock& lock, SimThread* self, SentMessage& m) {
    SimThread* owner = m.window->owner;
    if (owner->finished || owner->parked) {
        self->last_error = os::ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    if (!owner->sent_in.push_back(&m)) {
        self->last_error = kErrorNotEnoughQuota;
        return 0;
    }
    // While it waits for the reply the sender handles messages sent to itself, as the platform
    // does; otherwise two threads sending to each other would deadlock.
    auto replied_or_called = [&] {
        return m.done || !self->sent_in.empty() || self->activation_pending || owner->finished ||
               owner->parked;
    };
    const WaitKind kind = m.operation == nullptr ? WaitKind::kSend
                          : m.operation->kind == WindowOperation::Kind::kShow
                              ? WaitKind::kShowWindow
                              : WaitKind::kSetWindowPos;
    SimThread::Frame frame{true, m.message, kind, {}};
    SetUtf8(frame.target, m.window->class_name);
    EnterFrame(self, frame);
    struct Leave {
        SimThread* self;
        ~Leave() { LeaveFrame(self); }
    } leave{self};
    while (!m.done) {
        Block(lock, self, replied_or_called, kNoDeadline);
        if (m.done) {
            break;
        }
        if (self->activation_pending) {
            TakeActivationChange(lock, self);
        } else if (!self->sent_in.empty()) {
            HandleOneSentMessage(lock, self);
        } else if (owner->finished || owner->parked) {
            // The receiver ended without answering: the platform reports the send as refused.
            owner->sent_in.remove(&m);
            self->last_error = os::ERROR_ACCESS_DENIED;
            return 0;
        }
    }
    return m.result;
}

// A window of another live thread: operations on it are run by that thread.
bool OwnedByAnotherThread(const WindowObject* window, const SimThread* self) {
    return window->owner != nullptr && window->owner != self;
}

}  // namespace

os::LResult SendFrom(Lock& lock, SimThread* self, WindowObject* window, os::Uint message,
                     os::WParam wParam, os::LParam lParam) {
    if (self->role == ThreadRole::kProgram && !window->program) {
        TraceEntry& e = Record(TraceKind::kMessage);
        e.message = message;
        e.text.Set("send to " + Utf8(window->class_name));
    }
    if (!OwnedByAnotherThread(window, self)) {
        return CallProcedure(lock, window, message, wParam, lParam);
    }
    SentMessage m{window, message, wParam, lParam, 0, false, nullptr};
    return SendAndWait(lock, self, m);
}

os::LResult WindowOperationFrom(Lock& lock, SimThread* self, WindowObject* window,
                                const WindowOperation& operation) {
    if (!OwnedByAnotherThread(window, self)) {
        return RunWindowOperation(lock, window, operation);
    }
    SentMessage m{window, 0, 0, 0, 0, false, &operation};
    return SendAndWait(lock, self, m);
}

bool PostTo(Lock& lock, WindowObject* window, os::Uint message, os::WParam wParam,
            os::LParam lParam, bool press) {
    if (window->system_proc != nullptr && window->owner == nullptr) {
        window->system_proc(window, message, wParam, lParam);
        return true;
    }
    SimThread* owner = window->owner;
    if (owner == nullptr || owner->finished || owner->parked) {
        SetLastError(os::ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (owner->posted.full()) {
        SetLastError(kErrorNotEnoughQuota);
        TraceEntry& e = Record(TraceKind::kNote);
        e.text.Set("posted message dropped: the thread's queue is full");
        e.message = message;
        return false;
    }
    (void)lock;
    PostedMessage posted;
    posted.msg = os::Msg{
        window->handle, message, wParam, lParam, static_cast<os::Dword>(K().tick_start_ms + Now()),
        os::Point{}};
    posted.press = press;
    owner->posted.push_back(posted);
    return true;
}

os::LResult RunWindowOperation(Lock& lock, WindowObject* window, const WindowOperation& op) {
    if (window->destroyed) {
        return os::FALSE;  // Destroyed while the operation was on its way.
    }
    if (op.kind == WindowOperation::Kind::kShow) {
        const os::Bool was_visible = window->visible ? os::TRUE : os::FALSE;
        const bool activate =
            op.show_command == os::SW_SHOWNORMAL || op.show_command == os::SW_SHOW;
        SetVisible(lock, window, op.show_command != os::SW_HIDE, activate);
        return was_visible;
    }
    if ((op.flags & os::SWP_NOMOVE) == 0) {
        int width = window->rect.right - window->rect.left;
        int height = window->rect.bottom - window->rect.top;
        window->rect = os::Rect{op.x, op.y, op.x + width, op.y + height};
    }
    bool resized = false;
    if ((op.flags & os::SWP_NOSIZE) == 0) {
        resized = window->rect.right - window->rect.left != op.cx ||
                  window->rect.bottom - window->rect.top != op.cy;
        window->rect.right = window->rect.left + op.cx;
        window->rect.bottom = window->rect.top + op.cy;
    }
    if ((op.flags & (os::SWP_NOMOVE | os::SWP_NOSIZE)) != (os::SWP_NOMOVE | os::SWP_NOSIZE) &&
        window->visible) {
        ScreenChanged();
    }
    // A new size is repainted like a move that asks for it: erased inside the call, then
    // painted (seen).
    if (resized && window->visible) {
        Invalidate(window, true);
        EraseOnShow(lock, window);
    }
    if ((op.flags & os::SWP_NOZORDER) == 0) {
        if (op.insert_after == os::HWND_TOPMOST) {
            window->topmost = true;
        } else if (op.insert_after == os::HWND_NOTOPMOST) {
            window->topmost = false;
        }
        Raise(window);
    }
    const bool activate = (op.flags & os::SWP_NOACTIVATE) == 0;
    if ((op.flags & os::SWP_SHOWWINDOW) != 0) {
        SetVisible(lock, window, true, activate);
    } else if ((op.flags & os::SWP_HIDEWINDOW) != 0) {
        SetVisible(lock, window, false, false);
    }
    // Without SWP_NOACTIVATE a visible window is activated, also when only its place changes.
    if (activate && window->visible && !window->destroyed) {
        Activate(lock, window);
    }
    RecordWindow(*window);
    return os::TRUE;
}

WindowObject* CreateSystemWindow(Lock& lock, const wchar_t* class_name, os::Rect rect,
                                 SystemWindowProc proc, SimThread* owner) {
    Kernel& k = K();
    auto owned = std::make_unique<WindowObject>();
    WindowObject* window = owned.get();
    window->id = static_cast<std::uint32_t>(k.windows.size() + 1);
    window->handle = reinterpret_cast<os::Window>(kWindowHandleBase + 4 * window->id);
    window->class_name = class_name;
    window->system_proc = proc;
    window->owner = owner;
    window->rect = rect;
    k.windows.push_back(std::move(owned));
    k.z_order.push_back(window);
    Raise(window);
    SetVisible(lock, window, true, false);
    return window;
}

void TouchPress(Lock& lock, int x, int y) {
    Kernel& k = K();
    WindowObject* window = WindowAt(x, y);
    if (window != nullptr && window->system_proc != nullptr) {
        // The shell's window is activated by a press like any other; it answers the press
        // itself.
        SetForeground(lock, window);
    }
    if (window == nullptr || window->system_proc != nullptr) {
        TraceEntry& e = Record(TraceKind::kNote);
        if (window == nullptr) {
            e.text.Set("tap reached the desktop");
        } else {
            // Put together in place: a tap on the shell costs no allocation.
            constexpr std::string_view kPrefix = "tap reached ";
            char text[sizeof e.text.data];
            std::memcpy(text, kPrefix.data(), kPrefix.size());
            bool cut = false;
            const std::size_t name = EncodeUtf8(window->class_name, text + kPrefix.size(),
                                                sizeof text - kPrefix.size(), &cut);
            e.text.Set(std::string_view(text, kPrefix.size() + name));
            e.text.truncated = cut;
        }
        k.last_press = PressRecord{};
        return;
    }
    PressRecord& last = k.last_press;
    std::uint64_t now = Now();
    // Strictly inside the time and the rectangle: a press at the limit starts a new click.
    bool double_click = last.valid && last.window == window &&
                        now - last.t_ms < kDoubleClickTimeMs &&
                        2 * std::abs(x - last.x) < kDoubleClickWidth &&
                        2 * std::abs(y - last.y) < kDoubleClickHeight &&
                        (window->window_class->style & os::CS_DBLCLKS) != 0;
    os::Uint message = double_click ? os::WM_LBUTTONDBLCLK : os::WM_LBUTTONDOWN;
    // A double click ends the sequence: a third press starts a new one.
    last = double_click ? PressRecord{} : PressRecord{window, now, x, y, true};
    os::LParam where = PointParam(x - window->rect.left, y - window->rect.top);
    PostTo(lock, window, message, kMkLButton, where, true);
    PostTo(lock, window, os::WM_LBUTTONUP, 0, where);
}

}  // namespace sim::detail

namespace os {

using namespace sim::detail;
using sim::ObjectKind;
using sim::RequestRecord;

Atom RegisterClassW(const WndClass* windowClass) {
    SimThread* self;
    Lock lock = EnterCall(self);
    if (InjectFault(self, sim::Op::kRegisterClassW)) {
        return 0;
    }
    if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr ||
        windowClass->lpszClassName == nullptr ||
        reinterpret_cast<std::uintptr_t>(windowClass->lpszClassName) <= kMaxIntegerResource) {
        self->last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    if (FindClass(windowClass->lpszClassName) != nullptr) {
        self->last_error = ERROR_CLASS_ALREADY_EXISTS;
        return 0;
    }
    auto c = std::make_unique<WindowClass>();
    c->name = windowClass->lpszClassName;
    c->atom = static_cast<Atom>(0xC000 + K().classes.size());
    c->style = windowClass->style;
    c->proc = windowClass->lpfnWndProc;
    c->background = windowClass->hbrBackground;
    Atom atom = c->atom;
    K().classes.push_back(std::move(c));
    return atom;
}

Window CreateWindowExW(Dword exStyle, const wchar_t* className, const wchar_t* windowName,
                       Dword style, int x, int y, int width, int height, Window parent, Menu menu,
                       Instance instance, void* param) {
    (void)menu;
    (void)instance;
    (void)param;
    SimThread* self;
    Lock lock = EnterCall(self);
    Kernel& k = K();
    if (InjectFault(self, sim::Op::kCreateWindowExW)) {
        return nullptr;
    }
    if (parent != nullptr) {
        // Only top-level windows are simulated.
        self->last_error = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    const WindowClass* c = className ? FindClass(className) : nullptr;
    if (c == nullptr) {
        // The reference reports the class as missing with ERROR_CLASS_DOES_NOT_EXIST (seen).
        self->last_error = kErrorClassDoesNotExist;
        return nullptr;
    }
    if (k.windows.size() >= kMaxWindows) {
        self->last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto owned = std::make_unique<WindowObject>();
    WindowObject* window = owned.get();
    window->id = static_cast<std::uint32_t>(k.windows.size() + 1);
    window->handle = reinterpret_cast<Window>(kWindowHandleBase + 4 * window->id);
    window->window_class = c;
    window->class_name = c->name;
    window->title = windowName ? windowName : L"";
    window->owner = self;
    window->program = self->role == ThreadRole::kProgram;
    window->style = style & ~WS_VISIBLE;
    window->ex_style = exStyle;
    window->rect = Rect{x, y, x + width, y + height};
    k.windows.push_back(std::move(owned));
    k.z_order.push_back(window);
    Raise(window);
    if (CallProcedure(lock, window, WM_CREATE, 0, 0) == -1) {
        k.z_order.erase(k.z_order.begin() + static_cast<std::ptrdiff_t>(ZIndex(window)));
        window->owner = nullptr;
        return nullptr;
    }
    RecordWindow(*window);
    if ((style & WS_VISIBLE) != 0) {
        SetVisible(lock, window, true, true);
    }
    return window->handle;
}

Bool DestroyWindow(Window window) {
    SimThread* self;
    Lock lock = EnterCall(self);
    WindowObject* w = WindowOwnedBy(window, self);
    if (w == nullptr) {
        return FALSE;
    }
    // Only the thread that created a window may destroy it.
    if (w->owner != self) {
        self->last_error = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    Destroy(lock, w, true);
    return TRUE;
}

Bool ShowWindow(Window window, int showCommand) {
    SimThread* self;
    Lock lock = EnterCall(self);
    if (InjectFault(self, sim::Op::kShowWindow)) {
        return FALSE;
    }
    WindowObject* w = WindowOwnedBy(window, self);
    if (w == nullptr) {
        return FALSE;
    }
    switch (showCommand) {
        case SW_HIDE:
        case SW_SHOWNORMAL:
        case SW_SHOW:
        case SW_SHOWNOACTIVATE:
        case SW_SHOWNA:
            break;
        default:
            self->last_error = ERROR_INVALID_PARAMETER;
            return FALSE;
    }
    WindowOperation operation;
    operation.kind = WindowOperation::Kind::kShow;
    operation.show_command = showCommand;
    return static_cast<Bool>(WindowOperationFrom(lock, self, w, operation));
}

Bool MoveWindow(Window window, int x, int y, int width, int height, Bool repaint) {
    SimThread* self;
    Lock lock = EnterCall(self);
    WindowObject* w = WindowOwnedBy(window, self);
    if (w == nullptr) {
        return FALSE;
    }
    const Rect rect{x, y, x + width, y + height};
    // Moving a window to where it already is changes nothing and repaints nothing (seen).
    if (rect.left == w->rect.left && rect.top == w->rect.top && rect.right == w->rect.right &&
        rect.bottom == w->rect.bottom) {
        return TRUE;
    }
    w->rect = rect;
    RecordWindow(*w);
    if (w->visible) {
        ScreenChanged();
    }
    if (repaint != FALSE && w->visible) {
        // The new place is erased inside the call, then painted (seen).
        Invalidate(w, true);
        EraseOnShow(lock, w);
    }
    return TRUE;
}

Bool SetWindowPos(Window window, Window insertAfter, int x, int y, int cx, int cy, Uint flags) {
    SimThread* self;
    Lock lock = EnterCall(self);
    if (InjectFault(self, sim::Op::kSetWindowPos)) {
        return FALSE;
    }
    WindowObject* w = WindowOwnedBy(window, self);
    if (w == nullptr) {
        return FALSE;
    }
    WindowOperation operation;
    operation.kind = WindowOperation::Kind::kSetPosition;
    operation.insert_after = insertAfter;
    operation.x = x;
    operation.y = y;
    operation.cx = cx;
    operation.cy = cy;
    operation.flags = flags;
    return static_cast<Bool>(WindowOperationFrom(lock, self, w, operation));
}

Window FindWindowW(const wchar_t* className, const wchar_t* windowName) {
    SimThread* self;
    Lock lock = EnterCall(self);
    for (WindowObject* w : K().z_order) {
        bool class_matches = className == nullptr || SameClassName(w->class_name, className);
        bool name_matches = windowName == nullptr || w->title == windowName;
        if (class_matches && name_matches) {
            return w->handle;
        }
    }
    return nullptr;
}

Window GetForegroundWindow() {
    SimThread* self;
    Lock lock = EnterCall(self);
    return K().foreground ? K().foreground->handle : nullptr;
}

Bool SetForegroundWindow(Window window) {
    SimThread* self;
    Lock lock = EnterCall(self);
    if (InjectFault(self, sim::Op::kSetForegroundWindow)) {
        return FALSE;
    }
    WindowObject* w = WindowOwnedBy(window, self);
    if (w == nullptr) {
        return FALSE;
    }
    // A hidden window takes the foreground too (seen); it stays hidden.
    Raise(w);
    SetForeground(lock, w);
    return TRUE;
}

Bool InvalidateRect(Window window, const Rect* rect, Bool erase) {
    (void)rect;  // The whole window is invalidated: nothing here draws partial regions.
    SimThread* self;
    Lock lock = EnterCall(self);
    WindowObject* w = WindowOwnedBy(window, self);
    if (w == nullptr) {
        return FALSE;
    }
    Invalidate(w, erase != FALSE);
    return TRUE;
}

DeviceContext BeginPaint(Window window, PaintStruct* paint) {
    SimThread* self;
    Lock lock = EnterCall(self);
    WindowObject* w = WindowOwnedBy(window, self);
    if (w == nullptr || paint == nullptr || w->owner != self) {
        return nullptr;
    }
    auto dc = reinterpret_cast<DeviceContext>(kDeviceContextBase + 4 * w->id);
    *paint = PaintStruct{};
    paint->hdc = dc;
    paint->rcPaint = Rect{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    bool erase_sent = w->erase_pending;
    bool erase_undone = w->erase_undone;
    w->invalid = false;
    w->erase_pending = false;
    w->erase_undone = false;
    w->painting = true;
    if (w->program) {
        Record(sim::TraceKind::kPaint).flag = erase_sent;
    }
    if (erase_sent) {
        erase_undone = CallProcedure(lock, w, WM_ERASEBKGND, reinterpret_cast<WParam>(dc), 0) == 0;
    }
    // The background still needs erasing when the window's procedure did not do it, here or
    // when the window was shown.
    paint->fErase = erase_undone ? TRUE : FALSE;
    return dc;
}

Bool EndPaint(Window window, const PaintStruct* paint) {
    (void)paint;
    SimThread* self;
    Lock lock = EnterCall(self);
    WindowObject* w = WindowOwnedBy(window, self);
    if (w == nullptr) {
        return FALSE;
    }
    w->painting = false;
    return TRUE;
}

Bool GetClientRect(Window window, Rect* rect) {
    SimThread* self;
    Lock lock = EnterCall(self);
    WindowObject* w = WindowOwnedBy(window, self);
    if (w == nullptr || rect == nullptr) {
        return FALSE;
    }
    *rect = Rect{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

int DrawTextW(DeviceContext dc, const wchar_t* text, int count, Rect* rect, Uint format) {
    SimThread* self;
    Lock lock = EnterCall(self);
    auto value = reinterpret_cast<std::uintptr_t>(dc);
    WindowObject* w = value > kDeviceContextBase
                          ? LookupWindow(reinterpret_cast<Window>(kWindowHandleBase +
                                                                  (value - kDeviceContextBase)))
                          : nullptr;
    if (w == nullptr || text == nullptr || rect == nullptr) {
        self->last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    std::size_t length = count < 0 ? std::wcslen(text) : static_cast<std::size_t>(count);
    sim::TraceEntry& e = Record(sim::TraceKind::kDrawText);
    e.text.Set(Utf8(std::wstring_view(text, length)));
    e.number = format;
    e.flag = w->painting;
    e.rect[0] = rect->left;
    e.rect[1] = rect->top;
    e.rect[2] = rect->right;
    e.rect[3] = rect->bottom;
    // Without a screen model the trace is all that is kept of the drawing.
    if (!K().screen.kept) {
        return kTextLineHeight;
    }
    WindowSurface& s = w->surface;
    if (s.text_count == s.texts.size()) {
        std::move(s.texts.begin() + 1, s.texts.end(), s.texts.begin());
        --s.text_count;
    }
    SurfaceText& drawn = s.texts[s.text_count++];
    drawn.length = length < kSurfaceTextChars ? length : kSurfaceTextChars;
    std::wmemcpy(drawn.text, text, drawn.length);
    drawn.rect = *rect;
    drawn.format = format;
    if (w->visible) {
        ScreenChanged();
    }
    return kTextLineHeight;
}

LResult DefWindowProcW(Window window, Uint message, WParam wParam, LParam lParam) {
    (void)wParam;
    (void)lParam;
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_PAINT) {
        PaintStruct paint;
        if (BeginPaint(window, &paint) != nullptr) {
            EndPaint(window, &paint);
        }
        return 0;
    }
    if (message == WM_ERASEBKGND) {
        // Erased with the class background: what was drawn before is covered.
        SimThread* self;
        Lock lock = EnterCall(self);
        WindowObject* w = LookupWindow(window);
        std::uint32_t colour = 0;
        if (w != nullptr && K().screen.kept && w->window_class != nullptr &&
            BrushColour(w->window_class->background, &colour)) {
            w->surface.Clear();
            w->surface.erased = true;
            w->surface.erase_colour = colour;
            if (w->visible) {
                ScreenChanged();
            }
        }
        return 1;
    }
    return 0;
}

Bool GetMessageW(Msg* msg, Window window, Uint filterMin, Uint filterMax) {
    SimThread* self;
    Lock lock = EnterCall(self);
    if (msg == nullptr || window != nullptr || filterMin != 0 || filterMax != 0) {
        // Filtered retrieval is not simulated; the platform reports an error as -1.
        self->last_error = ERROR_INVALID_PARAMETER;
        return -1;
    }
    auto has_work = [&] {
        return !self->sent_in.empty() || self->activation_pending || !self->posted.empty() ||
               self->quit_pending || PaintableWindow(self) != nullptr;
    };
    // Sent messages are handled here and never returned; each pass handles one or returns.
    for (;;) {
        Block(lock, self, has_work, kNoDeadline);
        if (self->activation_pending) {
            TakeActivationChange(lock, self);
            continue;
        }
        if (!self->sent_in.empty()) {
            HandleOneSentMessage(lock, self);
            continue;
        }
        if (!self->posted.empty()) {
            const PostedMessage posted = self->posted.front();
            self->posted.pop_front();
            *msg = posted.msg;
            // A press activates its window and brings it to the foreground before it is
            // handled, unless the window asked never to be activated so.
            WindowObject* pressed = posted.press ? LookupWindow(msg->hwnd) : nullptr;
            if (pressed != nullptr && pressed->visible &&
                (pressed->ex_style & sim::kExStyleNoActivate) == 0) {
                Raise(pressed);
                SetForeground(lock, pressed);
            }
            // A quit message posted like any other ends the loop just the same.
            return msg->message == WM_QUIT ? FALSE : TRUE;
        }
        if (self->quit_pending) {
            self->quit_pending = false;
            *msg = Msg{nullptr,
                       WM_QUIT,
                       static_cast<WParam>(self->quit_code),
                       0,
                       static_cast<Dword>(K().tick_start_ms + Now()),
                       Point{}};
            return FALSE;
        }
        if (WindowObject* w = PaintableWindow(self)) {
            *msg = Msg{w->handle, WM_PAINT, 0, 0, static_cast<Dword>(K().tick_start_ms + Now()),
                       Point{}};
            return TRUE;
        }
    }
}

Bool TranslateMessage(const Msg* msg) {
    // Only key messages translate into characters, and the device has no keyboard input here.
    return msg != nullptr && msg->message == WM_KEYDOWN ? TRUE : FALSE;
}

LResult DispatchMessageW(const Msg* msg) {
    SimThread* self;
    Lock lock = EnterCall(self);
    if (msg == nullptr || msg->hwnd == nullptr) {
        return 0;
    }
    WindowObject* w = LookupWindow(msg->hwnd);
    if (w == nullptr || w->owner != self) {
        self->last_error = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    return CallProcedure(lock, w, msg->message, msg->wParam, msg->lParam);
}

AcceleratorTable LoadAcceleratorsW(Instance instance, const wchar_t* tableName) {
    (void)instance;
    (void)tableName;
    SimThread* self;
    Lock lock = EnterCall(self);
    // The simulated executable carries no accelerator resources at all: not the table's name
    // but its type is missing (seen).
    self->last_error = kErrorResourceTypeNotFound;
    return nullptr;
}

int TranslateAcceleratorW(Window window, AcceleratorTable table, Msg* msg) {
    (void)window;
    (void)msg;
    SimThread* self;
    Lock lock = EnterCall(self);
    // There are no tables to translate with; a null table is no error and leaves last-error as
    // it was.
    (void)table;
    return 0;
}

LResult SendMessageW(Window window, Uint message, WParam wParam, LParam lParam) {
    SimThread* self;
    Lock lock = EnterCall(self);
    if (window == HWND_BROADCAST) {
        std::vector<WindowObject*> targets = K().z_order;
        for (WindowObject* w : targets) {
            // A procedure that handled the broadcast earlier may have destroyed a later window.
            if (!w->destroyed) {
                SendFrom(lock, self, w, message, wParam, lParam);
            }
        }
        return 0;
    }
    WindowObject* w = WindowOwnedBy(window, self);
    if (w == nullptr) {
        return 0;
    }
    return SendFrom(lock, self, w, message, wParam, lParam);
}

Bool PostMessageW(Window window, Uint message, WParam wParam, LParam lParam) {
    SimThread* self;
    Lock lock = EnterCall(self);
    if (InjectFault(self, sim::Op::kPostMessageW)) {
        return FALSE;
    }
    if (window == HWND_BROADCAST) {
        if (self->role == ThreadRole::kProgram) {
            Record(sim::TraceKind::kBroadcast).message = message;
        }
        for (WindowObject* w : K().z_order) {
            PostTo(lock, w, message, wParam, lParam);
        }
        return TRUE;
    }
    WindowObject* w = WindowOwnedBy(window, self);
    if (w == nullptr) {
        return FALSE;
    }
    if (self->role == ThreadRole::kProgram && !w->program) {
        sim::TraceEntry& e = Record(sim::TraceKind::kMessage);
        e.message = message;
        e.text.Set("post to " + Utf8(w->class_name));
    }
    return PostTo(lock, w, message, wParam, lParam) ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode) {
    SimThread* self;
    Lock lock = EnterCall(self);
    self->quit_pending = true;
    self->quit_code = exitCode;
}

int MessageBoxW(Window owner, const wchar_t* text, const wchar_t* caption, Uint type) {
    (void)owner;
    (void)type;
    SimThread* self;
    Lock lock = EnterCall(self);
    sim::TraceEntry& e = Record(sim::TraceKind::kMessageBox);
    e.text.Set(text ? Utf8(text) : std::string());
    e.flag = caption != nullptr;
    e.caption.Set(caption ? Utf8(caption) : std::string());
    // The box is on the screen for as long as the call lasts, and the call answers at once.
    sim::detail::ScreenModel& screen = K().screen;
    if (!screen.kept) {
        return IDOK;
    }
    auto copy = [](const wchar_t* from, wchar_t* to, std::size_t capacity) {
        std::size_t length = from != nullptr ? std::wcslen(from) : 0;
        length = length < capacity ? length : capacity;
        std::wmemcpy(to, from != nullptr ? from : L"", length);
        return length;
    };
    screen.box_text_length = copy(text, screen.box_text, std::size(screen.box_text));
    screen.box_caption_length = copy(caption, screen.box_caption, std::size(screen.box_caption));
    screen.box_has_caption = caption != nullptr;
    screen.message_box = true;
    ScreenChanged();
    screen.message_box = false;
    ScreenChanged();
    return IDOK;
}

int GetSystemMetrics(int index) {
    SimThread* self;
    Lock lock = EnterCall(self);
    switch (index) {
        case SM_CXSCREEN:
            return K().screen_width;
        case SM_CYSCREEN:
            return K().screen_height;
        case SM_CXDOUBLECLK:
            return kDoubleClickWidth;
        case SM_CYDOUBLECLK:
            return kDoubleClickHeight;
        default:
            return 0;
    }
}

GdiObject GetStockObject(int object) {
    if (object < 0 || object >= kStockObjectCount) {
        return nullptr;
    }
    return reinterpret_cast<GdiObject>(kStockObjectBase + 4 * static_cast<std::uintptr_t>(object));
}

int LoadStringW(Instance instance, Uint id, wchar_t* buffer, int bufferMax) {
    (void)instance;
    SimThread* self;
    Lock lock = EnterCall(self);
    if (InjectFault(self, sim::Op::kLoadStringW)) {
        return 0;
    }
    if (buffer == nullptr || bufferMax <= 0) {
        self->last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const wchar_t* text = K().find_string ? K().find_string(id) : nullptr;
    if (text == nullptr) {
        buffer[0] = L'\0';
        self->last_error = ERROR_RESOURCE_NAME_NOT_FOUND;
        return 0;
    }
    // A buffer of one character has no room for any of the text: it is left as it was and
    // nothing is copied (seen).
    if (bufferMax == 1) {
        return 0;
    }
    std::size_t length = std::wcslen(text);
    std::size_t copied = length < static_cast<std::size_t>(bufferMax - 1)
                             ? length
                             : static_cast<std::size_t>(bufferMax - 1);
    std::wmemcpy(buffer, text, copied);
    buffer[copied] = L'\0';
    return static_cast<int>(copied);
}

}  // namespace os
