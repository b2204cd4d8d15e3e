#include "Recording.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "CliSystem.h"
#include "Output.h"
#include "Progress.h"
#include "platform/BigEndian.h"
#include "quorvel.h"

namespace quorvel::cli {
namespace {

// H.264's highest level: at most 139264 macroblocks a frame, and a side of at most
// sqrt(8 * 139264) = 1055 macroblocks.
constexpr long kMaxMacroblocks = 139264;
constexpr long kMaxSideMacroblocks = 1055;

bool BeyondH264(int width, int height) {
  const long mbWidth = (width + 15) / 16;
  const long mbHeight = (height + 15) / 16;
  return mbWidth * mbHeight > kMaxMacroblocks || mbWidth > kMaxSideMacroblocks || mbHeight > kMaxSideMacroblocks;
}

using core::LoadU32;
using core::LoadU64;

// Whether the movie file at path holds at least one movie fragment ('moof') whole: what
// quorvel repair can make a movie of.
bool HasCompleteFragment(const std::string& path) {
  const sys::Handle fd = sys::OpenForReading(path);
  if (fd == sys::kNoFile) return false;
  sys::Info st;
  bool found = false;
  if (sys::InfoOf(fd, &st) && st.kind == sys::Kind::regular) {
    const auto end = static_cast<std::uint64_t>(st.size);
    std::uint64_t at = 0;
    unsigned char header[16];
    while (!found && at + 8 <= end && sys::ReadAt(fd, at, header, sizeof header) >= 8) {
      std::uint64_t size = LoadU32(header);
      if (size == 1 && at + 16 <= end) size = LoadU64(header + 8);
      if (size < 8 || at + size > end) break;
      found = std::memcmp(header + 4, "moof", 4) == 0;
      at += size;
    }
  }
  sys::Close(fd);
  return found;
}

// A file that will be removed by the library moved aside for the call, and put back after.
std::string NameAside(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t mark = path.rfind(".partial-");
  if (mark == std::string::npos || (slash != std::string::npos && mark < slash)) return "";
  return path.substr(0, mark) + ".keeping-" + path.substr(mark + 9);
}

// The length of the sound in the file at path, in thousandths of a second (0 when unknown).
long long SoundTime(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, sys::PathForLibraries(path).c_str(), nullptr, nullptr) != 0) return 0;
  long long time = 0;
  if (avformat_find_stream_info(format, nullptr) >= 0) {
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index >= 0 && format->streams[index]->duration != AV_NOPTS_VALUE) {
      time = av_rescale_q(format->streams[index]->duration, format->streams[index]->time_base, AVRational{1, 1000});
    } else if (format->duration != AV_NOPTS_VALUE) {
      time = format->duration / 1000;
    }
  }
  avformat_close_input(&format);
  return time;
}

