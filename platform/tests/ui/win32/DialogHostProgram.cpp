// A small Windows host for the dialog tests: it owns a window, shows one dialog through the
// same call the compression components make, and prints what came back for the test
// script, which drives the dialog with xdotool. Built with QUORVEL_STANDIN_PREVIEW (where
// the encoder is not built for Windows) its preview is a stand-in that keeps fewer bits of
// each colour the lower the quality, so that each quality still draws differently.
//   dialog-host image [--filter] [--rate FIXED] [--no-zero]   compression settings
//   dialog-host sound [--filter] [--source TEXT]               sound settings
// --keep-escape: the filter keeps the Escape key from the dialog (it sees it, the dialog
// does not).
//   dialog-host bitmap                                         the off-screen bitmap on GDI
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Preview.h"
#include "platform/testing/DialogProbe.h"
#include "settings/TVLBitmap.h"
#include "ui/DialogChoices.h"
#include "ui/DialogHost.h"
#include "ui/SuggestedLimit.h"

#ifdef QUORVEL_STANDIN_PREVIEW
namespace quorvel::dialogs {

// Shows one settings dialog per run and turns what came back into key=value lines on standard
// output. main reads the arguments, creates the owner window and picks RunImage or RunSound; each
// fills a request record, hands it to RunDialog and lets PrintCommon print the shared part before
// its own settings line. While the dialog is up, Filter collects what it sees in gSeen, which
// PrintCommon reads after RunDialog has returned. gSeen is not reset, so its counts rely on one
// dialog per process. The bitmap mode needs no window and reports pass or fail through the exit
// status.
PreviewResult MakePreview(const PreviewImage& test, const SCImageSettings& settings) {
  PreviewResult result;
  const int index = quorvel::ui::choices::QualityIndex(settings.quality);
  // The index runs from 0 to 4, so the shift runs from 8 down to 0 and the cast drops the bits
  // above the eighth: Best keeps 0xFF, Medium 0xF0, and Least 0x00, which blanks the picture.
  const auto mask = static_cast<std::uint8_t>(0xFF << (2 * (4 - index)));
  result.decoded = test;
  for (std::uint8_t& byte : result.decoded.pixels) byte &= mask;
  // The figures depend on the index alone: Medium, index 2, gives a key frame of 3000 bytes, 9000
  // and 90000 bytes per second, and a psnr of 30.
  result.keyFrameBytes = static_cast<std::uint32_t>(1000 * (index + 1));
  result.estimateBytesPerSecond = result.keyFrameBytes * 3;
  result.busyBytesPerSecond = result.keyFrameBytes * 30;
  result.psnr = 20 + 5 * index;
  result.ok = true;
  return result;
}

}  // namespace quorvel::dialogs
#endif

namespace {

using namespace quorvel::ui;
using quorvel::TVLBitmap;

// Filled in by Filter alone, so without a filter owned and ownerDisabled print as 0 whatever the
// dialog's owner was.
struct Seen {
  int events = 0;
  int keyDowns = 0;
  EventRecord first{};
  std::string typed;  // characters of the key-down events
  bool ownerChecked = false;
  bool owned = false;
  bool ownerDisabled = false;
};
Seen gSeen;
HWND gHost = nullptr;
bool gKeepEscape = false;

bool Filter(const EventRecord& event) {
  // The old count is tested, so only the first event is kept while every event is counted.
  if (gSeen.events++ == 0) gSeen.first = event;
  if (event.what == keyDown) {
    ++gSeen.keyDowns;
    // The low byte of message is the character. Keys outside printable ASCII, such as Return and
    // Escape, count in keyDowns but stay out of typed.
    const char c = static_cast<char>(event.message & 0xFF);
    if (c >= 0x20 && c < 0x7F) gSeen.typed += c;
  }
  const bool escape = (event.what == keyDown || event.what == keyUp) && (event.message & 0xFF) == 0x1B;
  const DialogProbeState probe = DialogProbeSnapshot();
  // The probe has no window until the dialog exists, so early events skip this. It is done once,
  // and during the dialog, because the owner's disabled state can't be seen after it closes.
  if (!gSeen.ownerChecked && probe.window != 0) {
    const auto dialog = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(probe.window));
    gSeen.ownerChecked = true;
    gSeen.owned = GetWindow(dialog, GW_OWNER) == gHost;
    gSeen.ownerDisabled = !IsWindowEnabled(gHost);
  }
  // True withholds the event from the dialog. Both the press and the release of Escape are
  // withheld.
  return gKeepEscape && escape;
}

// Takes the high byte first, so 0x6D703461 gives "mp4a". A type of 0 gives four NUL characters,
// which %s prints as nothing.
std::string Code(OSType type) {
  std::string code;
  for (int shift = 24; shift >= 0; shift -= 8) code += static_cast<char>((type >> shift) & 0xFF);
  return code;
}

