// The standard sound compression component. It keeps one set of sound settings, shows them
// in the standard sound dialog (a window of the dialog helper program), stores them in an
// atom container and hands out the codec settings ('wave' atoms) of the chosen format.
#include "platform/StdSoundCompression.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MacMemory.h"
#include "sound/SoundConverterCookies.h"
#include "ui/SoundSettingsDialog.h"
#include "ui/StdSoundComponent.h"

namespace {

using quorvel::sound::AacWaveAtoms;
using quorvel::sound::AlacWaveAtoms;
using quorvel::sound::EndianWaveAtoms;
using quorvel::sound::ReadWaveAtoms;

// The rates AAC codes, up to the highest a sound description's 16.16 rate holds.
constexpr UInt32 kAacRates[] = {64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
// Also the rate that Normalize puts in place of one AAC cannot code.
constexpr UInt32 kDefaultRate = 44100;
// The highest whole rate in the upper half of a 16.16 number; shifting a rate left by 16 relies on
// this limit.
constexpr UInt32 kMaxRate = 65535;

// Atom types of the settings in a container.
constexpr QTAtomType kBitRateAtom = static_cast<QTAtomType>(FOUR_CHAR_CODE("brat"));
constexpr QTAtomType kQualityAtom = static_cast<QTAtomType>(FOUR_CHAR_CODE("qual"));
constexpr QTAtomType kEndianAtom = static_cast<QTAtomType>(FOUR_CHAR_CODE("enda"));

// The rate is in whole hertz and is shifted to 16.16 only at the component's interface. The
// setters run Normalize before they store a changed copy, so the channel count stays 1 or 2 and
// the sample size fits the format.
struct SoundSettings {
  OSType format = kMPEG4AudioFormat;
  UInt32 rate = kDefaultRate;
  SInt16 channels = 2;
  SInt16 sampleSize = 16;
  UInt32 bitRate = 0;  // AAC; 0: the default for the rate and channels (EffectiveBitRate)
  UInt32 quality = 0;
  // Matters only for the formats EndianFormat names; the other formats ignore it.
  bool littleEndian = false;
};

// The gate for format codes that come from outside: a client, a container, the dialog or the
// settings variable.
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
  if (s->channels < 1) s->channels = 1;
  if (s->channels > 2) s->channels = 2;
  switch (s->format) {
    case kMPEG4AudioFormat:
      // 37800 is not in the table, for example, and becomes 44100.
      if (!AacRate(s->rate)) s->rate = kDefaultRate;
      s->sampleSize = 16;
      break;
    case kAppleLosslessFormat:
      // Two depths are offered, so 20 becomes 24 and 8 becomes 16.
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
      // Rounds up to the next of two sizes: 12 becomes 16, and 8 or less becomes 8.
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

// The AAC bit rate: the chosen one, or the default for the rate and channels (64 kbit/s a
// channel, 2 bits a sample and channel below 32 kHz: speech at 8 kHz needs no more than
// 16 kbit/s); at most what a frame of 1024 samples can carry (6144 bits a channel), which low
// rates reach first.
UInt32 EffectiveBitRate(const SoundSettings& s) {
  // At 22050 Hz this is 44100 bits a channel, so stereo gets 88200 by default.
  const UInt32 perChannel = s.rate < 32000 ? 2 * s.rate : 64000;
  const UInt32 chosen = s.bitRate != 0 ? s.bitRate : perChannel * static_cast<UInt32>(s.channels);
  // 6144 bits over 1024 samples are 6 bits a sample. Mono at 8000 Hz can carry 48000, so a chosen
  // 128000 is cut to that.
  const UInt32 most = 6u * static_cast<UInt32>(s.channels) * s.rate;
  return chosen < most ? chosen : most;
}

// These formats can have either byte order and need an atom to state it; the two 16-bit formats
// carry the order in their type.
bool EndianFormat(OSType f) {
  return f == k24BitFormat || f == k32BitFormat || f == kFloat32Format || f == kFloat64Format;
}

// Builds the codec settings for the chosen format. An empty result means the format needs none,
// which SoundSCGetInfo reports as success with a null handle.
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

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so the character goes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text, so it is valid only as long as that text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A whole number as people type it: "128000", "128k", "44.1k" (k: thousands).
bool ParseNumber(std::string_view text, UInt32* out) {
  UInt64 scale = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
    scale = 1000;
    text.remove_suffix(1);
  }
  // At most nine characters are left once the k is gone, so the value stays below a thousand
  // million and its product with 1000 fits 64 bits.
  if (text.empty() || text.size() > 9) return false;
  UInt64 v = 0;
  UInt64 fraction = 1;  // 10 to the number of digits after the point
  bool point = false;
  for (char c : text) {
    // A point is taken once, and only with a k: "44.1k" passes but "44.1" is refused.
    if (c == '.' && !point && scale > 1) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<UInt64>(c - '0');
    if (point) fraction *= 10;
  }
  // Refuses a point with no digit after it, as in "44.k".
  if (point && fraction == 1) return false;
  // The result must be whole. "44.1k" is 441 * 1000 / 10 = 44100, while "1.2345k" would be 1234.5
  // and is refused.
  if ((v * scale) % fraction != 0) return false;
  v = v * scale / fraction;
  if (v > UINT32_MAX) return false;
  *out = static_cast<UInt32>(v);
  return true;
}

// The names are in lower case because ParseFormat lowers the text before it compares. "raw" needs
// its entry: the four-character code ends in a space, which trimming the value removes.
constexpr struct {
  const char* name;
  OSType format;
} kFormatNames[] = {{"aac", kMPEG4AudioFormat},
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

// Tries the short names first, in any letter case, then takes exactly four characters as a format
// code, where case counts. The output is written even when that code proves unknown, so the caller
// passes a working copy.
bool ParseFormat(std::string_view text, OSType* out) {
  const std::string name = Lower(text);
  for (const auto& n : kFormatNames) {
    if (name == n.name) {
      *out = n.format;
      return true;
    }
  }
  if (text.size() != 4) return false;
  *out = (OSType(UInt8(text[0])) << 24) | (OSType(UInt8(text[1])) << 16) | (OSType(UInt8(text[2])) << 8) |
         OSType(UInt8(text[3]));
  return KnownFormat(*out);
}

std::string AacRateList() {
  std::string list;
  // The test comes before the decrement, so the loop runs from the last index down to 0 and lists
  // the rates in rising order, from 8000 to 64000.
  for (std::size_t i = sizeof kAacRates / sizeof kAacRates[0]; i-- > 0;) {
    list += std::to_string(kAacRates[i]);
    if (i > 0) list += ", ";
  }
  return list;
}

// "key=value,key=value": false (settings unchanged) for an unknown key or a bad value, with
// *problem naming it and saying what is taken.
bool ParseEnvironmentSettings(std::string_view text, SoundSettings* settings, std::string* problem) {
  // All changes go to a copy, so an error in a late item leaves nothing half applied.
  SoundSettings s = *settings;
  bool formatGiven = false;
  bool bitRateGiven = false;
  bool rateGiven = false;
  // Fills in the message and returns false, so a bad item can be reported and the parse ended in
  // one statement.
  auto refuse = [problem](std::string_view item, const std::string& why) {
    *problem = "'" + std::string(item) + "': " + why;
    return false;
  };
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // Without another comma this takes the rest of the text, and the next line then empties it to
    // end the loop.
    const std::string_view item = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Doubled or trailing commas are harmless: "format=aac,,rate=48k," holds two items.
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return refuse(item, "not key=value");
    const std::string key = Lower(Trim(item.substr(0, eq)));
    const std::string_view value = Trim(item.substr(eq + 1));
    UInt32 n = 0;
    if (key == "format") {
      if (!ParseFormat(value, &s.format)) {
        return refuse(item, "unknown format (aac, alac, ima4, ulaw, alaw, twos, sowt, raw, in24, in32, fl32, fl64)");
      }
      formatGiven = true;
    } else if (key == "rate") {
      // The upper limit keeps the rate within a 16.16 number; "44.1k" is accepted as 44100.
      if (!ParseNumber(value, &n) || n < 1000 || n > kMaxRate) return refuse(item, "a rate from 1000 to 65535 Hz");
      s.rate = n;
      rateGiven = true;
    } else if (key == "channels") {
      if (!ParseNumber(value, &n) || n < 1 || n > 2) return refuse(item, "1 or 2 (more channels are not written)");
      s.channels = static_cast<SInt16>(n);
    } else if (key == "size") {
      if (!ParseNumber(value, &n) || (n != 8 && n != 16 && n != 24 && n != 32 && n != 64)) {
        return refuse(item, "8, 16, 24, 32 or 64 bits");
      }
      s.sampleSize = static_cast<SInt16>(n);
    } else if (key == "bitrate") {
      if (!ParseNumber(value, &n) || n < 8000 || n > 512000) {
        return refuse(item, "bits per second from 8000 to 512000 (128000 or 128k)");
      }
      s.bitRate = n;
      bitRateGiven = true;
    } else if (key == "endian") {
      const std::string e = Lower(value);
      if (e != "big" && e != "little") return refuse(item, "big or little");
      s.littleEndian = e == "little";
    } else {
      return refuse(item, "unknown key (format, rate, channels, size, bitrate, endian)");
    }
  }
  // A bit rate chosen for another format does not carry over to the new one. This is decided after
  // the loop, so the order of the keys does not matter.
  if (formatGiven && !bitRateGiven && s.format != settings->format) s.bitRate = 0;
  // A rate asked for that AAC cannot code is refused; the current one (the source's) is
  // replaced by one it can.
  if (s.format == kMPEG4AudioFormat && rateGiven && !AacRate(s.rate)) {
    return refuse("rate=" + std::to_string(s.rate), "AAC takes " + AacRateList());
  }
  Normalize(&s);
  *settings = s;
  problem->clear();
  return true;
}

struct StdSoundRecord {
  SoundSettings settings;
  bool vbrOK = false;
  bool rateChangeOK = false;
  std::string refusal;  // why the settings variable was refused, empty when it was taken
  // The sound the dialog names as converted (SCSetSoundSource).
  bool hasSource = false;
  std::basic_string<unsigned char> sourceName;  // length-prefixed
  OSType sourceFormat = 0;
  // In 16.16 form, as DescribeSoundFormat takes it, unlike SoundSettings::rate.
  UnsignedFixed sourceRate = 0;
  SInt16 sourceChannels = 0;
  SInt16 sourceSampleSize = 0;
};

// Open sound instances; a ComponentInstance of this component is the record's address.
std::mutex gSoundInstancesMutex;
std::set<const void*>& SoundInstances() {
  // Not freed, so a component closed during program exit still finds the set.
  static auto* instances = new std::set<const void*>();
  return *instances;
}

// Gives null for image instances and for closed ones. The address is looked up before it is used
// as a record, and the lock covers only that lookup, not later use of the record.
StdSoundRecord* SoundComponent(ComponentInstance ci) {
  std::lock_guard lock(gSoundInstancesMutex);
  return SoundInstances().count(ci) != 0 ? reinterpret_cast<StdSoundRecord*>(ci) : nullptr;
}

// Adds one value as an atom with ID 1 directly under the container, high byte first: 44100 << 16
// in 4 bytes is AC 44 00 00. The buffer limits it to 4 bytes.
OSErr InsertValue(QTAtomContainer c, QTAtomType type, UInt32 value, int bytes) {
  UInt8 b[4];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<UInt8>(value >> (8 * (bytes - 1 - i)));
  return QTInsertChild(c, kParentAtomIsContainer, type, 1, 0, bytes, b, nullptr);
}

// The counterpart of InsertValue. The caller's value is written only when the atom exists with
// exactly the expected size, so a caller can keep its own setting otherwise.
bool FindValue(QTAtomContainer c, QTAtomType type, int bytes, UInt32* value) {
  const QTAtom atom = QTFindChildByID(c, kParentAtomIsContainer, type, 1, nullptr);
  if (atom == 0) return false;
  SInt32 size = 0;
  Ptr data = nullptr;
  if (QTGetAtomDataPtr(c, atom, &size, &data) != noErr || size != bytes) return false;
  UInt32 v = 0;
  // The cast to UInt8 keeps a byte of 0x80 or more from being sign-extended into the higher bits.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | UInt8(data[i]);
  *value = v;
  return true;
}

}  // namespace

namespace quorvel::ui {

bool IsSoundComponent(ComponentInstance ci) { return SoundComponent(ci) != nullptr; }

// The instance handed out is the record's own address; it stays valid until CloseSoundComponent.
OSErr OpenSoundComponent(ComponentInstance* ci) {
  auto* record = new (std::nothrow) StdSoundRecord;
  if (record == nullptr) return memFullErr;
  std::lock_guard lock(gSoundInstancesMutex);
  SoundInstances().insert(record);
  *ci = reinterpret_cast<ComponentInstance>(record);
  return noErr;
}

OSErr CloseSoundComponent(ComponentInstance ci) {
  {
    std::lock_guard lock(gSoundInstancesMutex);
    // Only the caller that takes the instance off the list goes on to delete it, so closing twice
    // gives an error.
    if (SoundInstances().erase(ci) == 0) return invalidComponentID;
  }
  delete reinterpret_cast<StdSoundRecord*>(ci);
  return noErr;
}

// Changes a copy, makes it consistent and stores it, so a refused value leaves the settings as
// they were. Because each call normalizes, clients should set the format first: with AAC selected,
// a sample size of 24 goes back to 16 and is lost before a later switch to Apple Lossless.
ComponentResult SoundSCSetInfo(ComponentInstance ci, OSType infoType, void* info) {
  StdSoundRecord* sc = SoundComponent(ci);
  if (sc == nullptr) return badComponentInstance;
  if (info == nullptr) return paramErr;
  SoundSettings s = sc->settings;
  switch (infoType) {
    case scSoundVBRCompressionOK:
      // The two permission flags are not part of the sound settings, so they are stored at once
      // and skip Normalize.
      sc->vbrOK = *static_cast<const Boolean*>(info) != 0;
      return noErr;
    case scSoundSampleRateChangeOK:
      sc->rateChangeOK = *static_cast<const Boolean*>(info) != 0;
      return noErr;
    case scSoundCompressionType: {
      OSType f = *static_cast<const OSType*>(info);
      if (!KnownFormat(f)) return paramErr;
      // A bit rate belongs to the format it was chosen for; 0 brings back the default.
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
      // Adding half rounds to the nearest hertz: 22050.5 becomes 22051. From 65535.5 up the sum
      // wraps round to 0, which the next line refuses.
      const UInt32 rate = (*static_cast<const UnsignedFixed*>(info) + 0x8000u) >> 16;
      if (rate == 0 || rate > kMaxRate) return paramErr;
      // Input and output rate set the same field, as only one rate is kept.
      s.rate = rate;
      break;
    }
    case scCodecSettingsType: {
      Handle h = *static_cast<Handle*>(info);
      // A null handle is accepted and changes nothing.
      if (h == nullptr) break;
      const auto atoms = ReadWaveAtoms(reinterpret_cast<const UInt8*>(*h), static_cast<std::size_t>(GetHandleSize(h)));
      // Only the bit rate and the byte order are taken from the atoms; a rate of 0 means they name
      // none, and the current one stays.
      if (atoms.averageBitRate != 0) s.bitRate = atoms.averageBitRate;
      if (atoms.hasEndian) s.littleEndian = atoms.littleEndian;
      break;
    }
    default:
      return badComponentSelector;
  }
  // Even a single changed field can call for others to follow, as when a new format needs another
  // sample size or rate.
  Normalize(&s);
  sc->settings = s;
  return noErr;
}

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
      // The bytes go into a new handle that becomes the caller's to dispose of.
      const std::vector<UInt8> bytes = CodecSettings(s);
      if (bytes.empty()) return noErr;
      return PtrToHand(bytes.data(), out, static_cast<long>(bytes.size()));
    }
    default:
      return badComponentSelector;
  }
}

}  // namespace quorvel::ui