// Copies the sound of source into a new movie at target, its packets as they are, up to the
// first that starts at or after `time` thousandths of a second from the sound's start (as
// ffmpeg -shortest cuts: on a packet's edge). Empty on success, else why.
std::string CopySoundUpTo(const std::string& source, const std::string& target, int time) {
  AVFormatContext* in = nullptr;
  AVFormatContext* out = nullptr;
  AVPacket* packet = av_packet_alloc();
  std::string why;
  int index = -1;
  if (packet == nullptr) {
    why = "out of memory";
  } else if (avformat_open_input(&in, sys::PathForLibraries(source).c_str(), nullptr, nullptr) != 0 ||
             avformat_find_stream_info(in, nullptr) < 0 ||
             (index = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)) < 0) {
    why = "it cannot be read";
  } else if (avformat_alloc_output_context2(&out, nullptr, "mov", sys::PathForLibraries(target).c_str()) < 0 ||
             out == nullptr) {
    why = "out of memory";
  }
  AVStream* from = why.empty() ? in->streams[index] : nullptr;
  AVStream* to = why.empty() ? avformat_new_stream(out, nullptr) : nullptr;
  if (why.empty() && (to == nullptr || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0)) {
    why = "out of memory";
  }
  if (why.empty()) {
    to->codecpar->codec_tag = 0;
    to->time_base = from->time_base;
    if (avformat_query_codec(out->oformat, from->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
      why = std::string("its ") + avcodec_get_name(from->codecpar->codec_id) + " sound cannot be copied into a movie";
    } else if (avio_open(&out->pb, sys::PathForLibraries(target).c_str(), AVIO_FLAG_WRITE) < 0 ||
               avformat_write_header(out, nullptr) < 0) {
      why = "the copy cannot be written in " + FolderOf(target);
    }
  }
  if (why.empty()) {
    const std::int64_t limit = av_rescale_q(time, AVRational{1, 1000}, from->time_base);
    std::int64_t first = AV_NOPTS_VALUE;
    while (why.empty() && av_read_frame(in, packet) >= 0) {
      const std::int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (packet->stream_index == index) {
        if (first == AV_NOPTS_VALUE) first = at;
        if (at != AV_NOPTS_VALUE && at - first >= limit) {
          av_packet_unref(packet);
          break;
        }
        packet->stream_index = 0;
        av_packet_rescale_ts(packet, from->time_base, to->time_base);
        if (av_interleaved_write_frame(out, packet) < 0) why = "the copy cannot be written in " + FolderOf(target);
      }
      av_packet_unref(packet);
    }
    if (why.empty() && av_write_trailer(out) < 0) why = "the copy cannot be written in " + FolderOf(target);
  }
  if (out != nullptr) {
    if (out->pb != nullptr) avio_closep(&out->pb);
    avformat_free_context(out);
  }
  avformat_close_input(&in);
  av_packet_free(&packet);
  return why;
}

// The duration in the header ('mvhd') of the finished movie at path, in thousandths of a
// second; -1 when it cannot be read.
long long MovieTime(const std::string& path) {
  const sys::Handle fd = sys::OpenForReading(path);
  if (fd == sys::kNoFile) return -1;
  sys::Info st;
  long long time = -1;
  if (sys::InfoOf(fd, &st) && st.kind == sys::Kind::regular) {
    const auto end = static_cast<std::uint64_t>(st.size);
    std::uint64_t at = 0;
    unsigned char header[16];
    while (at + 8 <= end && sys::ReadAt(fd, at, header, sizeof header) >= 8) {
      std::uint64_t size = LoadU32(header);
      std::uint64_t headerSize = 8;
      if (size == 1) {
        size = LoadU64(header + 8);
        headerSize = 16;
      }
      if (size == 0) size = end - at;
      if (size < headerSize || at + size > end) break;
      if (std::memcmp(header + 4, "moov", 4) == 0) {
        // 'mvhd' comes first in 'moov': its version, then (for version 1) 64-bit times.
        unsigned char mvhd[40];
        if (sys::ReadAt(fd, at + headerSize, mvhd, sizeof mvhd) == sizeof mvhd &&
            std::memcmp(mvhd + 4, "mvhd", 4) == 0) {
          const bool wide = mvhd[8] == 1;
          const std::uint64_t scale = LoadU32(mvhd + (wide ? 28 : 20));
          const std::uint64_t duration = wide ? LoadU64(mvhd + 32) : LoadU32(mvhd + 24);
          if (scale > 0) time = static_cast<long long>(duration * 1000 / scale);
        }
        break;
      }
      at += size;
    }
  }
  sys::Close(fd);
  return time;
}

}  // namespace

long long SayMovieLength(const char* command, const std::string& path, int videoTime, bool shortest) {
  const long long time = MovieTime(path);
  if (time > static_cast<long long>(videoTime) + 1) {
    char text[160];
    std::snprintf(text, sizeof text, ": it lasts %.3f s, its sound %.3f s longer than its %.3f s of video",
                  time / 1000.0, (time - videoTime) / 1000.0, videoTime / 1000.0);
    // With --shortest the sound ends on its last packet's edge, a little after the video.
    Progress::Line("quorvel " + std::string(command) + ": " + path + text +
                   (shortest ? " (cut on its last packet's edge)" : " (--shortest cuts the sound at the video's end)"));
  }
  return time;
}

