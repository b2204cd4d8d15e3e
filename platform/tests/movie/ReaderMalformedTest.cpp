// The reader against hand-made malformed files: each row damages one field of a valid
// recording (or builds a small tree by hand) and names the result the reader must give.
// Crashes, reads out of bounds and huge allocations show up under the sanitizers.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "MovieModel.h"
#include "MovieTestSupport.h"
#include "TestStreams.h"
#include "platform/AtomBuilder.h"

namespace {

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

using Bytes = std::vector<UInt8>;

// A valid recording: ten B-frame samples, the second half with another description, so
// that 'stsc' has two entries and 'stss', 'ctts', 'sdtp' and 'elst' are all present.
const Bytes& Baseline() {
  static const Bytes bytes = [] {
    MemoryByteStream file;
    VideoMovie m;
    CreateMovieStorageOnStream(std::make_unique<FaultyByteStream>(file, FaultyByteStream::Fault{}), nullptr, &m.dh,
                               &m.movie);
    AddVideoTrack(&m, 64, 48);
    DescriptionPtr first = MakeImageDescription(64, 48);
    DescriptionPtr second = MakeImageDescription(64, 48, 77);
    std::vector<PlannedSample> samples = PlanSamples(StandardPlans()[1]);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      Bytes data = SampleBytes(i, samples[i].size, samples[i].sync);
      MediaSampleFlags flags = (samples[i].sync ? 0u : MediaSampleFlags(mediaSampleNotSync)) |
                               (samples[i].droppable ? MediaSampleFlags(mediaSampleDroppable) : 0u);
      AddMediaSample2(m.media, data.data(), data.size(), samples[i].decodeDuration, samples[i].displayOffset,
                      reinterpret_cast<SampleDescriptionHandle>(i < 5 ? first.get() : second.get()), 1, flags, nullptr);
    }
    FinishRecording(m.movie, m.media, m.dh);
    return file.bytes();
  }();
  return bytes;
}

// The atom at a slash-separated path, e.g. "moov/trak/mdia/minf/stbl/stsc".
const AtomNode* Find(const std::vector<AtomNode>& atoms, const std::string& path) {
  std::stringstream parts(path);
  std::string part;
  const std::vector<AtomNode>* level = &atoms;
  const AtomNode* found = nullptr;
  while (std::getline(parts, part, '/')) {
    found = nullptr;
    for (const AtomNode& a : *level) {
      if (FourCCText(a.type) == part) {
        found = &a;
        break;
      }
    }
    if (!found) return nullptr;
    level = &found->children;
  }
  return found;
}

// Position of a field: `at` bytes into the payload of the atom at path (negative reaches
// into the header: -8 is the size field, -4 the type).
std::size_t FieldAt(const Bytes& bytes, const std::string& path, long at) {
  MemoryByteStream stream(bytes);
  std::vector<AtomNode> atoms;
  ReadAtomTree(stream, 0, bytes.size(), &atoms);
  const AtomNode* atom = Find(atoms, path);
  EXPECT_NE(atom, nullptr) << path;
  return atom ? static_cast<std::size_t>(static_cast<long>(atom->payloadOffset()) + at) : 0;
}

std::function<void(Bytes&)> Set32(std::string path, long at, UInt32 value) {
  return [=](Bytes& b) { StoreU32(b.data() + FieldAt(b, path, at), value); };
}

std::function<void(Bytes&)> Add32(std::string path, long at, UInt32 delta) {
  return [=](Bytes& b) {
    UInt8* p = b.data() + FieldAt(b, path, at);
    StoreU32(p, LoadU32(p) + delta);
  };
}

std::function<void(Bytes&)> Set8(std::string path, long at, UInt8 value) {
  return [=](Bytes& b) { b[FieldAt(b, path, at)] = value; };
}

std::function<void(Bytes&)> Rename(std::string path) { return Set32(path, -4, FOUR_CHAR_CODE("free")); }

const std::string kStbl = "moov/trak/mdia/minf/stbl";
// First description entry at 8 in 'stsd'; its extensions at 8 + 86, the 'avcC' payload 8 later.
constexpr long kAvcC = 8 + 86 + 8;