// Writes the settings as atoms that SCSetSettingsFromAtomContainer can read back. The caller owns
// the container; on failure it gets none.
ComponentResult SCGetSettingsAsAtomContainer(ComponentInstance ci, QTAtomContainer* settings) {
  StdSoundRecord* sc = SoundComponent(ci);
  if (sc == nullptr) return badComponentInstance;
  if (settings == nullptr) return paramErr;
  *settings = nullptr;
  QTAtomContainer c = nullptr;
  if (OSErr err = QTNewAtomContainer(&c); err != noErr) return err;
  const SoundSettings& s = sc->settings;
  OSErr err = InsertValue(c, static_cast<QTAtomType>(scSoundCompressionType), s.format, 4);
  if (err == noErr) err = InsertValue(c, static_cast<QTAtomType>(scSoundSampleRateType), s.rate << 16, 4);
  if (err == noErr) err = InsertValue(c, static_cast<QTAtomType>(scSoundChannelCountType), UInt16(s.channels), 2);
  if (err == noErr) err = InsertValue(c, static_cast<QTAtomType>(scSoundSampleSizeType), UInt16(s.sampleSize), 2);
  // The stored value is saved, not the effective one, so a 0 still means the default after it is
  // read back.
  if (err == noErr) err = InsertValue(c, kBitRateAtom, s.bitRate, 4);
  if (err == noErr) err = InsertValue(c, kQualityAtom, s.quality, 4);
  if (err == noErr) err = InsertValue(c, kEndianAtom, s.littleEndian ? 1 : 0, 2);
  if (err != noErr) {
    // A container that misses some of the settings is not handed out.
    QTDisposeAtomContainer(c);
    return err;
  }
  *settings = c;
  return noErr;
}

