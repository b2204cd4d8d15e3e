// Owners of the objects FFmpeg's libraries hand out: a std::unique_ptr for each, with the
// library's own free call as its deleter, so that every part of the media layer, the dialog
// helper and the tests release them the same way. Header only; include it where FFmpeg's
// libraries are linked (libswresample for SwrPtr).
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace quorvel::core {

struct AVPacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct AVFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AVCodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct AVCodecParserContextDeleter {
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
// For a context opened with avformat_open_input.
struct AVFormatInputDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct SwrContextDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct AVAudioFifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

using PacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, AVCodecParserContextDeleter>;
using FormatInputPtr = std::unique_ptr<AVFormatContext, AVFormatInputDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using FifoPtr = std::unique_ptr<AVAudioFifo, AVAudioFifoDeleter>;

}  // namespace quorvel::core
