/*
 * Turns frame plans into synthetic H.264 recordings, predicts the times a finished recording must
 * show, and parses JSON text into a value tree. A plan is first laid out as samples in decode
 * order; the recording takes those samples and the prediction is computed from the same layout, so
 * a change there moves both. The order of calls is fixed: create the storage, add the track, which
 * opens the media's edit session, add samples, then finish, which ends the session and disposes of
 * the movie. The JSON part shares no state with the rest.
 */
#include "MovieTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ByteStream.h"
#include "FileByteStream.h"
#include "platform/Files.h"
#include "platform/MacMemory.h"

namespace quorvel::movie::testing {

bool FileExists(const std::string& path) {
  struct stat st;
#if defined(_WIN32)
  return stat(path.c_str(), &st) == 0;  // no links to leave unfollowed
#else
  // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
  // existing.
  return lstat(path.c_str(), &st) == 0;
#endif
}

std::vector<UInt8> MakeAvcConfig(UInt8 profile, UInt8 level) {
  const UInt8 sps[] = {0x67, profile, 0x00, level, 0xAC, 0xD9, 0x40, 0x50};
  const UInt8 pps[] = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
  // The low two bits of 0xFF announce four-byte NAL lengths, which the prefix written by
  // SampleBytes must match; the low five bits of 0xE1 announce one SPS. Each parameter set is
  // preceded by a 16-bit size, here a zero byte and the array's size.
  std::vector<UInt8> avc = {1, profile, 0x00, level, 0xFF, 0xE1, 0, sizeof sps};
  avc.insert(avc.end(), sps, sps + sizeof sps);
  avc.insert(avc.end(), {1, 0, sizeof pps});
  avc.insert(avc.end(), pps, pps + sizeof pps);
  return avc;
}

DescriptionPtr MakeImageDescription(SInt16 width, SInt16 height, UInt8 profile) {
  std::vector<UInt8> avc = MakeAvcConfig(profile, 31);
  std::vector<UInt8> ext(8);
  // An extension's size counts its own 8-byte header: 25 bytes of payload give 33.
  StoreU32(ext.data(), static_cast<UInt32>(8 + avc.size()));
  StoreU32(ext.data() + 4, FOUR_CHAR_CODE("avcC"));
  ext.insert(ext.end(), avc.begin(), avc.end());
  const UInt8 colr[18] = {0, 0, 0, 18, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'c', 0, 6, 0, 1, 0, 6};
  ext.insert(ext.end(), colr, colr + sizeof colr);

  // The handle starts zeroed, so fields not set below stay 0. The returned pointer takes ownership
  // of it.
  Handle h = NewHandleClear(static_cast<Size>(sizeof(ImageDescription) + ext.size()));
  auto* d = reinterpret_cast<ImageDescription*>(*h);
  d->idSize = static_cast<SInt32>(sizeof(ImageDescription) + ext.size());
  d->cType = kH264CodecType;
  d->dataRefIndex = 0;
  d->temporalQuality = codecNormalQuality;
  d->spatialQuality = codecNormalQuality;
  d->width = width;
  d->height = height;
  d->hRes = 72 << 16;
  d->vRes = 72 << 16;
  d->frameCount = 1;
  const char name[] = "H.264";
  // A Pascal string: the length byte 5, then the characters without the terminating zero.
  d->name[0] = sizeof name - 1;
  std::memcpy(d->name + 1, name, sizeof name - 1);
  d->depth = 24;
  d->clutID = -1;
  std::memcpy(*h + sizeof(ImageDescription), ext.data(), ext.size());
  return DescriptionPtr(reinterpret_cast<ImageDescriptionHandle>(h));
}

// Durations must match the display times in number, and a decode order, if given, must name a
// frame for each slot.
std::vector<PlannedSample> PlanSamples(const FramePlan& plan) {
  const std::size_t n = plan.displayTimes.size();
  std::vector<int> order = plan.decodeOrder;
  if (order.empty()) {
    for (std::size_t i = 0; i < n; ++i) order.push_back(static_cast<int>(i));
  }
  std::vector<int> sync = plan.syncFrames.empty() ? std::vector<int>{0} : plan.syncFrames;
  // Decode slot j runs at displayTimes[j] - delay; the delay is the largest amount by which
  // a frame is decoded after the slot that its display time would give it.
  SInt64 delay = 0;
  // For BFrames, slot 2 (time 80) decodes frame 1 (time 40), so the delay is 40. The offsets of
  // the first four slots are then 40, 120, 0 and 0.
  for (std::size_t j = 0; j < n; ++j) delay = std::max(delay, plan.displayTimes[j] - plan.displayTimes[order[j]]);
  std::vector<PlannedSample> samples;
  int latestDecoded = -1;
  for (std::size_t j = 0; j < n; ++j) {
    int frame = order[j];
    PlannedSample s;
    // The remainder applies to 37 * j, so sizes run from 200 to 699 and always leave room for the
    // NAL header that SampleBytes writes.
    s.size = static_cast<UInt32>(200 + 37 * j % 500);
    // The duration belongs to the decode slot, not to the frame decoded in it; with a variable
    // rate and B-frames the two differ.
    s.decodeDuration = plan.displayDurations[j];
    s.displayOffset = static_cast<UInt32>(plan.displayTimes[frame] + delay - plan.displayTimes[j]);
    s.sync = std::find(sync.begin(), sync.end(), frame) != sync.end();
    // A frame decoded after a frame it is shown before is a B-frame: nothing refers to it.
    s.droppable = frame < latestDecoded;
    latestDecoded = std::max(latestDecoded, frame);
    samples.push_back(s);
  }
  return samples;
}

void PrintTo(const FramePlan& plan, std::ostream* os) { *os << plan.name; }

// The plan must have at least one frame, as the first sample and the minimum are read
// unconditionally.
ExpectedTimes Expect(const FramePlan& plan) {
  std::vector<PlannedSample> samples = PlanSamples(plan);
  ExpectedTimes e;
  const std::size_t n = samples.size();
  SInt64 decodeTime = 0;
  std::size_t lastShown = 0;
  for (std::size_t j = 0; j < n; ++j) {
    int frame = plan.decodeOrder.empty() ? static_cast<int>(j) : plan.decodeOrder[j];
    e.displayTimes.push_back(plan.displayTimes[frame]);
    e.decodeTimes.push_back(decodeTime);
    e.durations.push_back(samples[j].decodeDuration);
    decodeTime += samples[j].decodeDuration;
    if (e.displayTimes[j] >= e.displayTimes[lastShown]) lastShown = j;
  }
  e.delay = static_cast<SInt64>(samples[0].displayOffset) - (e.displayTimes[0] - e.decodeTimes[0]);
  SInt64 first = *std::min_element(e.displayTimes.begin(), e.displayTimes.end());
  // The last frame shown counts with the duration of its decode slot. In VariableRateBFrames,
  // frame 9 is shown at 583 but decoded in slot 7, which lasts 250, so the display ends at 833.
  e.displayDuration = e.displayTimes[lastShown] + samples[lastShown].decodeDuration - first;
  // The last sample lasts until the decode time line has the display time line's length.
  SInt64 gap = e.displayDuration - decodeTime;
  // In that plan the decode durations add up to 617, so the gap is 216 and the final sample grows
  // from 34 to 250. With no positive gap the durations stay as planned.
  if (gap > 0) e.durations.back() += static_cast<UInt32>(gap);
  return e;
}

// OpenAndCopyTest takes the constant-rate plan by index 0, so it must stay first.
std::vector<FramePlan> StandardPlans() {
  std::vector<FramePlan> plans;
  FramePlan cfr{"ConstantRate", {}, {}, {}, {0, 6}};
  for (int i = 0; i < 10; ++i) {
    cfr.displayTimes.push_back(i * 40);
    cfr.displayDurations.push_back(40);
  }
  plans.push_back(cfr);

  FramePlan bframes{"BFrames", cfr.displayTimes, cfr.displayDurations, {0, 3, 1, 2, 6, 4, 5, 9, 7, 8}, {0, 6}};
  plans.push_back(bframes);

  // Frame times of a screen recorder: irregular, with a long still picture.
  const UInt32 durations[] = {33, 34, 33, 100, 17, 50, 33, 250, 33, 34};
  FramePlan vfr{"VariableRate", {}, {}, {}, {0}};
  SInt64 t = 0;
  for (UInt32 d : durations) {
    vfr.displayTimes.push_back(t);
    vfr.displayDurations.push_back(d);
    t += d;
  }
  plans.push_back(vfr);

  FramePlan both{"VariableRateBFrames", vfr.displayTimes, vfr.displayDurations, bframes.decodeOrder, {0, 6}};
  plans.push_back(both);
  return plans;
}

std::vector<UInt8> SampleBytes(std::size_t index, std::size_t size, bool sync) {
  std::vector<UInt8> bytes(size);
  // The value wraps at 256, and the factor 31 makes neighbouring samples start differently: byte
  // 10 of sample 2 is 72. From six bytes up, the first six are overwritten below.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<UInt8>(index * 31 + i);
  if (size >= 6) {
    // The length leaves out its own four bytes: a sample of 200 bytes stores 196.
    StoreU32(bytes.data(), static_cast<UInt32>(size - 4));
    bytes[4] = sync ? 0x65 : 0x41;  // nal_unit_type 5 (IDR) or 1
    bytes[5] = 0x88;                // first_mb_in_slice 0, slice type I / P
  }
  return bytes;
}

OSErr CreateStorageAt(const std::string& path, DataHandler* dh, Movie* movie, long flags) {
  char full[260];
  // Fails when the absolute path does not fit the buffer; nothing has been created by then.
  if (!_fullpath(full, path.c_str(), sizeof full)) return bdNamErr;
  Str255 name;
  c2pstrcpy(name, full);
  FSSpec spec;
  FSMakeFSSpec(0, 0, name, &spec);
  Handle dataRef = nullptr;
  OSType type = 0;
  QTNewDataReferenceFromFSSpec(&spec, 0, &dataRef, &type);
  OSErr err = CreateMovieStorage(dataRef, type, kMovieCreatorTVOD, 0, flags, dh, movie);
  if (dataRef) DisposeHandle(dataRef);
  return err;
}

// The media's time scale is 1000, so plan times are milliseconds. On success the edit session is
// left open for the samples, and FinishRecording ends it.
OSErr AddVideoTrack(VideoMovie* m, SInt16 width, SInt16 height) {
  m->track = NewMovieTrack(m->movie, FixRatio(width, 1), FixRatio(height, 1), 0);
  if (!m->track) return GetMoviesError();
  m->media = NewTrackMedia(m->track, VideoMediaType, 1000, nullptr, 0);
  if (!m->media) return GetMoviesError();
  return BeginMediaEdits(m->media);
}

OSErr AddPlannedSamples(Media media, const std::vector<PlannedSample>& samples, ImageDescriptionHandle desc) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const PlannedSample& s = samples[i];
    std::vector<UInt8> data = SampleBytes(i, s.size, s.sync);
    // Sync is expressed by the absence of a flag, so a sync sample that is not droppable passes 0.
    MediaSampleFlags flags = (s.sync ? 0u : MediaSampleFlags(mediaSampleNotSync)) | (s.droppable ? MediaSampleFlags(mediaSampleDroppable) : 0u);
    OSErr err = AddMediaSample2(media, data.data(), data.size(), s.decodeDuration, s.displayOffset,
                                reinterpret_cast<SampleDescriptionHandle>(desc), 1, flags, nullptr);
    if (err != noErr) return err;
  }
  return noErr;
}