ComponentResult SCSetSettingsFromAtomContainer(ComponentInstance ci, QTAtomContainer settings) {
  StdSoundRecord* sc = SoundComponent(ci);
  if (sc == nullptr) return badComponentInstance;
  if (settings == nullptr) return paramErr;
  // Starts from the current settings, so an atom that is absent or has another size leaves its
  // setting alone.
  SoundSettings s = sc->settings;
  UInt32 v = 0;
  if (FindValue(settings, static_cast<QTAtomType>(scSoundCompressionType), 4, &v)) {
    if (!KnownFormat(v)) return paramErr;
    s.format = v;
  }
  if (FindValue(settings, static_cast<QTAtomType>(scSoundSampleRateType), 4, &v)) {
    // Rounded to whole hertz just as in SoundSCSetInfo.
    const UInt32 rate = (v + 0x8000u) >> 16;
    if (rate == 0 || rate > kMaxRate) return paramErr;
    s.rate = rate;
  }
  // Counts outside 1 and 2 are accepted here and brought into range by Normalize.
  if (FindValue(settings, static_cast<QTAtomType>(scSoundChannelCountType), 2, &v)) s.channels = static_cast<SInt16>(v);
  if (FindValue(settings, static_cast<QTAtomType>(scSoundSampleSizeType), 2, &v)) {
    s.sampleSize = static_cast<SInt16>(v);
  }
  if (FindValue(settings, kBitRateAtom, 4, &v)) s.bitRate = v;
  if (FindValue(settings, kQualityAtom, 4, &v)) s.quality = v;
  if (FindValue(settings, kEndianAtom, 2, &v)) s.littleEndian = v != 0;
  // Runs once, after all atoms are read, so format, size and rate are judged together and a 24-bit
  // Apple Lossless choice survives.
  Normalize(&s);
  sc->settings = s;
  return noErr;
}