std::string SoundFileProblem(const std::string& path, bool onlySound) {
  // Opened without blocking (a FIFO would wait for a writer) and only then looked at.
  const sys::Handle fd = sys::OpenForReading(path);
  if (fd == sys::kNoFile) {
    const int error = errno;
    sys::Info st;
    if (error == ENOENT) return "no such file";
    if (error == EACCES) return "no permission to read it";
    if (sys::InfoAt(path, true, &st) && st.kind == sys::Kind::directory) return "is a directory";
    return std::strerror(error);
  }
  sys::Info st;
  const bool known = sys::InfoOf(fd, &st);
  sys::Close(fd);
  if (!known) return std::strerror(errno);
  if (st.kind == sys::Kind::directory) return "is a directory";
  if (st.kind == sys::Kind::fifo) return "is a FIFO: only a regular file can be added";
  if (st.kind != sys::Kind::regular) return "is not a regular file: only a regular file can be added";
  if (st.size == 0) return "is empty";
  // What ffmpeg's libraries, which the library's own import reads with, make of it.
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, sys::PathForLibraries(path).c_str(), nullptr, nullptr) != 0) {
    return "has no sound: it is not a sound file or movie that can be read";
  }
  std::string problem;
  if (avformat_find_stream_info(format, nullptr) < 0) {
    problem = "has no sound: its streams cannot be read";
  } else {
    int sound = 0;
    int other = 0;
    int soundIndex = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      const AVStream* stream = format->streams[i];
      if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue;  // cover art
      if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        ++sound;
        soundIndex = static_cast<int>(i);
      } else {
        ++other;
      }
    }
    if (sound == 0) {
      problem = std::string("has no sound (") + format->iformat->name + " with " + std::to_string(other) +
                " other stream" + (other == 1 ? "" : "s") + ")";
    } else if (onlySound && sound + other > 1) {
      problem = "has " + std::to_string(sound + other) +
                " streams: only a file whose only stream is sound can be added as the sound track";
    } else {
      // A header whose sound never follows (a cut download) declares a stream without
      // packets: the first packet is read to know.
      AVPacket* packet = av_packet_alloc();
      bool any = false;
      for (int read = 0; packet != nullptr && !any && read < 1000 && av_read_frame(format, packet) >= 0; ++read) {
        any = packet->stream_index == soundIndex && packet->size > 0;
        av_packet_unref(packet);
      }
      av_packet_free(&packet);
      if (!any) problem = "has no sound: its sound stream holds no data (a file cut short?)";
    }
  }
  avformat_close_input(&format);
  return problem;
}

bool CheckSoundOption(const char* command, const std::string& given, std::string* resolved) {
  resolved->clear();
  if (given.empty()) return true;
  const std::string path = ResolvePath(given);
  const std::string problem = path.empty() ? "cannot read the current directory" : SoundFileProblem(path);
  if (!problem.empty()) {
    std::fprintf(stderr, "quorvel %s: --audio %s: %s\n", command, given.c_str(), problem.c_str());
    return false;
  }
  *resolved = path;
  return true;
}

int ParseEncodingOption(ArgReader& args, RecordSettings* s, std::string* audio) {
  if (args.Is("--shortest")) {
    if (args.RefuseValue()) return 2;
    s->shortest = true;
    return 0;
  }
  const bool known = args.Is("--quality") || args.Is("--keyframes") || args.Is("--bitrate") || args.Is("--limit") ||
                     args.Is("--audio");
  if (!known) return -1;
  const char* v = args.Value();
  if (v == nullptr) return 2;
  const char* refusal = nullptr;
  if (args.Is("--quality")) {
    if (!ParseQuality(v, &s->quality)) refusal = "--quality takes least, low, normal, high or max";
  } else if (args.Is("--keyframes")) {
    if (!ParsePositive(v, &s->keyFrames)) refusal = "--keyframes takes a positive count";
  } else if (args.Is("--bitrate")) {
    if (!ParsePositive(v, &s->bitrateKbps)) refusal = "--bitrate takes kilobits per second";
  } else if (args.Is("--limit")) {
    if (!ParsePositive(v, &s->limitKbps)) refusal = "--limit takes kilobits per second";
  } else {
    *audio = v;
  }
  if (refusal == nullptr) return 0;
  args.Refuse(refusal);
  return 2;
}

