// Fuzz target of the movie reader: any bytes must give one of the media layer's result codes,
// and a file the reader accepts must keep the promises its result makes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MovieReader.h"

namespace {

using namespace quorvel::movie;

// Parses the input from memory with ReadMovie, then tests the result code, the atom tree and, for
// an accepted movie, its tracks. CheckTree also runs after a failed read, so atoms left in the
// movie must nest properly even then. A violation goes through Broken, whose abort is what makes
// the fuzzer keep the input.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "movie reader broke a promise: %s\n", what);
  std::abort();
}

// The root call passes depth 0, so atoms may sit at depths 0 to kMaxAtomDepth - 1.
void CheckTree(const std::vector<AtomNode>& atoms, UInt64 begin, UInt64 end, int depth) {
  if (!atoms.empty() && depth >= kMaxAtomDepth) Broken("atom tree deeper than the limit");
  for (const AtomNode& a : atoms) {
    // Testing offset against end first keeps end - a.offset from wrapping, as a.offset + a.size
    // could. With end 100 and offset 90, size 20 exceeds the remaining 10.
    if (a.offset < begin || a.offset > end || a.size < a.headerSize || a.size > end - a.offset) {
      Broken("atom outside its parent");
    }
    CheckTree(a.children, a.payloadOffset(), a.offset + a.size, depth + 1);
  }
}

void CheckAccepted(const MovieInfo& movie, UInt64 fileSize) {
  if (movie.timeScale == 0) Broken("movie time scale 0 accepted");
  for (const TrackInfo& t : movie.tracks) {
    if (t.mediaTimeScale == 0) Broken("media time scale 0 accepted");
    UInt64 decodeTime = 0;
    for (const SampleInfo& s : t.samples) {
      if (s.descriptionIndex == 0 || s.descriptionIndex > t.descriptions.size()) Broken("description index");
      if (t.selfContained && (s.offset > fileSize || s.size > fileSize - s.offset)) Broken("sample outside file");
      // Durations 40, 40, 40 require decode times 0, 40, 80, and the table's decode duration must
      // be 120.
      if (s.decodeTime != decodeTime) Broken("decode times do not add up");
      decodeTime += s.duration;
    }
    // The compact tables and the records made of them agree.
    if (t.samples.size() != t.table.count()) Broken("sample records and tables disagree");
    UInt64 chunked = 0;
    for (const Chunk& c : t.table.chunks()) {
      chunked += c.sampleCount;
      if (t.selfContained && (c.offset > fileSize || c.bytes > fileSize - c.offset)) Broken("chunk outside file");
    }
    if (chunked != t.table.count()) Broken("chunks do not hold every sample");
    if (decodeTime != t.table.decodeDuration()) Broken("decode duration");
    for (const EditInfo& e : t.edits) {
      // A media time of -1 passes with any rate.
      if (e.mediaTime < -1) Broken("edit media time");
      if (e.mediaTime >= 0 && e.rate <= 0) Broken("edit rate");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryByteStream stream(data, size);
  MovieInfo movie;
  OSErr err = ReadMovie(stream, &movie);
  if (std::strcmp(GetStatusName(err), "unknown") == 0) Broken("result outside the error set");
  CheckTree(movie.atoms, 0, size, 0);
  if (err == noErr) CheckAccepted(movie, size);
  return 0;
}