// Every step runs even after a failure, so that the storage is closed and the movie disposed of;
// the result is the last error, not the first. The caller must not use the movie, media or handler
// afterwards.
OSErr FinishRecording(Movie movie, Media media, DataHandler dh, Fixed frameRate) {
  OSErr last = noErr;
  auto note = [&last](OSErr err) {
    if (err != noErr) last = err;
  };
  note(EndMediaEdits(media));
  note(ExtendMediaDecodeDurationToDisplayEndTime(media, nullptr));
  // Must precede the insertion, which reads the media's display duration in whatever time scale
  // the media has by then.
  if (frameRate != 0) note(SetMediaFrameRateTimeScale(media, frameRate, nullptr));
  Track track = GetMediaTrack(media);
  note(InsertMediaIntoTrack(track, GetTrackDuration(track), 0, static_cast<TimeValue>(GetMediaDisplayDuration(media)),
                            fixed1));
  note(AddMovieToStorage(movie, dh));
  note(CloseMovieStorage(dh));
  DisposeMovie(movie);
  return last;
}

OSErr ReadMovieFile(const std::string& path, MovieInfo* info) {
  std::unique_ptr<FileByteStream> stream;
  if (OSErr err = FileByteStream::OpenForReading(path, &stream); err != noErr) return err;
  return ReadMovie(*stream, info);
}