int KbpsToLibraryRate(int kbps) { return std::max(1, static_cast<int>(std::lround(kbps * 1000.0 / 8.0 / 1024.0))); }

Recording::Recording(const char* command, const RecordSettings& settings, std::string path)
    : command_(command), settings_(settings), path_(std::move(path)) {}

Recording::~Recording() {
  if (!soundCopyFolder_.empty()) RemovePrivateFolder(soundCopyFolder_);
  if (started_) {
    // Giving up the movie removes its file: one kept for repair is moved aside meanwhile.
    const std::string aside = keep_ ? NameAside(path_) : "";
    const bool moved = !aside.empty() && sys::MoveIfFree(path_, aside);
    if (!keep_ || moved) CloseMovieFileQT();
    if (moved && !sys::MoveReplacing(aside, path_)) {
      Progress::Line("quorvel " + std::string(command_) + ": the recorded fragments are in " + aside);
    }
    DestroyCompressionSession();
    UninitializeQT();
  }
}

int Recording::Fail(const std::string& what, int code) {
  Progress::Line("quorvel " + std::string(command_) + ": " + what + (code != 0 ? ": " + ErrorWords(code) : ""));
  return 1;
}

// A failed write of the movie: says where and after how many frames.
int Recording::FailWrite(int code) {
  const std::string after = " after " + std::to_string(frames_) + " frames";
  if (code == QUORVEL_ERR_DISK_FULL) {
    // A file size limit looks the same from here: name it when one is set.
    std::string also;
    if (const long long limit = sys::FileSizeLimit(); limit >= 0) {
      also = " (or the file size limit of " + std::to_string(limit) + " bytes was reached)";
    }
    // The fragments already written are as a kill leaves them: kept for quorvel repair.
    keep_ = HasCompleteFragment(path_);
    return Fail("no space left on the file system of " + FolderOf(path_) + also + after + " [error -34]", 0);
  }
  return Fail("recording failed" + after, code);
}

