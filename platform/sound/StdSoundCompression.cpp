// The standard sound compression component. It keeps one set of sound settings, shows them
// in the standard sound dialog (a window of the dialog helper program), stores them in an
// atom container and hands out the codec settings ('wave' atoms) of the chosen format.
#include "platform/StdSoundCompression.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SoundConverterCookies.h"
#include "StdSoundComponent.h"
#include "platform/MacMemory.h"
#include "ui/SoundSettingsDialog.h"

namespace {

using quorvel::sound::AacWaveAtoms;
using quorvel::sound::AlacWaveAtoms;
using quorvel::sound::EndianWaveAtoms;
using quorvel::sound::ReadWaveAtoms;

// The rates AacRate accepts. A rate outside this list is replaced with kDefaultRate by Normalize,
// but refused by ParseEnvironmentSettings.
constexpr UInt32 kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
constexpr UInt32 kDefaultRate = 44100;
constexpr UInt32 kMaxRate = 192000;

// Atom types of the settings in a container.
constexpr QTAtomType kBitRateAtom = static_cast<QTAtomType>(FOUR_CHAR_CODE("brat"));
constexpr QTAtomType kQualityAtom = static_cast<QTAtomType>(FOUR_CHAR_CODE("qual"));
// Stored as a two-byte 0 or 1, while the bit rate and quality atoms take four bytes; FindValue
// refuses an atom of another size.
constexpr QTAtomType kEndianAtom = static_cast<QTAtomType>(FOUR_CHAR_CODE("enda"));

// Callers change a copy of these settings, run Normalize on it and only then store it in the
// record, so a call that fails halfway leaves the component as it was.
struct SoundSettings {
  OSType format = kMPEG4AudioFormat;
  UInt32 rate = kDefaultRate;
  SInt16 channels = 2;
  SInt16 sampleSize = 16;
  UInt32 bitRate = 0;  // AAC; 0: 128 kbit/s for stereo, 64 kbit/s for mono
  UInt32 quality = 0;
  // Kept through format changes, but it reaches the codec settings only for the formats
  // EndianFormat accepts.
  bool littleEndian = false;
};

// Gate for format codes coming from callers, containers, the environment and the dialog. Each
// format listed here also has a case in Normalize; one added here alone would keep whatever sample
// size was set before.
bool KnownFormat(OSType f) {
  switch (f) {
    case kMPEG4AudioFormat:
    case kAppleLosslessFormat:
    case kIMACompression:
    case kULawCompression:
    case kALawCompression:
    case k16BitBigEndianFormat:
    case k16BitLittleEndianFormat:
    case k8BitOffsetBinaryFormat:
    case kSoundNotCompressed:
    case k24BitFormat:
    case k32BitFormat:
    case kFloat32Format:
    case kFloat64Format:
      return true;
    default:
      return false;
  }
}

bool AacRate(UInt32 rate) {
  for (UInt32 r : kAacRates) {
    if (r == rate) return true;
  }
  return false;
}

// Makes the settings consistent with their format: the sample size a format implies, a rate
// AAC can code, at most two channels.
void Normalize(SoundSettings* s) {
  // A count of 0 or below becomes mono and anything above two becomes stereo, so 6 is stored as 2.
  if (s->channels < 1) s->channels = 1;
  if (s->channels > 2) s->channels = 2;
  switch (s->format) {
    case kMPEG4AudioFormat:
      // There is no search for the nearest rate: 50000 becomes 44100, not 48000.
      if (!AacRate(s->rate)) s->rate = kDefaultRate;
      s->sampleSize = 16;
      break;
    case kAppleLosslessFormat:
      // Only two depths remain: 8 becomes 16, while 20 and 32 become 24.
      s->sampleSize = s->sampleSize > 16 ? 24 : 16;
      break;
    case kIMACompression:
    case kULawCompression:
    case kALawCompression:
      s->sampleSize = 16;
      break;
    case k8BitOffsetBinaryFormat:
      s->sampleSize = 8;
      break;
    case kSoundNotCompressed:
      s->sampleSize = s->sampleSize > 8 ? 16 : 8;
      break;
    case k16BitBigEndianFormat:
    case k16BitLittleEndianFormat:
      // 8 or 16 bits; wider samples have their own formats (in24, in32).
      if (s->sampleSize != 8) s->sampleSize = 16;
      break;
    case k24BitFormat:
      s->sampleSize = 24;
      break;
    case k32BitFormat:
    case kFloat32Format:
      s->sampleSize = 32;
      break;
    case kFloat64Format:
      s->sampleSize = 64;
      break;
    default:
      break;
  }
}

// The default is worked out at each use instead of being stored, so a bit rate of 0 follows later
// channel changes: 128000 in stereo turns into 64000 once the count is 1.
UInt32 EffectiveBitRate(const SoundSettings& s) {
  if (s.bitRate != 0) return s.bitRate;
  return s.channels == 1 ? 64000 : 128000;
}

// Formats whose byte order is told by an atom in the codec settings. The 16-bit formats are absent
// because each byte order has a format code of its own.
bool EndianFormat(OSType f) {
  return f == k24BitFormat || f == k32BitFormat || f == kFloat32Format || f == kFloat64Format;
}

// An empty result means that the format has no codec settings, which SoundSCGetInfo reports as a
// null handle and not as an error.
std::vector<UInt8> CodecSettings(const SoundSettings& s) {
  const auto ch = static_cast<UInt16>(s.channels);
  switch (s.format) {
    case kMPEG4AudioFormat:
      return AacWaveAtoms(s.rate, ch, EffectiveBitRate(s));
    case kAppleLosslessFormat:
      return AlacWaveAtoms(s.rate, ch, static_cast<UInt16>(s.sampleSize));
    default:
      if (EndianFormat(s.format)) return EndianWaveAtoms(s.format, s.littleEndian);
      return {};
  }
}

bool ParseNumber(std::string_view text, UInt32* out) {
  // Nine digits give at most 999999999, which fits in 32 bits, so the loop needs no overflow
  // check. Signs, spaces and decimal points fail the digit test.
  if (text.empty() || text.size() > 9) return false;
  UInt32 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<UInt32>(c - '0');
  }
  *out = v;
  return true;
}

