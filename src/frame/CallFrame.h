// The frame every export opens with: its "enter" line, lastErrorQT cleared, the chain of
// guards for the state it needs, and the library held for the calling thread until the
// export returns.
#pragma once

#include "frame/FileRecord.h"
#include "platform/MacTypes.h"

namespace quorvel {

// How far along the chain the state must be. Each level includes the ones before it:
// QuickTime started, then options (or a session), then a movie, then open media edits.
enum class Requires {
  Nothing,  // no guard: the call manages its own state
  QuickTime,
  Options,     // QuickTime started and compression options ready
  Session,     // QuickTime started and a compression session
  MovieOpen,   // ... and a movie open
  MediaEdits,  // ... and a media edit span open
};

// Whether the call clears lastErrorQT on entry.
enum class LastError { Cleared, Kept };

// The exit lines of a call that returns a result: "%s exit with true" / "%s exit with false",
// or "%s exit" whatever the result.
enum class ExitLines { WithResult, Plain };

// The state is process-wide and a call works on it without a lock, so calls belong to one
// thread at a time. A call that arrives while another is inside the library (from another
// thread, or from a host callback during a call) is refused with this code: it returns 0,
// writes its "enter" line alone and leaves the running call's state untouched.
constexpr OSErr kLibraryBusyErr = fBsyErr;

// One export's frame. Construct it first thing in the export and let it live to the end:
//   CallFrame frame(LogName::CompressFrame, Requires::MediaEdits);
//   if (!frame) return 0;
// The constructor writes "%s enter" for logName (none when logName is null), takes the
// library for this call, clears lastErrorQT (unless told to keep it) and tests the guards
// in order. The destructor gives the library back. The call ends through the frame:
//   if (err != noErr) return frame.Fail(err);
//   return frame.Succeed();
class CallFrame {
 public:
  CallFrame(const char* logName, Requires needs, LastError lastError = LastError::Cleared)
      : CallFrame(logName, needs, ExitLines::WithResult, lastError) {}
  CallFrame(const char* logName, Requires needs, ExitLines exitLines, LastError lastError = LastError::Cleared);
  ~CallFrame();
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  // True when the call may do its work: no other call is inside and every guard holds.
  explicit operator bool() const { return admitted_; }

  // Records err in lastErrorQT (RecordError: noErr leaves it as it is), writes the failing
  // exit line and returns 0 for the export to return.
  int Fail(OSStatus err = noErr);
  // Writes the succeeding exit line and returns 1.
  int Succeed();
  // Writes "%s exit", the one exit line of a call without a result.
  void Exit();

  // Makes the file record of a path the host passed (MakeFileRecord, made absolute first
  // when resolve is set) and refuses what it refuses: a path that cannot be made absolute
  // ends the call without an exit line, one too long for the record (or for longest) with
  // Fail(). True when the record is ready; on false the export returns 0.
  bool TakePath(const char* path, bool resolve, FSSpec* fileRecord, std::size_t longest = kMaxFileRecordName);

 private:
  const char* logName_ = nullptr;
  ExitLines exitLines_ = ExitLines::WithResult;
  bool holds_ = false;
  bool admitted_ = false;
};

// The busy refusal seen by GetLastErrorQT on the refused thread: fBsyErr while this thread's
// last call was refused because another call was inside, else lastErrorQT. The refusal does
// not write lastErrorQT, which belongs to the call that is inside.
SInt32 LastErrorForThisThread();
void ForgetBusyRefusal();

}  // namespace quorvel
