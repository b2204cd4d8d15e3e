// movdump FILE [--json] [--samples]: prints a movie file's atom tree and a summary of its
// movie and tracks, as our reader sees them. Exit status 0 when the reader accepts the file,
// 1 when it refuses it (what was read is still printed, with the reader's code), 2 when the
// file cannot be opened or the arguments are wrong.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "FileByteStream.h"
#include "MovieReader.h"

namespace {

using namespace quorvel::movie;

struct Options {
  // Stays null until main meets an argument that does not start with '-', and then points into
  // argv. Both printers rely on main having refused a missing path before they run.
  const char* path = nullptr;
  bool json = false;
  // Read twice: main hands it to ReadMovie to choose whether per-sample records are built, and the
  // printers use it to choose whether to list them.
  bool samples = false;
};

std::string Code(OSType type) { return FourCCText(type); }

// Fixed is 16.16, so 65536 stands for 1.0: a stored 98304 gives 1.5. Dividing by a double keeps
// the fraction.
double FixedValue(Fixed f) { return f / 65536.0; }

// When the table marks all samples as sync, the count comes from the table itself and the list of
// sync samples is not consulted.
std::size_t SyncCount(const TrackInfo& t) { return t.table.allSync() ? t.table.count() : t.table.syncSamples().size(); }

// The fields of a sound description beyond the reader's summary, from the stored entry:
// compression ID, the version 1 packet fields or the version 2 format fields, and what a
// 'wave' extension holds.
struct SoundFields {
  // Stays 0 when the entry is too short to hold the field, so a printed 0 can mean either stored
  // or absent.
  SInt16 compressionId = 0;
  // Kept as a list so that both outputs show the fields in the order they were added. The names
  // are string literals, which outlive the struct, and double as JSON keys.
  std::vector<std::pair<const char*, UInt32>> values;
  std::vector<OSType> waveAtoms;
};

// Offsets count from the start of the stored entry, its size and format words included. Each group
// of fields is read only if the entry reaches the group's end, so a short entry leaves the
// defaults instead of reading past the buffer.
SoundFields SoundDetails(const SampleDescriptionInfo& d) {
  SoundFields f;
  const std::vector<UInt8>& e = d.entry;
  // The two bytes at 28 end at 30, hence the limit. The cast makes the value signed: 0xFFFE prints
  // as -2.
  if (e.size() >= 30) f.compressionId = static_cast<SInt16>(LoadU16(e.data() + 28));
  if (d.soundVersion == 1 && e.size() >= 52) {
    // Four 32-bit fields follow the 36 bytes common to all versions: 36 + 4 * 4 = 52, the size
    // tested above.
    f.values = {{"samplesPerPacket", LoadU32(e.data() + 36)},
                {"bytesPerPacket", LoadU32(e.data() + 40)},
                {"bytesPerFrame", LoadU32(e.data() + 44)},
                {"bytesPerSample", LoadU32(e.data() + 48)}};
  } else if (d.soundVersion == 2 && e.size() >= 72) {
    // Version 2 puts other fields between 36 and 56, so these four start at 56 and end at 72.
    f.values = {{"bitsPerChannel", LoadU32(e.data() + 56)},
                {"formatFlags", LoadU32(e.data() + 60)},
                {"bytesPerPacket", LoadU32(e.data() + 64)},
                {"framesPerPacket", LoadU32(e.data() + 68)}};
  }
  for (const ExtensionAtom& ext : d.extensions) {
    if (ext.type != FOUR_CHAR_CODE("wave")) continue;
    // Walks the child atoms by their headers. The test guarantees 8 readable bytes for size and
    // type, and a shorter tail is ignored. With children of 12 and 8 bytes in a 20-byte payload,
    // the walk visits 0 and 12, then stops at 20.
    for (std::size_t at = 0; at + 8 <= ext.payload.size();) {
      UInt32 size = LoadU32(ext.payload.data() + at);
      f.waveAtoms.push_back(LoadU32(ext.payload.data() + at + 4));
      // A size below 8 cannot even cover its own header, and 0 would keep the loop on the same
      // spot forever. The type has already been recorded by then, so such an atom is still listed
      // as the last one.
      if (size < 8) break;
      at += size;
    }
  }
  return f;
}

// ---- Text ----

void PrintTreeText(const std::vector<AtomNode>& atoms, int depth) {
  for (const AtomNode& a : atoms) {
    // An empty string padded to depth * 2 columns makes the indent: none at depth 0, four spaces
    // at depth 2. A 16-byte header is the 8-byte one plus a 64-bit size field.
    std::printf("%*s%-4s  offset %" PRIu64 "  size %" PRIu64 "%s\n", depth * 2, "", Code(a.type).c_str(), a.offset,
                a.size, a.headerSize == 16 ? "  (64-bit size)" : "");
    PrintTreeText(a.children, depth + 1);
  }
}

// The media type comes from the track and decides which fields mean something. For other media,
// only the format, the extensions and any avcC summary are shown. The pieces build up one line,
// which the last printf ends.
void PrintDescriptionText(const SampleDescriptionInfo& d, OSType mediaType) {
  std::printf("    description '%s'", Code(d.format).c_str());
  if (mediaType == FOUR_CHAR_CODE("vide")) {
    std::printf(" %ux%u depth %u \"%s\"", d.width, d.height, d.depth, d.compressorName.c_str());
  } else if (mediaType == FOUR_CHAR_CODE("soun")) {
    std::printf(" version %u, %u channels, %u bits, %.0f Hz", d.soundVersion, d.channels, d.sampleSize, d.sampleRate);
    SoundFields f = SoundDetails(d);
    std::printf(", compression ID %d", f.compressionId);
    for (const auto& [name, value] : f.values) std::printf(", %s %u", name, value);
    if (!f.waveAtoms.empty()) {
      std::printf(", wave:");
      for (OSType type : f.waveAtoms) std::printf(" %s", Code(type).c_str());
    }
  }
  for (const ExtensionAtom& e : d.extensions) std::printf(" [%s %zu]", Code(e.type).c_str(), e.payload.size());
  if (d.hasAvcConfig) {
    std::printf(" avcC profile %u level %u, %u-byte lengths, %zu SPS, %zu PPS", d.avc.profile, d.avc.level,
                d.avc.nalLengthSize, d.avc.sps.size(), d.avc.pps.size());
  }
  std::printf("\n");
}

void PrintMovieText(const MovieInfo& movie, const Options& options) {
  std::printf("movie: brand '%s', time scale %u, duration %" PRIu64 ", next track %u, %zu tracks\n",
              Code(movie.majorBrand).c_str(), movie.timeScale, movie.duration, movie.nextTrackId, movie.tracks.size());
  for (const TrackInfo& t : movie.tracks) {
    // Volume is 8.8 fixed point, unlike the 16.16 width and height, so it is divided by 256: a
    // stored 128 prints as 0.50.
    std::printf("  track %u: '%s' %.0fx%.0f volume %.2f, duration %" PRIu64
                ", media time scale %u, media duration %" PRIu64 ", %zu samples, %zu sync, %u chunks (%s)%s%s\n",
                t.trackId, Code(t.mediaType).c_str(), FixedValue(t.width), FixedValue(t.height), t.volume / 256.0,
                t.duration, t.mediaTimeScale, t.mediaDuration, static_cast<std::size_t>(t.table.count()), SyncCount(t),
                t.chunkCount, t.wideChunkOffsets ? "co64" : "stco", t.hasCompositionOffsets ? ", display offsets" : "",
                t.selfContained ? "" : ", data in other files");
    for (const EditInfo& e : t.edits) {
      // The media time is printed signed because QuickTime uses -1 there for an empty edit, one
      // that shows nothing for its duration.
      std::printf("    edit %" PRIu64 " @ %" PRId64 " rate %.3f\n", e.trackDuration, e.mediaTime, FixedValue(e.rate));
    }
    for (const SampleDescriptionInfo& d : t.descriptions) PrintDescriptionText(d, t.mediaType);
    if (!options.samples) continue;
    for (std::size_t i = 0; i < t.samples.size(); ++i) {
      const SampleInfo& s = t.samples[i];
      // Samples are numbered from 1. The composition time is the decode time plus an offset that
      // may be negative, so the sum is made in signed 64 bits: 1000 with an offset of -200 gives
      // 800.
      std::printf("    sample %zu: offset %" PRIu64 " size %u dts %" PRIu64 " cts %" PRId64 " duration %u%s desc %u\n",
                  i + 1, s.offset, s.size, s.decodeTime, static_cast<SInt64>(s.decodeTime) + s.compositionOffset,
                  s.duration, s.sync ? " sync" : "", s.descriptionIndex);
    }
  }
}

// ---- JSON ----

void Indent(int depth) { std::printf("%*s", depth * 2, ""); }

// Writes no newline after the closing bracket, so the caller can go on with a comma or a brace. An
// empty list comes out as [] on the same line.
void PrintTreeJson(const std::vector<AtomNode>& atoms, int depth) {
  std::printf("[");
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const AtomNode& a = atoms[i];
    // The comma goes before every element but the first, which leaves none trailing, as JSON
    // requires. The other lists here do the same.
    std::printf("%s\n", i ? "," : "");
    Indent(depth + 1);
    std::printf("{\"type\": \"%s\", \"offset\": %" PRIu64 ", \"size\": %" PRIu64 ", \"header\": %u",
                Code(a.type).c_str(), a.offset, a.size, a.headerSize);
    // The key depends on the atom being a container, not on its having children: an empty
    // container gets an empty list, a leaf gets no key.
    if (a.container) {
      std::printf(", \"children\": ");
      PrintTreeJson(a.children, depth + 1);
    }
    std::printf("}");
  }
  if (!atoms.empty()) {
    std::printf("\n");
    Indent(depth);
  }
  std::printf("]");
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Bytes are taken as unsigned so that those from 0x80 up compare and format as 128 to 255
  // instead of as negative numbers.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void PrintTrackJson(const TrackInfo& t, const Options& options) {
  std::printf(
      "{\"id\": %u, \"mediaType\": \"%s\", \"width\": %g, \"height\": %g, \"volume\": %g, \"duration\": %" PRIu64
      ", \"mediaTimeScale\": %u, \"mediaDuration\": %" PRIu64
      ", \"language\": %u, \"selfContained\": %s"
      ", \"chunkOffsets\": \"%s\", \"chunks\": %u, \"compositionOffsets\": %s, \"syncTable\": %s"
      ", \"dependencyTable\": %s, \"sampleCount\": %zu, \"syncCount\": %zu",
      t.trackId, Code(t.mediaType).c_str(), FixedValue(t.width), FixedValue(t.height), t.volume / 256.0, t.duration,
      t.mediaTimeScale, t.mediaDuration, t.language, t.selfContained ? "true" : "false",
      t.wideChunkOffsets ? "co64" : "stco", t.chunkCount, t.hasCompositionOffsets ? "true" : "false",
      t.hasSyncTable ? "true" : "false", t.dependencies.empty() ? "false" : "true",
      static_cast<std::size_t>(t.table.count()), SyncCount(t));
  std::printf(",\n      \"edits\": [");
  for (std::size_t i = 0; i < t.edits.size(); ++i) {
    const EditInfo& e = t.edits[i];
    std::printf("%s{\"duration\": %" PRIu64 ", \"mediaTime\": %" PRId64 ", \"rate\": %g}", i ? ", " : "",
                e.trackDuration, e.mediaTime, FixedValue(e.rate));
  }
  std::printf("],\n      \"descriptions\": [");
  for (std::size_t i = 0; i < t.descriptions.size(); ++i) {
    const SampleDescriptionInfo& d = t.descriptions[i];
    std::printf("%s{\"format\": \"%s\", \"dataRefIndex\": %u", i ? ", " : "", Code(d.format).c_str(), d.dataRefIndex);
    // These keys depend on the media type, so a consumer must not expect them in every
    // description.
    if (t.mediaType == FOUR_CHAR_CODE("vide")) {
      std::printf(", \"width\": %u, \"height\": %u, \"depth\": %u, \"compressorName\": %s", d.width, d.height, d.depth,
                  JsonString(d.compressorName).c_str());
    } else if (t.mediaType == FOUR_CHAR_CODE("soun")) {
      std::printf(", \"version\": %u, \"channels\": %u, \"sampleSize\": %u, \"sampleRate\": %g", d.soundVersion,
                  d.channels, d.sampleSize, d.sampleRate);
      SoundFields f = SoundDetails(d);
      std::printf(", \"compressionId\": %d", f.compressionId);
      for (const auto& [name, value] : f.values) std::printf(", \"%s\": %u", name, value);
      // Written for every sound description, even when no wave atoms were found, whereas the text
      // output leaves an empty list out.
      std::printf(", \"wave\": [");
      for (std::size_t k = 0; k < f.waveAtoms.size(); ++k) {
        std::printf("%s\"%s\"", k ? ", " : "", Code(f.waveAtoms[k]).c_str());
      }
      std::printf("]");
    }
    std::printf(", \"extensions\": [");
    for (std::size_t k = 0; k < d.extensions.size(); ++k) {
      std::printf("%s{\"type\": \"%s\", \"size\": %zu}", k ? ", " : "", Code(d.extensions[k].type).c_str(),
                  d.extensions[k].payload.size());
    }
    std::printf("]");
    if (d.hasAvcConfig) {
      std::printf(", \"avc\": {\"profile\": %u, \"level\": %u, \"nalLengthSize\": %u, \"sps\": %zu, \"pps\": %zu}",
                  d.avc.profile, d.avc.level, d.avc.nalLengthSize, d.avc.sps.size(), d.avc.pps.size());
    }
    std::printf("}");
  }
  std::printf("]");
  // Without --samples the key is absent, which a consumer can tell apart from a track with an
  // empty list.
  if (options.samples) {
    std::printf(",\n      \"samples\": [");
    for (std::size_t i = 0; i < t.samples.size(); ++i) {
      const SampleInfo& s = t.samples[i];
      std::printf("%s\n        {\"offset\": %" PRIu64 ", \"size\": %u, \"dts\": %" PRIu64 ", \"cts\": %" PRId64
                  ", \"duration\": %u, \"sync\": %s, \"description\": %u}",
                  i ? "," : "", s.offset, s.size, s.decodeTime, static_cast<SInt64>(s.decodeTime) + s.compositionOffset,
                  s.duration, s.sync ? "true" : "false", s.descriptionIndex);
    }
    std::printf("]");
  }
  std::printf("}");
}