bool ParseFormat(std::string_view text, OSType* out) {
  static const struct {
    const char* name;
    OSType format;
  } kNames[] = {{"aac", kMPEG4AudioFormat},
                {"alac", kAppleLosslessFormat},
                {"ima4", kIMACompression},
                {"ulaw", kULawCompression},
                {"alaw", kALawCompression},
                {"twos", k16BitBigEndianFormat},
                {"sowt", k16BitLittleEndianFormat},
                {"raw", k8BitOffsetBinaryFormat},
                {"in24", k24BitFormat},
                {"in32", k32BitFormat},
                {"fl32", kFloat32Format},
                {"fl64", kFloat64Format}};
  for (const auto& n : kNames) {
    if (text == n.name) {
      *out = n.format;
      return true;
    }
  }
  // Any other text of four characters is packed with its first character in the top byte, so
  // "NONE" gives 0x4E4F4E45. The casts to UInt8 keep characters above 127 from spreading their
  // sign into the higher bytes. The output is written even when the code turns out to be unknown,
  // so callers pass a field of a copy they can drop.
  if (text.size() != 4) return false;
  *out = (OSType(UInt8(text[0])) << 24) | (OSType(UInt8(text[1])) << 16) | (OSType(UInt8(text[2])) << 8) |
         OSType(UInt8(text[3]));
  return KnownFormat(*out);
}

// "key=value,key=value": false (settings unchanged) for an unknown key or a bad value.
bool ParseEnvironmentSettings(std::string_view text, SoundSettings* settings) {
  SoundSettings s = *settings;
  bool formatGiven = false;
  bool bitRateGiven = false;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Doubled or trailing commas are harmless: "rate=48000,,channels=1" gives two items. An item
    // without an equals sign fails the whole text.
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    UInt32 n = 0;
    if (key == "format") {
      if (!ParseFormat(value, &s.format)) return false;
      formatGiven = true;
    } else if (key == "rate") {
      // The lower limit is stricter than in the other ways of setting a rate, which refuse only 0.
      if (!ParseNumber(value, &n) || n < 1000 || n > kMaxRate) return false;
      s.rate = n;
    } else if (key == "channels") {
      if (!ParseNumber(value, &n) || n < 1 || n > 2) return false;
      s.channels = static_cast<SInt16>(n);
    } else if (key == "size") {
      if (!ParseNumber(value, &n) || (n != 8 && n != 16 && n != 24 && n != 32 && n != 64)) return false;
      s.sampleSize = static_cast<SInt16>(n);
    } else if (key == "bitrate") {
      if (!ParseNumber(value, &n) || n < 8000 || n > 512000) return false;
      s.bitRate = n;
      bitRateGiven = true;
    } else if (key == "endian") {
      if (value != "big" && value != "little") return false;
      s.littleEndian = value == "little";
    } else {
      return false;
    }
  }
  // A bit rate chosen for the old format is dropped when the format really changes and the text
  // names no new one. Testing after the loop makes the order of the keys irrelevant:
  // "bitrate=96000,format=aac" keeps 96000.
  if (formatGiven && !bitRateGiven && s.format != settings->format) s.bitRate = 0;
  // Must come before Normalize, which would quietly turn an unsuitable rate into 44100. It tests
  // the combined result, so "format=aac" alone fails when the rate already in the settings is
  // 50000.
  if (s.format == kMPEG4AudioFormat && !AacRate(s.rate)) return false;
  Normalize(&s);
  *settings = s;
  return true;
}