// A missing key, or a value that is not an object, yields a shared null value, so lookups can be
// chained without checks and end in Int() returning 0.
const Json& Json::operator[](const std::string& key) const {
  static const Json kMissing;
  auto it = object.find(key);
  return it == object.end() ? kMissing : it->second;
}

long long Json::Int() const {
  if (kind == kNumber) return static_cast<long long>(number);
  // Conversion stops at the first character that is not a digit: "30000/1001" gives 30000.
  if (kind == kString) return std::strtoll(string.c_str(), nullptr, 10);
  return 0;
}

namespace {

// A recursive descent parser with one cursor, at, that the methods advance past what they consume.
// It only refers to the text, which must outlive it.
struct JsonParser {
  const std::string& text;
  std::size_t at = 0;

  void Space() {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  }
  bool Literal(const char* word) {
    std::size_t n = std::strlen(word);
    // On a mismatch the cursor stays put, so Value can try the next alternative at the same place.
    if (text.compare(at, n, word) != 0) return false;
    at += n;
    return true;
  }
  bool String(std::string* out) {
    if (at >= text.size() || text[at] != '"') return false;
    ++at;
    while (at < text.size() && text[at] != '"') {
      char c = text[at++];
      if (c == '\\' && at < text.size()) {
        char e = text[at++];
        switch (e) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          // The four hex digits are skipped, not decoded. The jump may pass the end of the text;
          // the loop then stops and the check after it reports failure.
          case 'u': c = '?'; at += 4; break;
          default: c = e; break;
        }
      }
      out->push_back(c);
    }
    if (at >= text.size()) return false;
    ++at;
    return true;
  }
  bool Value(Json* v, int depth) {
    // Bounds the recursion: the outermost value has depth 0, and nesting beyond 64 fails the
    // parse.
    if (depth > 64) return false;
    Space();
    if (at >= text.size()) return false;
    char c = text[at];
    if (c == '{') {
      v->kind = Json::kObject;
      ++at;
      Space();
      // The empty object needs its own exit because the loop demands a key on each pass; for the
      // same reason a comma before the closing brace is an error.
      if (at < text.size() && text[at] == '}') return ++at, true;
      for (;;) {
        Space();
        std::string key;
        if (!String(&key)) return false;
        Space();
        if (at >= text.size() || text[at++] != ':') return false;
        if (!Value(&v->object[key], depth + 1)) return false;
        Space();
        if (at < text.size() && text[at] == ',') {
          ++at;
          continue;
        }
        return at < text.size() && text[at++] == '}';
      }
    }
    if (c == '[') {
      v->kind = Json::kArray;
      ++at;
      Space();
      if (at < text.size() && text[at] == ']') return ++at, true;
      for (;;) {
        v->array.emplace_back();
        if (!Value(&v->array.back(), depth + 1)) return false;
        Space();
        if (at < text.size() && text[at] == ',') {
          ++at;
          continue;
        }
        return at < text.size() && text[at++] == ']';
      }
    }
    if (c == '"') {
      v->kind = Json::kString;
      return String(&v->string);
    }
    if (Literal("true")) return v->kind = Json::kBool, v->boolean = true, true;
    if (Literal("false")) return v->kind = Json::kBool, true;
    // The kind is left alone, as a fresh value is already null.
    if (Literal("null")) return true;
    char* end = nullptr;
    v->number = std::strtod(text.c_str() + at, &end);
    // Nothing converted means that no kind of value starts here, which also rejects "[1,]".
    if (end == text.c_str() + at) return false;
    v->kind = Json::kNumber;
    at = static_cast<std::size_t>(end - text.c_str());
    return true;
  }
};

}  // namespace

// Value skips only leading space, so trailing space is consumed here and any other remaining text
// fails the parse. After a failure the value may be partly filled.
bool ParseJson(const std::string& text, Json* value) {
  JsonParser parser{text};
  if (!parser.Value(value, 0)) return false;
  parser.Space();
  return parser.at == text.size();
}

}  // namespace quorvel::movie::testing