int Recording::Begin() {
  if (InitializeQT() == 0) return Fail("starting the media layer failed", GetLastErrorQT());
  started_ = true;
  // Without --keyframes a key frame comes at least every 250 frames (what players and
  // editors expect of H.264: seeking decodes at most that many frames), whatever the rate.
  const int keyFrames = settings_.keyFrames > 0 ? settings_.keyFrames : kDefaultKeyFrames;
  // Data-rate mode 0: quality alone; 1: an average rate; 2: limits (the second limit is
  // the rate no one-second window may exceed).
  int mode = 0;
  int average = 0;
  int limit = 0;
  if (settings_.bitrateKbps > 0) {
    mode = 1;
    average = KbpsToLibraryRate(settings_.bitrateKbps);
  }
  if (settings_.limitKbps > 0) {
    mode = 2;
    limit = KbpsToLibraryRate(settings_.limitKbps);
  }
  if (settings_.dialogFrame != nullptr) {
    auto* pixels = const_cast<std::uint8_t*>(settings_.dialogFrame->data());
    // The dialog opens with the options given here: the input's frame rate among them.
    SetCodecParams(nullptr, nullptr, FixedRate(settings_.fps), keyFrames, average, settings_.multiPass ? 1 : 0,
                   settings_.quality, mode, 0, limit);
    if (SelectCodecParams(nullptr, nullptr, settings_.width, settings_.height, pixels, nullptr, nullptr) == 0) {
      std::fprintf(stderr, "quorvel %s: no settings chosen (the dialog was cancelled or no display is available)\n",
                   command_);
      return 1;
    }
  } else if (SetCodecParams(nullptr, nullptr, FixedRate(settings_.fps), keyFrames, average, settings_.multiPass ? 1 : 0,
                            settings_.quality, mode, 0, limit) == 0) {
    return Fail("the compression options were refused", GetLastErrorQT());
  }
  if (CreateCompressionSession(settings_.width, settings_.height) == 0) {
    const int code = GetLastErrorQT();
    if (BeyondH264(settings_.width, settings_.height)) {
      return Fail("H.264 cannot code " + std::to_string(settings_.width) + "x" + std::to_string(settings_.height) +
                      " frames: its highest level allows 139264 macroblocks of 16x16 pixels a frame (for "
                      "example 8192x4320) and at most 16880 pixels a side",
                  code);
    }
    return Fail("the H.264 encoder refused " + std::to_string(settings_.width) + "x" +
                    std::to_string(settings_.height) + " frames",
                code);
  }
  if (CreateMovieFileQT(path_.c_str()) == 0) {
    return Fail(ExplainCreateFailure(path_), GetLastErrorQT());
  }
  if (BeginMediaEditsQT(0) == 0) return Fail("starting the recording failed", GetLastErrorQT());
  multiPass_ = MultipassYES() != 0;
  return 0;
}

int Recording::BeginPass() {
  frames_ = 0;
  endTime_ = 0;
  if (multiPass_ && BeginPassQT() == 0) return Fail("beginning a pass failed", GetLastErrorQT());
  return 0;
}

int Recording::Frame(long index, void* pixels) {
  const int time = FrameTime(index, settings_.fps);
  return FrameAt(time, std::max(1, FrameTime(index + 1, settings_.fps) - time), pixels);
}

int Recording::FrameAt(int time, int duration, void* pixels) {
  // A frame emitted during the call that could not be written shows in the last error.
  if (CompressFrame(time, duration, pixels) == 0 || GetLastErrorQT() != 0) return FailWrite(GetLastErrorQT());
  ++frames_;
  endTime_ = std::max(endTime_, time + duration);
  return 0;
}

int Recording::EndPass(bool* another) {
  *another = AnotherPassRequired() != 0;
  if (GetLastErrorQT() != 0) return FailWrite(GetLastErrorQT());
  return 0;
}

bool Recording::AddSound(const std::string& given, const std::string& shownOutput) {
  std::string path = given;
  if (settings_.shortest && SoundTime(given) > endTime_) {
    // A copy of the sound up to the video's end takes the file's place.
    const std::string folder = MakePrivateFolder();
    std::string why = folder.empty() ? std::strerror(errno) : "";
    if (why.empty()) {
      soundCopyFolder_ = folder;
      path = folder + "/sound.mov";
      why = CopySoundUpTo(given, path, endTime_);
    }
    if (!why.empty()) {
      Progress::Line("quorvel " + std::string(command_) + ": --shortest: the sound of " + given +
                     " could not be cut to the video's length (" + why + "); " + shownOutput +
                     " holds the video alone");
      return false;
    }
  }
  std::string why;
  if (AddMP3FileAsTrack(path.c_str()) == 1) return true;
  if (const int code = GetLastErrorQT(); code != 0) {
    why = ErrorWords(code);
  } else if (const std::string problem = SoundFileProblem(path); !problem.empty()) {
    why = problem;
  } else {
    why = "it is not a sound file with exactly one sound track";
  }
  Progress::Line("quorvel " + std::string(command_) + ": the sound of " + given + " could not be added: " + why + "; " +
                 shownOutput + " holds the video alone");
  return false;
}

int Recording::Finish() {
  EndMediaEditsQT();
  if (const int code = GetLastErrorQT(); code != 0) return FailWrite(code);
  return 0;
}

}  // namespace quorvel::cli
