// Messages between the library and the dialog helper program, over one stream socket.
// Each message is a header (kind, payload length) followed by its payload; both sides run
// on one machine, so records travel in native layout.
//
// library -> helper:  ImageRequest (+ test image pixels) or SoundRequest; FilterReply after
//                     every Event while a filter is installed.
// helper -> library:  NoDisplay, or Shown, then Events (and Preview reports), then Result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/StdCompression.h"
#include "ui/SoundSettingsDialog.h"

namespace quorvel::ui::protocol {

constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kMaxPayload = 0x7FFFFFFF;

enum class Kind : std::uint32_t {
  ImageRequest = 1,
  SoundRequest = 2,
  FilterReply = 3,
  NoDisplay = 10,
  Shown = 11,
  Event = 12,
  Preview = 13,
  Result = 14,
  Text = 15,  // the dialog's summary line changed; the payload is its text
};

struct Header {
  Kind kind;
  std::uint32_t length;
};

enum RequestFlags : std::uint32_t {
  kFilterInstalled = 1,  // send every event and wait for the filter's answer
  kAllowZeroFrameRate = 2,
  kAllowZeroKeyFrameRate = 4,
};

// Followed by height rows of width * 4 bytes (blue, green, red, fourth byte), top-down.
struct ImageRequestRecord {
  std::uint32_t version;
  std::uint32_t flags;
  std::int32_t width;
  std::int32_t height;
  SCImageSettings settings;
  CodecType compressors[8];  // the compressor list, 0-terminated
};

struct SoundRequestRecord {
  std::uint32_t version;
  std::uint32_t flags;
  SoundDialogSettings settings;
  char source[512];  // the file converted, a newline, its format in words; empty when unknown
};

// A widget's place inside the dialog's window, in pixels.
struct BoxRecord {
  std::int32_t x, y, width, height;
};

struct ShownRecord {
  std::uint64_t window;  // X window of the dialog
  std::int32_t width, height;
  BoxRecord ok, cancel;
  std::uint32_t okIsDefault;  // OK is the default button and drawn as such
};

struct EventMessage {
  EventRecord event;
  std::uint32_t gdkType;
};

struct FilterReplyRecord {
  std::uint32_t handled;  // non-zero: the dialog does not see the event
};

// One preview made: the test image encoded at quality and decoded again.
struct PreviewRecord {
  CodecQ quality;
  std::uint32_t encodedBytes;  // size of the test image as a key frame
  std::uint32_t estimateBytesPerSecond;
  double psnr;  // of the decoded picture against the test image, dB
};

struct ResultRecord {
  std::uint32_t accepted;
  SCImageSettings image;
  SoundDialogSettings sound;
};

// Whole-message I/O on a blocking socket; false when the peer is gone or a read fails.
bool WriteMessage(int fd, Kind kind, const void* payload, std::size_t length, const void* extra = nullptr,
                  std::size_t extraLength = 0);
bool ReadHeader(int fd, Header* header);
bool ReadExactly(int fd, void* data, std::size_t length);

}  // namespace quorvel::ui::protocol