// Also runs when the reader refused the file; the status field is then what tells a partial result
// from a full one. The path is escaped because a file name may contain quotes or backslashes.
void PrintJson(const MovieInfo& movie, OSErr status, const Options& options) {
  std::printf("{\n  \"file\": %s,\n  \"status\": \"%s\",\n  \"atoms\": ", JsonString(options.path).c_str(),
              GetStatusName(status));
  // Depth 1 matches the indent of the "atoms" key, so the closing bracket lines up with it.
  PrintTreeJson(movie.atoms, 1);
  std::printf(",\n  \"movie\": {\"brand\": \"%s\", \"timeScale\": %u, \"duration\": %" PRIu64 ", \"nextTrackId\": %u,",
              Code(movie.majorBrand).c_str(), movie.timeScale, movie.duration, movie.nextTrackId);
  std::printf("\n    \"tracks\": [");
  for (std::size_t i = 0; i < movie.tracks.size(); ++i) {
    std::printf("%s\n      ", i ? "," : "");
    PrintTrackJson(movie.tracks[i], options);
  }
  std::printf("]}\n}\n");
}

// Returns the exit status for wrong arguments so that main can return the call directly; --help
// ignores it and returns 0. Writing to stderr keeps the text out of redirected output.
int Usage() {
  std::fprintf(stderr,
               "usage: movdump FILE [--json] [--samples]\n"
               "  prints the atom tree and the tracks of a QuickTime or MP4 movie file\n"
               "  --json     one JSON object instead of text\n"
               "  --samples  every sample too: offset, size, decode and composition time\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      options.json = true;
    } else if (std::strcmp(argv[i], "--samples") == 0) {
      options.samples = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage();
      return 0;
    } else if (!options.path && argv[i][0] != '-') {
      // Only the first plain argument is taken. A second one, or an unknown option, falls through
      // to the usage error; a file whose name starts with '-' can be given as ./-name.
      options.path = argv[i];
    } else {
      return Usage();
    }
  }
  if (!options.path) return Usage();

  std::unique_ptr<FileByteStream> stream;
  if (OSErr err = FileByteStream::OpenForReading(options.path, &stream); err != noErr) {
    std::fprintf(stderr, "movdump: cannot open %s (%s)\n", options.path, GetStatusName(err));
    return 2;
  }
  MovieInfo movie;
  // Records per sample only when they are printed: memory then follows the file's tables.
  OSErr status = ReadMovie(*stream, &movie, options.samples);
  // The output comes before the status is acted on, so whatever was read before a refusal is still
  // shown. JSON carries the status inside the object; text adds it as a last line, only on
  // failure.
  if (options.json) {
    PrintJson(movie, status, options);
  } else {
    PrintTreeText(movie.atoms, 0);
    PrintMovieText(movie, options);
    if (status != noErr) std::printf("reader: %s (%d)\n", GetStatusName(status), status);
  }
  return status == noErr ? 0 : 1;
}
