// The backend's side of the activity board (platform/win32/activity_board.h): each program thread
// reports when it blocks and when it runs again.
#pragma once

namespace win32 {

// A program thread is about to block with no timer due, and has returned from that block.
void BlockBegin();
void BlockEnd();

// The platform calls a window procedure from inside a blocking call (a message sent by another
// thread is handled while the receiver waits for messages); for that time the thread runs.
class RunningInsideBlock {
  public:
    RunningInsideBlock();
    ~RunningInsideBlock();
    RunningInsideBlock(const RunningInsideBlock&) = delete;
    RunningInsideBlock& operator=(const RunningInsideBlock&) = delete;

  private:
    bool wasBlocked_;
};

// A program thread is about to be created (it counts as busy from here), or its creation failed,
// or it has ended.
void ThreadStarting();
void ThreadEnded();

// The program's WinMain has returned; the process ends next.
void ProgramReturned();

}  // namespace win32
