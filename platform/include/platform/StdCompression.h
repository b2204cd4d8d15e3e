// Standard image compression component: the compression settings dialog for image
// sequences, with the caller's picture as its test image, and the compression session
// options of the settings the user accepts. The window is shown by the dialog helper
// program; without a display SCRequestSequenceSettings fails at once.
#pragma once

#include "platform/ImageCompression.h"
#include "platform/MacTypes.h"
#include "platform/QuickDraw.h"

using ComponentInstance = struct ComponentInstanceRecord*;
using ComponentResult = SInt32;

constexpr OSType StandardCompressionType = FOUR_CHAR_CODE("scdi");
constexpr OSType StandardCompressionSubType = FOUR_CHAR_CODE("imag");

// Opens the default component of a type and subtype among those registered at start-up
// (quorvel::platform::RegisterComponents: the standard image and sound compression
// components, the movie importer): invalidComponentID for any other, and from CloseComponent
// for an instance that is not open. The SC calls answer badComponentInstance for such an instance.
constexpr OSErr invalidComponentID = -3000;
constexpr ComponentResult badComponentInstance = static_cast<ComponentResult>(0x80008001u);
OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType, ComponentInstance* ci);
OSErr CloseComponent(ComponentInstance ci);

// Events the dialog's filter receives.
using EventKind = UInt16;
using EventModifiers = UInt16;
enum : EventKind {
  nullEvent = 0,
  mouseDown = 1,
  mouseUp = 2,
  keyDown = 3,
  keyUp = 4,
  autoKey = 5,
  updateEvt = 6,
  activateEvt = 8,
  osEvt = 15,
};
enum : EventModifiers {
  activeFlag = 0x0001,
  btnState = 0x0080,
  cmdKey = 0x0100,
  shiftKey = 0x0200,
  alphaLock = 0x0400,
  optionKey = 0x0800,
  controlKey = 0x1000,
};
struct EventRecord {
  EventKind what;
  UInt32 message;  // for key events: character code in the low byte, key code above it
  UInt32 when;     // milliseconds since the dialog was shown
  Point where;     // pointer position on the screen
  EventModifiers modifiers;
};
using DialogRef = struct OpaqueDialogPtr*;

// Modal filter: called for every event the dialog receives, before the dialog handles it.
// Returning true keeps the event from the dialog.
using SCModalFilterProcPtr = Boolean (*)(DialogRef theDialog, EventRecord* theEvent, short* itemHit, long refcon);
using SCModalHookProcPtr = short (*)(DialogRef theDialog, short itemHit, void* params, long refcon);
using SCModalFilterUPP = SCModalFilterProcPtr;
using SCModalHookUPP = SCModalHookProcPtr;
using Str31 = unsigned char[32];

struct SCExtendedProcs {
  SCModalFilterUPP filterProc;
  SCModalHookUPP hookProc;  // not called: the dialog has no custom button
  long refcon;
  Str31 customName;
};

// SCSetInfo / SCGetInfo selectors.
constexpr OSType scCompressionListType = FOUR_CHAR_CODE("ctyl");  // Handle of OSTypes
constexpr OSType scPreferenceFlagsType = FOUR_CHAR_CODE("pref");  // long
constexpr OSType scExtendedProcsType = FOUR_CHAR_CODE("xprc");    // SCExtendedProcs
constexpr OSType scSettingsStateType = FOUR_CHAR_CODE("ssta");    // SCImageSettings (read only)

// Preference flags.
enum : SInt32 {
  scAllowZeroFrameRate = 0x4,                     // "Automatic" frame rate offered
  scAllowZeroKeyFrameRate = 0x8,                  // "Automatic" key frames offered
  scAllowEncodingWithCompressionSession = 0x100,  // SCCopyCompressionSessionOptions allowed
};

constexpr short scPreferCropping = 1;
constexpr short scPreferScaling = 2;

// The settings the dialog shows and returns.
struct SCImageSettings {
  enum KeyFrames : SInt32 { kKeyFramesAutomatic = 0, kKeyFramesEvery = 1, kKeyFramesAll = 2 };
  enum DataRate : SInt32 { kDataRateAutomatic = 0, kDataRateLimit = 1 };

  CodecType codecType = kH264CodecType;
  SInt16 depth = 32;
  Fixed frameRate = 0;  // 16.16 frames per second; 0: automatic
  SInt32 keyFrames = kKeyFramesAutomatic;
  SInt32 keyFrameInterval = 24;  // frames, for kKeyFramesEvery
  SInt32 dataRate = kDataRateAutomatic;
  SInt32 dataRateLimitKbit = 1000;  // kilobits (1000 bits) per second, for kDataRateLimit
  CodecQ quality = codecNormalQuality;
  Boolean multiPass = false;
  Boolean frameReordering = true;
};

// Default settings for src: depth from the pixel map; for a sequence (motion true) the
// component's sequence defaults, for a still image key frames all.
ComponentResult SCDefaultPixMapSettings(ComponentInstance ci, PixMapHandle src, short motion);
// The test image of the dialog: the pixel map's pixels inside testRect (null: all of it),
// read when the dialog is shown.
ComponentResult SCSetTestImagePixMap(ComponentInstance ci, PixMapHandle testPixMap, const Rect* testRect,
                                     short testFlags);
ComponentResult SCSetInfo(ComponentInstance ci, OSType infoType, void* info);
ComponentResult SCGetInfo(ComponentInstance ci, OSType infoType, void* info);
// Shows the modal dialog. noErr when the user accepts (the settings are then the ones
// chosen), scUserCancelled (1) when the user cancels, an error when no dialog can be shown.
constexpr ComponentResult scUserCancelled = 1;
ComponentResult SCRequestSequenceSettings(ComponentInstance ci);
#ifdef _WIN32
// The window that the dialogs this thread shows next belong to (disabled while one is up);
// null, or no window, gives them no owner. Returns the one named before.
HWND SetDialogOwnerWindow(HWND owner);
#endif
// New compression session options for the current settings (the caller releases them):
// those the numeric settings call would make for the same choice, with multi-pass storage
// on a temporary file when multi-pass is chosen.
ComponentResult SCCopyCompressionSessionOptions(ComponentInstance ci, ICMCompressionSessionOptionsRef* outOptions);