// The two flags are stored and handed back on request; neither Normalize nor CodecSettings looks
// at them.
struct StdSoundRecord {
  SoundSettings settings;
  bool vbrOK = false;
  bool rateChangeOK = false;
};

// Open sound instances; a ComponentInstance of this component is the record's address.
std::mutex gSoundInstancesMutex;
// Allocated once and deliberately not destroyed, so the set stays usable while other static
// objects are torn down at exit. Hold gSoundInstancesMutex around every use.
std::set<const void*>& SoundInstances() {
  static auto* instances = new std::set<const void*>();
  return *instances;
}

// The address is looked up before it is used as a record, so null, a closed instance or another
// component's instance gives nullptr without being dereferenced. The lock covers the set and not
// the record's contents, so an instance must not be closed while another call is using it.
StdSoundRecord* SoundComponent(ComponentInstance ci) {
  std::lock_guard lock(gSoundInstancesMutex);
  return SoundInstances().count(ci) != 0 ? reinterpret_cast<StdSoundRecord*>(ci) : nullptr;
}

// Writes the low `bytes` bytes of the value, at most four, with the highest first: 44100 << 16 is
// stored as AC 44 00 00, and a two-byte 2 as 00 02. FindValue reverses this and looks for the same
// atom ID, 1.
OSErr InsertValue(QTAtomContainer c, QTAtomType type, UInt32 value, int bytes) {
  UInt8 b[4];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<UInt8>(value >> (8 * (bytes - 1 - i)));
  return QTInsertChild(c, kParentAtomIsContainer, type, 1, 0, bytes, b, nullptr);
}

// A missing atom or one of an unexpected size returns false and leaves *value alone, so the caller
// keeps its current setting.
bool FindValue(QTAtomContainer c, QTAtomType type, int bytes, UInt32* value) {
  const QTAtom atom = QTFindChildByID(c, kParentAtomIsContainer, type, 1, nullptr);
  if (atom == 0) return false;
  SInt32 size = 0;
  Ptr data = nullptr;
  if (QTGetAtomDataPtr(c, atom, &size, &data) != noErr || size != bytes) return false;
  UInt32 v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | UInt8(data[i]);
  *value = v;
  return true;
}

}  // namespace

ComponentInstance OpenDefaultComponent(OSType componentType, OSType componentSubType) {
  ComponentInstance ci = nullptr;
  return OpenADefaultComponent(componentType, componentSubType, &ci) == noErr ? ci : nullptr;
}