// Call it after RunDialog and before gHost is destroyed: ownerEnabledAfter is read from the window
// here, to show that the dialog enabled its owner again.
void PrintCommon(OSErr err, bool filtered) {
  const DialogProbeState probe = DialogProbeSnapshot();
  std::printf("status=%d\n", err);
  std::printf("shown=%d okDefault=%d\n", probe.shown ? 1 : 0, probe.okIsDefault ? 1 : 0);
  if (filtered) {
    std::printf("events=%d forwarded=%d keyDowns=%d typed=%s\n", gSeen.events, probe.eventsForwarded, gSeen.keyDowns,
                gSeen.typed.c_str());
    std::printf("first what=%u message=%u\n", gSeen.first.what, static_cast<unsigned>(gSeen.first.message));
  }
  std::printf("owned=%d ownerDisabled=%d ownerEnabledAfter=%d\n", gSeen.owned ? 1 : 0, gSeen.ownerDisabled ? 1 : 0,
              IsWindowEnabled(gHost) ? 1 : 0);
  for (const DialogPreviewReport& p : probe.previews) {
    std::printf("preview quality=%u checksum=%08x\n", static_cast<unsigned>(p.quality),
                static_cast<unsigned>(p.shownChecksum));
  }
  for (const std::string& text : probe.texts) {
    std::string line = text;
    // Dialog texts can span lines, as the sound summary does. Each becomes one output line with
    // '|' at the breaks, the same mark that --source takes.
    for (char& c : line) {
      if (c == '\n') c = '|';
    }
    std::printf("text=%s\n", line.c_str());
  }
}

// Returns 0 whatever the dialog's status was; a failure shows only in the status= line.
int RunImage(bool filtered, Fixed rate, bool allowZero) {
  protocol::ImageRequestRecord request{};
  request.version = protocol::kVersion;
  if (allowZero) request.flags |= protocol::kAllowZeroFrameRate | protocol::kAllowZeroKeyFrameRate;
  request.width = 64;
  request.height = 48;
  request.settings.frameRate = rate;
  request.settings.dataRateLimitKbit = SuggestedLimitKbit(64, 48, 0);
  request.compressors[0] = kH264CodecType;
  std::vector<std::uint8_t> pixels(64 * 48 * 4);
  // A row is 64 * 4 = 256 bytes, over which i * 37 repeats, so i / 256 shifts each row by one:
  // byte 0 is 0, byte 1 is 37 and byte 256 is 1. The pattern is the same on each run, so preview
  // checksums can be compared between runs.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 256) & 0xFF);
  DialogRun run;
  run.requestKind = protocol::Kind::ImageRequest;
  // The run points at the request and the pixels, so both must outlive the RunDialog call.
  run.request = &request;
  run.requestLength = sizeof request;
  run.extra = pixels.data();
  run.extraLength = pixels.size();
  if (filtered) run.filter = Filter;
  // Zeroed first, so that fields RunDialog leaves alone print as 0.
  protocol::ResultRecord result{};
  const OSErr err = RunDialog(run, &result);
  PrintCommon(err, filtered);
  const SCImageSettings& s = result.image;
  std::printf(
      "accepted=%u frameRate=%d keyFrames=%d interval=%d dataRate=%d limitKbit=%d quality=%u multiPass=%d "
      "reordering=%d\n",
      static_cast<unsigned>(result.accepted), s.frameRate, s.keyFrames, s.keyFrameInterval, s.dataRate,
      s.dataRateLimitKbit, static_cast<unsigned>(s.quality), s.multiPass, s.frameReordering);
  return 0;
}

// Asks for AAC at 44.1 kHz, stereo, 128 kbit/s. Sample size and quality stay 0, which
// SelectionFromSoundSettings loads as 16-bit and High.
int RunSound(bool filtered, const char* source) {
  protocol::SoundRequestRecord request{};
  request.version = protocol::kVersion;
  request.settings.format = FOUR_CHAR_CODE("mp4a");
  request.settings.sampleRate = 44100;
  request.settings.channels = 2;
  request.settings.bitRate = 128000;
  // Copying one byte less than the field leaves the last zero of the cleared record in place, so a
  // longer text is cut but still terminated. The loop below relies on that terminator.
  if (source != nullptr) std::strncpy(request.source, source, sizeof request.source - 1);
  for (char* c = request.source; *c != 0; ++c) {
    // ParseSoundSource splits file from format at a newline; '|' lets a command-line argument
    // carry one.
    if (*c == '|') *c = '\n';
  }
  DialogRun run;
  run.requestKind = protocol::Kind::SoundRequest;
  run.request = &request;
  run.requestLength = sizeof request;
  if (filtered) run.filter = Filter;
  protocol::ResultRecord result{};
  const OSErr err = RunDialog(run, &result);
  PrintCommon(err, filtered);
  const SoundDialogSettings& s = result.sound;
  std::printf("accepted=%u format=%s rate=%u channels=%u size=%u bitRate=%u quality=%u\n",
              static_cast<unsigned>(result.accepted), Code(s.format).c_str(), static_cast<unsigned>(s.sampleRate),
              static_cast<unsigned>(s.channels), static_cast<unsigned>(s.sampleSize), static_cast<unsigned>(s.bitRate),
              static_cast<unsigned>(s.quality));
  return 0;
}

