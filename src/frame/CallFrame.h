// The frame every guarded export opens with: its "enter" line, lastErrorQT cleared, and
// the chain of guards for the state it needs.
#pragma once

// How far along the chain the state must be. Each level includes the ones before it:
// QuickTime started, then options (or a session), then a movie, then open media edits.
enum class Requires {
  QuickTime,
  Options,     // QuickTime started and compression options ready
  Session,     // QuickTime started and a compression session
  Movie,       // ... and a movie open
  MediaEdits,  // ... and a media edit span open
};

// Writes "%s enter" for logName (none when logName is null), sets lastErrorQT to 0 and
// tests the guards in order. Returns false at the first missing condition: the call is
// then refused with no further line.
bool EnterCall(const char* logName, Requires needs);