namespace quorvel::sound {

bool IsSoundComponent(ComponentInstance ci) { return SoundComponent(ci) != nullptr; }

OSErr OpenSoundComponent(ComponentInstance* ci) {
  auto* record = new (std::nothrow) StdSoundRecord;
  if (record == nullptr) return memFullErr;
  std::lock_guard lock(gSoundInstancesMutex);
  SoundInstances().insert(record);
  *ci = reinterpret_cast<ComponentInstance>(record);
  return noErr;
}

// Erasing from the set decides who may delete: a second close of the same instance finds nothing
// to erase and returns invalidComponentID instead of freeing the record twice.
OSErr CloseSoundComponent(ComponentInstance ci) {
  {
    std::lock_guard lock(gSoundInstancesMutex);
    if (SoundInstances().erase(ci) == 0) return invalidComponentID;
  }
  delete reinterpret_cast<StdSoundRecord*>(ci);
  return noErr;
}

// The two flags are stored at once; the other selectors change the copy and go on to Normalize.
// Because that happens on every call, the format should be set before the sample size: 24 bits set
// while AAC is current becomes 16, and a later switch to lossless stays at 16.
ComponentResult SoundSCSetInfo(ComponentInstance ci, OSType infoType, void* info) {
  StdSoundRecord* sc = SoundComponent(ci);
  if (sc == nullptr) return badComponentInstance;
  if (info == nullptr) return paramErr;
  SoundSettings s = sc->settings;
  switch (infoType) {
    case scSoundVBRCompressionOK:
      sc->vbrOK = *static_cast<const Boolean*>(info) != 0;
      return noErr;
    case scSoundSampleRateChangeOK:
      sc->rateChangeOK = *static_cast<const Boolean*>(info) != 0;
      return noErr;
    case scSoundCompressionType: {
      OSType f = *static_cast<const OSType*>(info);
      if (!KnownFormat(f)) return paramErr;
      if (f != s.format) s.bitRate = 0;
      s.format = f;
      break;
    }
    case scSoundChannelCountType: {
      const SInt16 n = *static_cast<const SInt16*>(info);
      if (n < 1) return paramErr;
      s.channels = n;  // more than two are taken as two
      break;
    }
    case scSoundSampleSizeType:
      s.sampleSize = *static_cast<const SInt16*>(info);
      break;
    case scSoundSampleRateType:
    case scSoundInputSampleRateType: {
      // Rounds the 16.16 fixed-point rate to whole hertz: 22254.545 (0x56EE8BA3) becomes 22255.
      // With AAC selected, Normalize then replaces that with 44100, as it is not a listed rate.
      const UInt32 rate = (*static_cast<const UnsignedFixed*>(info) + 0x8000u) >> 16;
      if (rate == 0 || rate > kMaxRate) return paramErr;
      s.rate = rate;
      break;
    }
    case scCodecSettingsType: {
      // info points to a handle, which is only read here and stays the caller's. A null handle
      // changes nothing, and values the atoms do not give keep their current setting.
      Handle h = *static_cast<Handle*>(info);
      if (h == nullptr) break;
      const auto atoms = ReadWaveAtoms(reinterpret_cast<const UInt8*>(*h), static_cast<std::size_t>(GetHandleSize(h)));
      if (atoms.averageBitRate != 0) s.bitRate = atoms.averageBitRate;
      if (atoms.hasEndian) s.littleEndian = atoms.littleEndian;
      break;
    }
    default:
      return badComponentSelector;
  }
  Normalize(&s);
  sc->settings = s;
  return noErr;
}

// The selector fixes the type that info must point to: a one-byte Boolean for the flags, SInt16
// for channels and sample size, four bytes for format and rates, and a Handle for the codec
// settings.
ComponentResult SoundSCGetInfo(ComponentInstance ci, OSType infoType, void* info) {
  StdSoundRecord* sc = SoundComponent(ci);
  if (sc == nullptr) return badComponentInstance;
  if (info == nullptr) return paramErr;
  const SoundSettings& s = sc->settings;
  switch (infoType) {
    case scSoundVBRCompressionOK:
      *static_cast<Boolean*>(info) = sc->vbrOK;
      return noErr;
    case scSoundSampleRateChangeOK:
      *static_cast<Boolean*>(info) = sc->rateChangeOK;
      return noErr;
    case scSoundCompressionType:
      *static_cast<OSType*>(info) = s.format;
      return noErr;
    case scSoundChannelCountType:
      *static_cast<SInt16*>(info) = s.channels;
      return noErr;
    case scSoundSampleSizeType:
      *static_cast<SInt16*>(info) = s.sampleSize;
      return noErr;
    case scSoundSampleRateType:
      *static_cast<UnsignedFixed*>(info) = s.rate << 16;
      return noErr;
    case scSoundInputSampleRateType:
      *static_cast<UnsignedFixed*>(info) = 0;  // the codec takes the output rate
      return noErr;
    case scCodecSettingsType: {
      auto* out = static_cast<Handle*>(info);
      *out = nullptr;
      const std::vector<UInt8> bytes = CodecSettings(s);
      // Formats such as µ-law end here with noErr and a null handle, so callers have to test the
      // handle as well. Otherwise PtrToHand copies the bytes into a new handle that the caller
      // disposes of.
      if (bytes.empty()) return noErr;
      return PtrToHand(bytes.data(), out, static_cast<long>(bytes.size()));
    }
    default:
      return badComponentSelector;
  }
}

}  // namespace quorvel::sound