// The off-screen bitmap over the real GDI: its header, its pixels, a block transfer out of
// its memory context, a second bitmap in the same context and the fallback for a refusal.
int RunBitmap() {
  int failures = 0;
  // A failed check is counted and the rest still run, so one run lists them all.
  auto expect = [&](bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
  };
  {
    TVLBitmap frame(640, 480, 32, 0, nullptr);
    expect(frame.GetBits() != nullptr && frame.GetWidth() == 640 && frame.GetHeight() == 480, "640x480x32 made");
    // 640 * 480 * 4 is 1228800 bytes, and a 32-bit bitmap has no colour table after its 40-byte
    // header.
    expect(frame.GetHeaderSize() == 40 && frame.GetHeader()->bmiHeader.biSizeImage == 1228800, "header of 640x480x32");
    // The first row in memory is the bottom row: a pixel written there is read back at the
    // bottom of a top-down copy.
    auto* bits = static_cast<std::uint32_t*>(frame.GetBits());
    bits[0] = 0x00123456;
    BITMAPINFO info{};
    // The negative height makes the copy top-down, so its bottom row starts at pixel 479 * 640.
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 640, -480, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* copyBits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP copy = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &copyBits, nullptr, 0);
    HGDIOBJ previous = SelectObject(dc, copy);
    BitBlt(dc, 0, 0, 640, 480, frame.GetMemDC(), 0, 0, SRCCOPY);
    // GDI may batch drawing calls; the flush makes the transfer finish before the memory is read
    // directly.
    GdiFlush();
    expect(static_cast<std::uint32_t*>(copyBits)[479 * 640] == 0x00123456, "bottom row first in memory");
    // A bitmap can't be deleted properly while selected into a context, so the old object goes
    // back first.
    SelectObject(dc, previous);
    DeleteObject(copy);
    DeleteDC(dc);

    const HDC before = frame.GetMemDC();
    RGBQUAD grey[256];
    for (int i = 0; i < 256; ++i) grey[i] = {static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
    // 256 colours of 4 bytes after the 40-byte header make 1064. Entry 200 being 200 shows that
    // the colours reached the header.
    frame.MakeBitmap(10, 2, 8, 256, grey);
    expect(
        frame.GetMemDC() == before && frame.GetHeaderSize() == 1064 && frame.GetHeader()->bmiColors[200].rgbRed == 200,
        "8-bit bitmap with 256 colours in the same context");
    // Three pixels of 3 bytes are 9 bytes, padded to 12.
    frame.MakeBitmap(3, 1, 24, 0, nullptr);
    expect(frame.GetHeader()->bmiHeader.biSizeImage == 12, "24-bit rows padded to 32 bits");
    // This would take 3.6 billion bytes, more than a signed 32-bit size holds; a 1x1 bitmap with
    // usable bits is expected instead.
    frame.MakeBitmap(30000, 30000, 32, 0, nullptr);
    expect(frame.GetWidth() == 1 && frame.GetHeight() == 1 && frame.GetBits() != nullptr, "refused size falls back");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

// Exits with 64 when the mode is absent or unknown. Unknown options are ignored.
int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  bool filtered = false, allowZero = true;
  Fixed rate = 0;
  const char* source = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--filter") == 0) filtered = true;
    if (std::strcmp(argv[i], "--no-zero") == 0) allowZero = false;
    // Withholding Escape needs the filter installed, so this option turns it on too.
    if (std::strcmp(argv[i], "--keep-escape") == 0) filtered = gKeepEscape = true;
    // The number is the raw 16.16 value: 30 frames per second is 1966080.
    if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) rate = static_cast<Fixed>(std::atol(argv[++i]));
    if (std::strcmp(argv[i], "--source") == 0 && i + 1 < argc) source = argv[++i];
  }
  if (mode == "bitmap") return RunBitmap();
  gHost = CreateWindowExW(0, L"STATIC", L"Dialog test host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                          nullptr, GetModuleHandleW(nullptr), nullptr);
  // Wrapping the modes in a lambda lets every outcome, an unknown mode included, pass through the
  // flush and DestroyWindow below.
  const int status = [&] {
    SetDialogOwnerWindow(gHost);
    if (mode == "image") return RunImage(filtered, rate, allowZero);
    if (mode == "sound") return RunSound(filtered, source);
    return 64;
  }();
  std::fflush(stdout);
  DestroyWindow(gHost);
  return status;
}
