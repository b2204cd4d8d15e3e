// Import of sound files through libavformat. The file's content decides its format. Raw MP3
// and ADTS streams are cut into frames by our own scanners (one pass over the bytes, no
// decoding); other containers give their packets through libavformat, and a packet is kept
// only where its bytes are verifiably at its offset in the file. Formats without a sound
// description of their own are decoded to PCM of their bit depth in an unlinked temporary file.
// The parts: ImportDemuxer (libavformat on our descriptor), ImportCopy (the copy plan and the
// verified packets), ImportDecode (decoding to PCM).
#include "SoundImport.h"

#include <mutex>
#include <string>
#include <utility>

#include "ImportCopy.h"
#include "ImportDecode.h"
#include "ImportDemuxer.h"
#include "ImportDescription.h"
#include "ImportInternal.h"
#include "ImportScan.h"
#include "Os.h"

extern "C" {
#include <libavutil/log.h>
}

namespace quorvel::sound {

void QuietLibavLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_QUIET);
  });
}

ImportedSound::~ImportedSound() = default;

ImportedSound::ImportedSound(ImportedSound&& other) noexcept { *this = std::move(other); }

ImportedSound& ImportedSound::operator=(ImportedSound&& other) noexcept {
  if (this != &other) {
    description = std::move(other.description);
    format = other.format;
    sampleRate = other.sampleRate;
    channels = other.channels;
    packets = std::move(other.packets);
    constantFramesPerPacket = other.constantFramesPerPacket;
    mediaStart = other.mediaStart;
    playableDuration = other.playableDuration;
    dataFile = std::move(other.dataFile);
    dataIsDecoded = other.dataIsDecoded;
    codecName = std::move(other.codecName);
    otherStreams = other.otherStreams;
  }
  return *this;
}

namespace {

// ---- raw MP3 and ADTS ---------------------------------------------------------------------------

void FillFromScan(ScanResult&& scan, OSType format, const char* codec, ImportedSound* out) {
  out->format = format;
  out->sampleRate = scan.sampleRate;
  out->channels = scan.channels;
  out->mediaStart = scan.mediaStart;
  out->playableDuration = scan.playableDuration;
  out->codecName = codec;
  if (format == FOUR_CHAR_CODE(".mp3")) {
    out->description = MakeMp3Description(scan.sampleRate, scan.channels, scan.framesPerPacket);
  } else {
    const SInt64 frames = SInt64(scan.packets.size()) * scan.framesPerPacket;
    out->description =
        MakeAacDescription(scan.sampleRate, scan.channels, scan.framesPerPacket, scan.audioSpecificConfig,
                           scan.maxPacketSize, Bitrate(scan.maxPacketSize, scan.framesPerPacket, scan.sampleRate),
                           Bitrate(scan.totalBytes, frames, scan.sampleRate));
  }
  out->packets = std::move(scan.packets);
  out->constantFramesPerPacket = true;
}

// ---- the import ---------------------------------------------------------------------------------

OSErr Import(const char* path, const ImportOptions& options, ImportedSound* out) {
  QuietLibavLogs();
  // Opened without waiting so that a FIFO cannot hold the caller; the data file reads normally.
  os::File fd;
  os::Kind kind = os::Kind::missing;
  if (os::Status status = os::OpenForReading(path, &fd, &kind); !status.ok()) return status.ToOpenErr();
  if (kind == os::Kind::directory) return fnfErr;
  UInt64 size = 0;
  if (kind == os::Kind::regular) {
    if (os::Status status = fd.Size(&size); !status.ok()) return status.ToOSErr();
  }
  if (kind != os::Kind::regular || size == 0) return noMovieFound;

  ImportedSound result;
  std::string format;
  int index = -1;
  {
    Demuxer demux(fd, size);
    if (OSErr err = demux.Open(); err != noErr) return err;
    format = demux.FormatName();
    // Raw streams: our own frame scanners, which read headers only.
    const bool mp3 = format == "mp3";
    const bool adts = format == "aac";
    if (mp3 || adts) {
      ByteSource src(fd, size);
      ScanResult scan;
      const ScanStatus status = mp3 ? ScanMp3(src, &scan) : ScanAdts(src, &scan);
      if (!src.ioError().ok()) return src.ioError().ToOSErr();
      if (status == ScanStatus::ok) {
        FillFromScan(std::move(scan), mp3 ? FOUR_CHAR_CODE(".mp3") : FOUR_CHAR_CODE("mp4a"), mp3 ? "mp3" : "aac",
                     &result);
        result.otherStreams = demux.OtherStreams(demux.AudioStream());
        result.dataFile = std::move(fd);
        *out = std::move(result);
        return noErr;
      }
      if (status == ScanStatus::noFrames && demux.AudioStream() < 0) return noMovieFound;
    } else {
      if (OSErr err = demux.FindStreamInfo(); err != noErr) return err;
      index = demux.AudioStream();
      if (index < 0) return noMovieFound;
      const CopyPlan plan = PlanCopy(demux.ctx()->streams[index]->codecpar);
      if (plan.kind != CopyKind::none) {
        bool verified = false;
        if (OSErr err = CopyPackets(demux, index, fd, plan, &result, &verified); err != noErr) return err;
        if (verified) {
          result.otherStreams = demux.OtherStreams(index);
          result.dataFile = std::move(fd);
          *out = std::move(result);
          return noErr;
        }
        result = ImportedSound();
      }
    }
  }
  if (OSErr err = DecodeToPcm(fd, size, options, &result); err != noErr) return err;
  *out = std::move(result);
  return noErr;
}

}  // namespace

OSErr ImportSoundFileWith(const char* path, const ImportOptions& options, ImportedSound* out) {
  if (path == nullptr || out == nullptr) return paramErr;
  try {
    *out = ImportedSound();
    return Import(path, options, out);
  } catch (const std::bad_alloc&) {
    return memFullErr;
  } catch (...) {
    return ioErr;
  }
}

OSErr ImportSoundFile(const char* path, ImportedSound* out) { return ImportSoundFileWith(path, ImportOptions{}, out); }

}  // namespace quorvel::sound