// A chain of `depth` user data atoms, one inside the other, at the top of a file.
Bytes Nested(int depth) {
  quorvel::core::AtomBuilder b;
  for (int i = 0; i < depth; ++i) b.Begin(FOUR_CHAR_CODE("udta"));
  for (int i = 0; i < depth; ++i) b.End();
  return b.bytes();
}

struct MalformedCase {
  const char* name;
  std::function<void(Bytes&)> damage;
  OSErr expected;
};

class ReaderMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ReaderMalformedTest, GivesTheExpectedResult) {
  Bytes bytes = Baseline();
  ASSERT_FALSE(bytes.empty());
  GetParam().damage(bytes);
  MemoryByteStream stream(bytes);
  MovieInfo info;
  EXPECT_EQ(ReadMovie(stream, &info), GetParam().expected) << GetStatusName(ReadMovie(stream, &info));
}

const MalformedCase kCases[] = {
    {"Valid", [](Bytes&) {}, noErr},
    // Structure.
    {"EmptyFile", [](Bytes& b) { b.clear(); }, noMovieFound},
    {"NoMovieAtom", Rename("moov"), noMovieFound},
    {"AtomSmallerThanItsHeader", Set32("wide", -8, 4), badPublicMovieAtom},
    {"AtomPastEndOfFile", Add32("moov", -8, 100), badPublicMovieAtom},
    {"ChildPastItsParent", Add32(kStbl + "/stsd", -8, 1000), badPublicMovieAtom},
    {"SizeZeroInsideAParent", Set32("moov/mvhd", -8, 0), badPublicMovieAtom},
    {"LargeSizeSmallerThanItsHeader", Set32("moov/mvhd", -8, 1), badPublicMovieAtom},
    {"TruncatedMovieAtom", [](Bytes& b) { b.resize(b.size() - 40); }, badPublicMovieAtom},
    {"SizeZeroAtTopLevelRunsToTheEnd", Set32("moov", -8, 0), noErr},
    {"NestedTooDeep", [](Bytes& b) { b = Nested(10); }, badPublicMovieAtom},
    {"NestedToTheLimit", [](Bytes& b) { b = Nested(9); }, noMovieFound},
    {"MovieTimeScaleZero", Set32("moov/mvhd", 12, 0), badPublicMovieAtom},
    {"MediaTimeScaleZero", Set32("moov/trak/mdia/mdhd", 12, 0), badPublicMovieAtom},
    {"UnknownHeaderVersion", Set8("moov/mvhd", 0, 2), badPublicMovieAtom},
    {"NoTrackHeader", Rename("moov/trak/tkhd"), badPublicMovieAtom},
    {"NoMediaHeader", Rename("moov/trak/mdia/mdhd"), badPublicMovieAtom},
    {"NoHandler", Rename("moov/trak/mdia/hdlr"), badPublicMovieAtom},
    {"NoSampleTable", Rename(kStbl), badPublicMovieAtom},
    {"NoSampleDescriptions", Rename(kStbl + "/stsd"), badPublicMovieAtom},
    {"NoSampleSizes", Rename(kStbl + "/stsz"), badPublicMovieAtom},
    {"NoChunkOffsets", Rename(kStbl + "/stco"), badPublicMovieAtom},
    {"NoTimeToSample", Rename(kStbl + "/stts"), badPublicMovieAtom},
    // Counts that do not fit their payload, including those that wrap in 32 bits.
    {"SizeCountPastPayload", Set32(kStbl + "/stsz", 8, 0x40000000), invalidSampleTable},
    {"ConstantSizeTimesCountPastFile", Set32(kStbl + "/stsz", 4, 1000000), invalidSampleTable},
    {"ChunkCountWrapsTimesFour", Set32(kStbl + "/stco", 4, 0x40000001), invalidSampleTable},
    {"SampleToChunkCountWrapsTimesTwelve", Set32(kStbl + "/stsc", 4, 0x15555556), invalidSampleTable},
    {"TimeToSampleCountPastPayload", Set32(kStbl + "/stts", 4, 0x20000000), invalidSampleTable},
    {"DescriptionCountPastPayload", Set32(kStbl + "/stsd", 4, 0x10000000), badPublicMovieAtom},
    {"EditCountWrapsTimesTwelve", Set32("moov/trak/edts/elst", 4, 0x15555556), badEditList},
    // Sample-to-chunk rules.
    {"SampleToChunkNotFromChunkOne", Set32(kStbl + "/stsc", 8, 2), invalidSampleTable},
    {"SampleToChunkNotRising", Set32(kStbl + "/stsc", 20, 1), invalidSampleTable},
    {"SampleToChunkPastChunkCount", Set32(kStbl + "/stsc", 20, 3), invalidSampleTable},
    {"NoSamplesPerChunk", Set32(kStbl + "/stsc", 12, 0), invalidSampleTable},
    {"DescriptionIndexZero", Set32(kStbl + "/stsc", 16, 0), invalidSampleTable},
    {"DescriptionIndexPastEntries", Set32(kStbl + "/stsc", 28, 3), invalidSampleTable},
    // Tables that do not cover every sample, and sample places.
    {"TimeToSampleTooShort", Set32(kStbl + "/stts", 8, 1), invalidSampleTable},
    {"CompositionOffsetsTooShort", Set32(kStbl + "/ctts", 8, 0), invalidSampleTable},
    {"SyncSamplesNotRising", Set32(kStbl + "/stss", 12, 1), invalidSampleTable},
    {"SyncSamplePastCount", Set32(kStbl + "/stss", 12, 11), invalidSampleTable},
    {"SamplePastEndOfFile", Add32(kStbl + "/stco", 8, 0x100000), invalidSampleTable},
    // Edits.
    {"EditRateZero", Set32("moov/trak/edts/elst", 16, 0), badEditList},
    {"EditMediaTimePastTheMedia", Set32("moov/trak/edts/elst", 12, 100000), badEditList},
    {"EditMediaTimeBelowEmpty", Set32("moov/trak/edts/elst", 12, 0xFFFFFFFE), badEditList},
    // Sample descriptions and their codec configuration.
    {"DescriptionEntryBelowItsHeader", Set32(kStbl + "/stsd", 8, 8), badPublicMovieAtom},
    {"DescriptionEntryPastTheAtom", Set32(kStbl + "/stsd", 8, 5000), badPublicMovieAtom},
    {"VideoDescriptionTooShort", Set32(kStbl + "/stsd", 8, 80), badImageDescription},
    {"ExtensionPastItsEntry", Set32(kStbl + "/stsd", 8 + 86, 1000), badImageDescription},
    {"ExtensionBelowItsHeader", Set32(kStbl + "/stsd", 8 + 86, 4), badImageDescription},
    {"AvcConfigVersionZero", Set8(kStbl + "/stsd", kAvcC, 0), badImageDescription},
    {"AvcConfigThreeByteLengths", Set8(kStbl + "/stsd", kAvcC + 4, 0xFE), badImageDescription},
    {"AvcConfigParameterSetPastEnd", Set8(kStbl + "/stsd", kAvcC + 7, 200), badImageDescription},
    {"AvcConfigTooManyParameterSets", Set8(kStbl + "/stsd", kAvcC + 5, 0xFF), badImageDescription},
    // Forms other writers use are read as well.
    {"IsoHandlerAndUrlReference",
     [](Bytes& b) {
       Set32("moov/trak/mdia/hdlr", 4, 0)(b);
       Set32("moov/trak/mdia/minf/dinf/dref", 8 + 4, FOUR_CHAR_CODE("url "))(b);
     },
     noErr},
    {"ExternalDataReference", Set32("moov/trak/mdia/minf/dinf/dref", 8 + 8, 0), noErr},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReaderMalformedTest, ::testing::ValuesIn(kCases),
                         [](const auto& tpi) { return std::string(tpi.param.name); });

// Guards that an accepted file still states: the ISO forms keep the media type and the
// external reference turns off the sample-place check.
TEST(ReaderFormsTest, IsoHandlerKeepsTheMediaType) {
  Bytes bytes = Baseline();
  Set32("moov/trak/mdia/hdlr", 4, 0)(bytes);
  Set32("moov/trak/mdia/minf/dinf/dref", 8 + 8, 0)(bytes);
  Add32(kStbl + "/stco", 8, 0x100000)(bytes);
  MemoryByteStream stream(bytes);
  MovieInfo info;
  ASSERT_EQ(ReadMovie(stream, &info), noErr);
  EXPECT_EQ(info.tracks.at(0).mediaType, VideoMediaType);
  EXPECT_EQ(info.tracks[0].handlerComponent, 0u);
  EXPECT_FALSE(info.tracks[0].selfContained);
}

}  // namespace