// Gets new sound settings from the environment variable if it is set and not empty, and otherwise
// from the dialog. In both cases the stored settings change only on success.
ComponentResult SCRequestImageSettings(ComponentInstance ci) {
  StdSoundRecord* sc = SoundComponent(ci);
  if (sc == nullptr) return badComponentInstance;
  // Cleared first, so SoundSettingsRefusal speaks only of the latest request.
  sc->refusal.clear();
  if (const char* env = std::getenv(kSoundSettingsEnvironmentVariable); env != nullptr && *env != '\0') {
    // A refused text returns an error and does not fall back to the dialog; the reason stays in
    // the record.
    return ParseEnvironmentSettings(env, &sc->settings, &sc->refusal) ? noErr : paramErr;
  }
  const SoundSettings& s = sc->settings;
  quorvel::ui::SoundDialogSettings current;
  current.format = s.format;
  current.sampleRate = s.rate;
  current.channels = static_cast<UInt16>(s.channels);
  current.sampleSize = static_cast<UInt16>(s.sampleSize);
  // The dialog gets the rate that would really be used, not the 0 that stands for the default.
  current.bitRate = EffectiveBitRate(s);
  current.quality = s.quality;
  // Passed on before each dialog, because the dialog run uses the text up.
  if (sc->hasSource) {
    quorvel::ui::SetSoundDialogSource(sc->sourceName.empty() ? nullptr : sc->sourceName.c_str(), sc->sourceFormat,
                                      sc->sourceRate, sc->sourceChannels, sc->sourceSampleSize);
  }
  quorvel::ui::SoundDialogSettings chosen;
  const OSErr err = quorvel::ui::RunSoundSettingsDialog(current, &chosen, nullptr, nullptr);
  if (err != noErr) return err;
  SoundSettings next = s;
  // A reply field that is unknown, zero or out of range leaves the current value in place.
  if (KnownFormat(chosen.format)) next.format = chosen.format;
  if (chosen.sampleRate > 0 && chosen.sampleRate <= kMaxRate) next.rate = chosen.sampleRate;
  if (chosen.channels > 0) next.channels = static_cast<SInt16>(chosen.channels);
  if (chosen.sampleSize > 0) next.sampleSize = static_cast<SInt16>(chosen.sampleSize);
  // Taken as it comes: an accepted nonzero rate is from now on a chosen one and no longer follows
  // the sample rate.
  next.bitRate = chosen.bitRate;
  next.quality = chosen.quality;
  Normalize(&next);
  sc->settings = next;
  return noErr;
}

ComponentResult SCSetSoundSource(ComponentInstance ci, const unsigned char* name, OSType format,
                                 UnsignedFixed sampleRate, SInt16 channels, SInt16 sampleSize) {
  StdSoundRecord* sc = SoundComponent(ci);
  if (sc == nullptr) return badComponentInstance;
  sc->hasSource = true;
  // Copies the length byte along with the characters, so a 3-letter name takes 4 bytes and the
  // caller's buffer may go away. An empty string stands for no name at all.
  sc->sourceName =
      name != nullptr ? std::basic_string<unsigned char>(name, name + 1 + name[0]) : std::basic_string<unsigned char>();
  sc->sourceFormat = format;
  sc->sourceRate = sampleRate;
  sc->sourceChannels = channels;
  sc->sourceSampleSize = sampleSize;
  return noErr;
}

const char* SoundSettingsRefusal(ComponentInstance ci) {
  StdSoundRecord* sc = SoundComponent(ci);
  // The text belongs to the record: it is valid until the next settings request on this instance
  // or until the instance is closed.
  return sc != nullptr && !sc->refusal.empty() ? sc->refusal.c_str() : nullptr;
}