ComponentResult SCGetSettingsAsAtomContainer(ComponentInstance ci, QTAtomContainer* settings) {
  StdSoundRecord* sc = SoundComponent(ci);
  if (sc == nullptr) return badComponentInstance;
  if (settings == nullptr) return paramErr;
  *settings = nullptr;
  QTAtomContainer c = nullptr;
  if (OSErr err = QTNewAtomContainer(&c); err != noErr) return err;
  const SoundSettings& s = sc->settings;
  // After the first failure the remaining inserts are skipped and the container is disposed of, so
  // the caller gets either a full container or null. The sizes given here have to match those in
  // SCSetSettingsFromAtomContainer.
  OSErr err = InsertValue(c, static_cast<QTAtomType>(scSoundCompressionType), s.format, 4);
  if (err == noErr) err = InsertValue(c, static_cast<QTAtomType>(scSoundSampleRateType), s.rate << 16, 4);
  if (err == noErr) err = InsertValue(c, static_cast<QTAtomType>(scSoundChannelCountType), UInt16(s.channels), 2);
  if (err == noErr) err = InsertValue(c, static_cast<QTAtomType>(scSoundSampleSizeType), UInt16(s.sampleSize), 2);
  if (err == noErr) err = InsertValue(c, kBitRateAtom, s.bitRate, 4);
  if (err == noErr) err = InsertValue(c, kQualityAtom, s.quality, 4);
  if (err == noErr) err = InsertValue(c, kEndianAtom, s.littleEndian ? 1 : 0, 2);
  if (err != noErr) {
    QTDisposeAtomContainer(c);
    return err;
  }
  *settings = c;
  return noErr;
}

// Each atom is optional, and absent ones keep the current value. All values are gathered before
// the single Normalize, so here a sample size is judged against the new format, unlike with
// separate SoundSCSetInfo calls.
ComponentResult SCSetSettingsFromAtomContainer(ComponentInstance ci, QTAtomContainer settings) {
  StdSoundRecord* sc = SoundComponent(ci);
  if (sc == nullptr) return badComponentInstance;
  if (settings == nullptr) return paramErr;
  SoundSettings s = sc->settings;
  UInt32 v = 0;
  if (FindValue(settings, static_cast<QTAtomType>(scSoundCompressionType), 4, &v)) {
    if (!KnownFormat(v)) return paramErr;
    s.format = v;
  }
  if (FindValue(settings, static_cast<QTAtomType>(scSoundSampleRateType), 4, &v)) {
    const UInt32 rate = (v + 0x8000u) >> 16;
    if (rate == 0 || rate > kMaxRate) return paramErr;
    s.rate = rate;
  }
  if (FindValue(settings, static_cast<QTAtomType>(scSoundChannelCountType), 2, &v)) s.channels = static_cast<SInt16>(v);
  if (FindValue(settings, static_cast<QTAtomType>(scSoundSampleSizeType), 2, &v)) {
    s.sampleSize = static_cast<SInt16>(v);
  }
  // A stored 0 is accepted too and brings back the default that depends on the channel count.
  if (FindValue(settings, kBitRateAtom, 4, &v)) s.bitRate = v;
  if (FindValue(settings, kQualityAtom, 4, &v)) s.quality = v;
  if (FindValue(settings, kEndianAtom, 2, &v)) s.littleEndian = v != 0;
  Normalize(&s);
  sc->settings = s;
  return noErr;
}

ComponentResult SCRequestImageSettings(ComponentInstance ci) {
  StdSoundRecord* sc = SoundComponent(ci);
  if (sc == nullptr) return badComponentInstance;
  // A non-empty variable replaces the dialog altogether, which lets the settings be chosen without
  // a user. Text that does not parse gives paramErr and leaves the settings untouched.
  if (const char* env = std::getenv(kSoundSettingsEnvironmentVariable); env != nullptr && *env != '\0') {
    return ParseEnvironmentSettings(env, &sc->settings) ? noErr : paramErr;
  }
  const SoundSettings& s = sc->settings;
  quorvel::ui::SoundDialogSettings current;
  current.format = s.format;
  current.sampleRate = s.rate;
  current.channels = static_cast<UInt16>(s.channels);
  current.sampleSize = static_cast<UInt16>(s.sampleSize);
  // The dialog gets the rate in effect, for example 128000 for default stereo, and not the
  // internal 0.
  current.bitRate = EffectiveBitRate(s);
  current.quality = s.quality;
  quorvel::ui::SoundDialogSettings chosen;
  const OSErr err = quorvel::ui::RunSoundSettingsDialog(current, &chosen, nullptr, nullptr);
  if (err != noErr) return err;
  // Starts from the current settings so that the byte order, which is not passed to the dialog,
  // survives. An unknown format or a rate, channel count or sample size out of range keeps its old
  // value, while bit rate and quality are taken as returned.
  SoundSettings next = s;
  if (KnownFormat(chosen.format)) next.format = chosen.format;
  if (chosen.sampleRate > 0 && chosen.sampleRate <= kMaxRate) next.rate = chosen.sampleRate;
  if (chosen.channels > 0) next.channels = static_cast<SInt16>(chosen.channels);
  if (chosen.sampleSize > 0) next.sampleSize = static_cast<SInt16>(chosen.sampleSize);
  next.bitRate = chosen.bitRate;
  next.quality = chosen.quality;
  Normalize(&next);
  sc->settings = next;
  return noErr;
}
