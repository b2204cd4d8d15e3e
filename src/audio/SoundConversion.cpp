// Converting the sound track of a file into a new movie file, in the format the user picks
// in the standard sound dialog (remembered for the next conversion).
#include <algorithm>
#include <cstring>
#include <exception>

#include "audio/SoundConversionCalls.h"
#include "audio/SoundFill.h"
#include "frame/CallFrame.h"
#include "frame/FileRecord.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/BigEndian.h"
#include "platform/PlatformComponents.h"
#include "platform/StdSoundCompression.h"
#include "quorvel.h"

namespace quorvel {

namespace {

constexpr UInt32 kMinReadSize = 0x10000;
constexpr long kOutputDescriptionSize = 52;
constexpr OSType kEncoderUserData = 0xA9656E63;   // '©enc'
constexpr OSType kRequiresUserData = 0xA9726571;  // '©req'

OSErr OpenSourceSoundMedia(const FSSpec* source, Handle* importData, Movie* outMovie, Media* outMedia) {
  FInfo info{};
  OSErr err = FSpGetFInfo(source, &info);
  if (err != noErr) return err;

  if (info.fdType == kSoundFileType) {
    Movie movie = NewMovie(newMovieActive);
    *outMovie = movie;
    *importData = NewHandle(0);
    Handle dataRef = nullptr;
    err = PtrToHand(importData, &dataRef, sizeof(Handle));
    if (err != noErr) {
      DisposeHandle(*importData);
      *importData = nullptr;
    } else {
      SetMovieDefaultDataRef(movie, dataRef, HandleDataHandlerSubType);
      ComponentInstance importer = nullptr;
      OpenADefaultComponent(MovieImportType, kSoundFileType, &importer);
      if (importer != nullptr) {
        Track usedTrack = nullptr;
        TimeValue addedDuration = 0;
        long outFlags = 0;
        err = static_cast<OSErr>(
            MovieImportFile(importer, source, movie, nullptr, &usedTrack, 0, &addedDuration, 0, &outFlags));
        CloseComponent(importer);
      }
      DisposeHandle(dataRef);
    }
  } else {
    short fileRef = 0;
    err = OpenMovieFile(source, &fileRef, fsRdPerm);
    if (err != noErr) return err;
    short resId = 0;
    Boolean dataRefWasChanged = false;
    err = NewMovieFromFile(outMovie, fileRef, &resId, nullptr, newMovieActive, &dataRefWasChanged);
    CloseMovieFile(fileRef);
  }
  if (err != noErr) return err;

  Track track = GetMovieIndTrackType(*outMovie, 1, SoundMediaType, movieTrackMediaType);
  if (track == nullptr) return invalidTrack;
  *outMedia = GetTrackMedia(track);
  // A sound track without a sample (a cut download whose fragments are missing) has no
  // sound to convert, like a track without media.
  if (*outMedia == nullptr || GetMediaSampleCount(*outMedia) <= 0) return invalidMedia;
  return noErr;
}

// Bytes of the whole atoms at the start of an extension: the copy handed to the converter
// keeps only those, followed by a terminator atom, so that the converter, which reads the
// atoms without being told their size, finds their end inside the copy.
Size WholeAtomBytes(const UInt8* atoms, Size size) {
  Size at = 0;
  while (size - at >= 8) {
    const UInt32 atomSize = core::LoadU32(atoms + at);
    const UInt32 type = core::LoadU32(atoms + at + 4);
    if (type == 0 || atomSize < 8 || atomSize > static_cast<UInt64>(size - at)) break;
    at += static_cast<Size>(atomSize);
  }
  return at;
}

// A copy of size bytes of atoms, whole atoms only, followed by a terminator atom.
OSErr CopyAtoms(const UInt8* atoms, Size size, Ptr* copy) {
  const Size whole = WholeAtomBytes(atoms, size);
  *copy = NewPtr(whole + 8);
  if (OSErr err = MemError(); err != noErr) return err;
  if (whole > 0) std::memcpy(*copy, atoms, static_cast<std::size_t>(whole));
  const UInt8 terminator[8] = {0, 0, 0, 8, 0, 0, 0, 0};
  std::memcpy(*copy + whole, terminator, sizeof terminator);
  return noErr;
}

// The fields of a version 2 description (rates above 65535 Hz, more than two channels) in
// the form of the older ones: linear PCM under its classic format code, the channels and
// sample size from their own fields, the rate in whole Hz. Little-endian samples wider than
// 16 bits get an 'enda' atom as their decompression parameters, as a version 1 one would.
OSErr ReadVersion2(const UInt8* d, Size size, SoundDescription* description, UInt32* rateHz, Ptr* decompressionParams) {
  if (size < 72) return invalidSampleDescription;
  double rate = 0;
  UInt64 bits = 0;
  std::memcpy(&bits, d + 40, sizeof bits);
  std::memcpy(&rate, &bits, sizeof rate);
  UInt32 channels = 0, sampleBits = 0, flags = 0;
  std::memcpy(&channels, d + 48, 4);
  std::memcpy(&sampleBits, d + 56, 4);
  std::memcpy(&flags, d + 60, 4);
  if (!(rate >= 1 && rate <= 4e6) || channels == 0 || channels > 64) return invalidSampleDescription;
  *rateHz = static_cast<UInt32>(rate + 0.5);
  description->numChannels = static_cast<SInt16>(channels);
  if (description->dataFormat != FOUR_CHAR_CODE("lpcm")) {
    description->sampleSize = 16;
    return noErr;
  }
  const bool isFloat = (flags & 1) != 0, bigEndian = (flags & 2) != 0, isSigned = (flags & 4) != 0;
  OSType format = 0;
  if (isFloat) {
    format = sampleBits == 32 ? kFloat32Format : sampleBits == 64 ? kFloat64Format : 0;
  } else if (sampleBits == 8) {
    format = isSigned ? k16BitBigEndianFormat : k8BitOffsetBinaryFormat;
  } else if (sampleBits == 16) {
    format = bigEndian ? k16BitBigEndianFormat : k16BitLittleEndianFormat;
  } else if (sampleBits == 24 || sampleBits == 32) {
    format = sampleBits == 24 ? k24BitFormat : k32BitFormat;
  }
  if (format == 0) return invalidSampleDescription;
  description->dataFormat = format;
  description->sampleSize = static_cast<SInt16>(sampleBits);
  description->compressionID = notCompressed;
  if (sampleBits > 16 && *decompressionParams == nullptr) {
    const UInt8 enda[10] = {0, 0, 0, 10, 'e', 'n', 'd', 'a', 0, static_cast<UInt8>(bigEndian ? 0 : 1)};
    return CopyAtoms(enda, sizeof enda, decompressionParams);
  }
  return noErr;
}

OSErr GetSourceSoundDescription(Media soundMedia, Ptr* decompressionParams, SoundDescription* description,
                                UInt32* rateHz) {
  OSErr err = noErr;
  Handle extension = nullptr;
  auto descriptionHandle = reinterpret_cast<SoundDescriptionHandle>(NewHandle(0));
  GetMediaSampleDescription(soundMedia, 1, reinterpret_cast<SampleDescriptionHandle>(descriptionHandle));
  err = GetMoviesError();
  if (err == noErr && (descriptionHandle == nullptr || GetHandleSize(reinterpret_cast<Handle>(descriptionHandle)) <
                                                           static_cast<Size>(sizeof(SoundDescription)))) {
    err = invalidSampleDescription;
  }
  if (err == noErr) {
    extension = NewHandle(0);
    err = MemError();
  }
  if (err == noErr) {
    HLock(reinterpret_cast<Handle>(descriptionHandle));
    const auto* bytes = reinterpret_cast<const UInt8*>(*descriptionHandle);
    const SoundDescription& d = **descriptionHandle;
    const Size size =
        std::min<Size>(GetHandleSize(reinterpret_cast<Handle>(descriptionHandle)), std::max<Size>(d.descSize, 0));
    if (GetSoundDescriptionExtension(descriptionHandle, &extension, kSoundDescriptionWaveExtension) == noErr) {
      HLock(extension);
      err = CopyAtoms(reinterpret_cast<const UInt8*>(*extension), GetHandleSize(extension), decompressionParams);
      HUnlock(extension);
    } else {
      // Without a 'wave' atom (a file of the MP4 family) the codec's atoms ('esds', 'alac')
      // follow the description's own fields: they are the decompression parameters.
      const Size fixed = d.version == 0 ? 36 : d.version == 1 ? 52 : d.version == 2 ? 72 : size;
      if (size > fixed && WholeAtomBytes(bytes + fixed, size - fixed) > 0) {
        err = CopyAtoms(bytes + fixed, size - fixed, decompressionParams);
      }
    }
    if (err == noErr) {
      description->dataFormat = d.dataFormat;
      description->numChannels = d.numChannels;
      description->sampleSize = d.sampleSize;
      description->compressionID = d.compressionID;
      description->sampleRate = d.sampleRate;
      *rateHz = (d.sampleRate + 0x8000u) >> 16;
      if (d.version == 2) err = ReadVersion2(bytes, size, description, rateHz, decompressionParams);
    }
    HUnlock(reinterpret_cast<Handle>(descriptionHandle));
  }
  if (extension != nullptr) DisposeHandle(extension);
  if (descriptionHandle != nullptr) DisposeHandle(reinterpret_cast<Handle>(descriptionHandle));
  return err;
}

OSErr AddTextUserData(Movie target, const char* text, OSType type) {
  UserData userData = GetMovieUserData(target);
  if (userData == nullptr) return paramErr;
  Handle textHandle = nullptr;
  OSErr err = PtrToHand(text, &textHandle, static_cast<long>(std::strlen(text)));
  if (err != noErr) return err;
  err = AddUserDataText(userData, textHandle, type, 1, 0);
  DisposeHandle(textHandle);
  return err;
}

// One run of converted sound as media samples, taken from the output buffer itself.
OSErr AddSoundRun(Media media, Ptr* outputBuffer, UInt32 bytesWritten, UInt32 framesWritten, bool outputIsVariable,
                  const CompressionInfo& info, SoundDescriptionV1Handle description) {
  const TimeValue duration = outputIsVariable ? info.samplesPerPacket : 1;
  const long samples = outputIsVariable ? static_cast<long>(framesWritten)
                                        : static_cast<long>(info.samplesPerPacket) * static_cast<long>(framesWritten);
  return AddMediaSample(media, reinterpret_cast<Handle>(outputBuffer), 0, bytesWritten, duration,
                        reinterpret_cast<SampleDescriptionHandle>(description), samples, 0, nullptr);
}

// The part of the media that plays: the encoder's leading frames and the source's own
// lead-in (its edit, in output frames) are skipped, and the edit lasts as long as the
// source plays, so a sound keeps its time and no priming or padding is heard.
void PlayableRange(Media sourceMedia, Movie sourceMovie, UInt32 outputRate, const SoundConverterPrimeInfo& prime,
                   TimeValue mediaDuration, TimeValue* start, TimeValue* duration) {
  *start = 0;
  *duration = mediaDuration;
  Track sourceTrack = GetMediaTrack(sourceMedia);
  const TimeScale sourceScale = GetMediaTimeScale(sourceMedia);
  const TimeScale movieScale = GetMovieTimeScale(sourceMovie);
  SInt64 leadIn = 0;
  SInt64 playable = -1;
  if (sourceTrack != nullptr && sourceScale > 0 && movieScale > 0) {
    const TimeValue firstMediaTime = TrackTimeToMediaTime(0, sourceTrack);
    if (firstMediaTime > 0) leadIn = SInt64(firstMediaTime) * outputRate / sourceScale;
    const TimeValue trackDuration = GetTrackDuration(sourceTrack);
    if (trackDuration > 0) playable = (SInt64(trackDuration) * outputRate + movieScale / 2) / movieScale;
  }
  const SInt64 first = SInt64(prime.leadingFrames) + leadIn;
  SInt64 length = SInt64(mediaDuration) - first - SInt64(prime.trailingFrames);
  if (playable >= 0 && playable < length) length = playable;
  if (first >= mediaDuration || length <= 0) return;
  *start = static_cast<TimeValue>(first);
  *duration = static_cast<TimeValue>(length);
}

OSErr ConvertSoundTrack(FSSpec source, FSSpec destination) {
  OSErr err = noErr;
  SoundComponentData inputFormat{};
  SoundComponentData outputFormat{};
  Handle codecSettings = nullptr;
  Ptr decompressionParams = nullptr;
  UnsignedFixed outputRate = 0;
  CompressionInfo compressionInfo{};
  SoundDescriptionV1Handle outputDescription = nullptr;
  UInt32 sourceReadSize = 0;
  UInt32 outputBufferSize = 0;
  Ptr outputBuffer = nullptr;
  SoundFillState fillState{};
  SoundConverter converter = nullptr;
  Movie sourceMovie = nullptr;
  Media sourceMedia = nullptr;
  Handle importData = nullptr;
  Movie destinationMovie = nullptr;
  short fileRef = -1;
  Track soundTrack = nullptr;
  Media soundMedia = nullptr;
  bool outputIsVariable = false;
  bool done = false;
  SoundDescription sourceDescription{};
  UInt32 sourceRateHz = 0;
  ComponentInstance dialog = nullptr;
  UInt32 bytesWritten = 0;
  UInt32 framesWritten = 0;
  UInt32 outputFlags = 0;
  SoundConverterPrimeInfo prime{};

  EnterMovies();
  err = OpenSourceSoundMedia(&source, &importData, &sourceMovie, &sourceMedia);
  if (err != noErr) goto cleanUp;
  err = GetSourceSoundDescription(sourceMedia, &decompressionParams, &sourceDescription, &sourceRateHz);
  if (err != noErr) goto cleanUp;
  // A description without a rate (MP4-family files above 65535 Hz write 0) has the media's
  // time scale, which counts the sound's samples.
  if (sourceRateHz == 0 && GetMediaTimeScale(sourceMedia) > 0) {
    sourceRateHz = static_cast<UInt32>(GetMediaTimeScale(sourceMedia));
    if (sourceRateHz <= 0xFFFF) sourceDescription.sampleRate = sourceRateHz << 16;
  }
  // A rate above what a 16.16 value holds (88.2, 96 kHz) is told to the converter in whole
  // Hz; the formats' descriptions hold rates below 65536 Hz, so the output defaults to half
  // of it (44.1, 48 kHz), which also keeps the read size in range.
  if (sourceRateHz > 0xFFFF) {
    UInt32 rate = sourceRateHz;
    while (rate > 0xFFFF) rate /= 2;
    sourceDescription.sampleRate = rate << 16;
  }

  inputFormat.flags = 0;
  inputFormat.format = sourceDescription.dataFormat;
  inputFormat.numChannels = sourceDescription.numChannels;
  inputFormat.sampleSize = sourceDescription.sampleSize;
  inputFormat.sampleRate = sourceDescription.sampleRate;

  {
    dialog = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubTypeSound);
    if (dialog == nullptr) {
      // Without the component there are no settings to convert to.
      err = cantFindHandler;
      goto cleanUp;
    }
    Boolean yes = true;
    SCSetInfo(dialog, scSoundVBRCompressionOK, &yes);
    SCSetInfo(dialog, scSoundSampleRateChangeOK, &yes);
    // The source's rate and channels are the defaults the dialog opens with when nothing
    // is remembered.
    UnsignedFixed sourceRate = inputFormat.sampleRate;
    SInt16 sourceChannels = inputFormat.numChannels;
    SCSetInfo(dialog, scSoundSampleRateType, &sourceRate);
    SCSetInfo(dialog, scSoundChannelCountType, &sourceChannels);
    if (libraryState.savedSoundSettings != nullptr) {
      SCSetSettingsFromAtomContainer(dialog, libraryState.savedSoundSettings);
      DisposeHandle(libraryState.savedSoundSettings);
      libraryState.savedSoundSettings = nullptr;
    }
    SCSetSoundSource(dialog, source.name, sourceDescription.dataFormat, sourceDescription.sampleRate,
                     sourceDescription.numChannels, sourceDescription.sampleSize);
    if (SCRequestImageSettings(dialog) == userCanceledErr) {
      CloseComponent(dialog);
      err = noErr;
      goto cleanUp;
    }
    SCGetSettingsAsAtomContainer(dialog, &libraryState.savedSoundSettings);
    // Settings given by the settings variable that it could not take stop the conversion
    // (the settings kept are the current ones): converting to another format than the one
    // asked for would hide the mistake.
    if (const char* refusal = SoundSettingsRefusal(dialog); refusal != nullptr) {
      LogMessage("%s refused: %s", kSoundSettingsEnvironmentVariable, refusal);
      CloseComponent(dialog);
      err = paramErr;
      goto cleanUp;
    }
    SCGetInfo(dialog, scSoundCompressionType, &outputFormat.format);
    if (outputFormat.format == k8BitOffsetBinaryFormat) outputFormat.format = kSoundNotCompressed;
    SCGetInfo(dialog, scSoundChannelCountType, &outputFormat.numChannels);
    SCGetInfo(dialog, scSoundSampleSizeType, &outputFormat.sampleSize);
    SCGetInfo(dialog, scSoundInputSampleRateType, &outputFormat.sampleRate);
    if (outputFormat.sampleRate == 0) SCGetInfo(dialog, scSoundSampleRateType, &outputFormat.sampleRate);
    SCGetInfo(dialog, scCodecSettingsType, &codecSettings);
    outputFormat.flags = 0x80;
    outputFormat.sampleCount = 0;
    outputFormat.buffer = nullptr;
    outputFormat.reserved = 0;
    CloseComponent(dialog);
  }

  err = SoundConverterOpen(&inputFormat, &outputFormat, &converter);
  if (err != noErr) goto cleanUp;
  if (sourceRateHz > 0xFFFF) {
    err = SoundConverterSetInfo(converter, siInputSampleRateHz, &sourceRateHz);
    if (err != noErr) goto cleanUp;
  }
  SoundConverterSetInfo(converter, siClientAcceptsVBR, reinterpret_cast<void*>(1));
  SoundConverterSetInfo(converter, siCompressionSampleRate, &outputFormat.sampleRate);
  SoundConverterSetInfo(converter, siCompressionChannels, &outputFormat.numChannels);
  if (codecSettings != nullptr) {
    HLock(codecSettings);
    err = SoundConverterSetInfo(converter, siCompressionParams, *codecSettings);
    HUnlock(codecSettings);
    if (err != noErr) goto cleanUp;
  }
  if (decompressionParams != nullptr) SoundConverterSetInfo(converter, siDecompressionParams, decompressionParams);
  outputRate = outputFormat.sampleRate;
  SoundConverterGetInfo(converter, siCompressionOutputSampleRate, &outputRate);
  err = SoundConverterBeginConversion(converter);
  if (err != noErr) goto cleanUp;

  // The destination is replaced only once the new file holds a whole movie.
  err =
      CreateMovieFile(&destination, kMovieCreatorTVOD, smSystemScript,
                      createMovieFileDeleteCurFile | createMovieFileDontCreateResFile | createMovieFileReplaceWhenWhole,
                      &fileRef, &destinationMovie);
  if (err != noErr) goto cleanUp;
  soundTrack = NewMovieTrack(destinationMovie, 0, 0, 0x100);
  err = GetMoviesError();
  if (err != noErr) goto cleanUp;
  soundMedia = NewTrackMedia(soundTrack, SoundMediaType, static_cast<TimeScale>(outputRate >> 16), nullptr, 0);
  err = GetMoviesError();
  if (err != noErr) goto cleanUp;
  err = BeginMediaEdits(soundMedia);
  if (err != noErr) goto cleanUp;

  compressionInfo = CompressionInfo{};
  compressionInfo.recordSize = sizeof(CompressionInfo);
  outputDescription = reinterpret_cast<SoundDescriptionV1Handle>(NewHandleClear(kOutputDescriptionSize));
  err = MemError();
  if (err != noErr) goto cleanUp;
  err = SoundConverterGetInfo(converter, siCompressionFactor, &compressionInfo);
  if (err != noErr) goto cleanUp;

  HLock(reinterpret_cast<Handle>(outputDescription));
  {
    SoundDescriptionV1& d = **outputDescription;
    d.desc.descSize = kOutputDescriptionSize;
    d.desc.dataFormat = outputFormat.format;
    d.desc.version = 1;
    d.desc.numChannels = outputFormat.numChannels;
    d.desc.sampleSize = outputFormat.sampleSize;
    d.desc.compressionID = compressionInfo.compressionID;
    d.desc.sampleRate = outputRate;
    d.samplesPerPacket = compressionInfo.samplesPerPacket;
    d.bytesPerPacket = compressionInfo.bytesPerPacket;
    d.bytesPerFrame = UInt32(compressionInfo.bytesPerPacket) * UInt32(UInt16(outputFormat.numChannels));
    d.bytesPerSample = compressionInfo.bytesPerSample;
  }
  if (codecSettings != nullptr) {
    HUnlock(reinterpret_cast<Handle>(outputDescription));
    err = AddSoundDescriptionExtension(reinterpret_cast<SoundDescriptionHandle>(outputDescription), codecSettings,
                                       kSoundDescriptionWaveExtension);
    if (err != noErr) goto cleanUp;
    HLock(reinterpret_cast<Handle>(outputDescription));
  }
  outputIsVariable = (*outputDescription)->desc.compressionID == variableCompression;

  sourceReadSize = ((inputFormat.sampleRate >> 16) + 1000) * static_cast<UInt32>(inputFormat.numChannels) * 4;
  if (sourceReadSize < kMinReadSize) sourceReadSize = kMinReadSize;
  {
    UInt32 maxPacketSize = 0;
    SoundConverterGetInfo(converter, siCompressionMaxPacketSize, &maxPacketSize);
    outputBufferSize = 0;
    SoundConverterGetBufferSizes(converter, 65536, nullptr, nullptr, &outputBufferSize);
    if (maxPacketSize == 0) maxPacketSize = 65536;
    if (outputBufferSize < maxPacketSize) outputBufferSize = maxPacketSize;
  }
  outputBuffer = NewPtr(static_cast<Size>(outputBufferSize));
  err = MemError();
  if (err != noErr) goto cleanUp;

  fillState.media = sourceMedia;
  fillState.readTime = 0;
  fillState.endTime = GetMediaDuration(sourceMedia);
  fillState.sampleBufferSize = sourceReadSize;
  fillState.sourceLeft = true;
  fillState.variableSource = sourceDescription.compressionID == variableCompression;
  fillState.readError = noErr;
  fillState.sampleBuffer = NewHandle(static_cast<Size>(sourceReadSize));
  err = MemError();
  if (err != noErr) goto cleanUp;
  HLock(fillState.sampleBuffer);
  fillState.soundData.desc = inputFormat;
  fillState.soundData.desc.sampleCount = 0;
  fillState.soundData.desc.reserved = 0;
  fillState.soundData.desc.flags = kExtendedSoundData;
  fillState.soundData.desc.buffer = reinterpret_cast<UInt8*>(*fillState.sampleBuffer);
  fillState.soundData.recordSize = sizeof(ExtendedSoundComponentData);
  fillState.soundData.extendedFlags =
      kExtendedSoundBufferSizeValid | (fillState.variableSource ? kExtendedSoundCommonFrameSizeValid : 0);
  fillState.soundData.bufferSize = 0;

  do {
    err = SoundConverterFillBuffer(converter, FillBufferDataProc, &fillState, outputBuffer, outputBufferSize,
                                   &bytesWritten, &framesWritten, &outputFlags);
    if (err != noErr) break;
    if (!(outputFlags & kSoundConverterHasLeftOverData)) done = true;
    if (bytesWritten > 0) {
      err = AddSoundRun(soundMedia, &outputBuffer, bytesWritten, framesWritten, outputIsVariable, compressionInfo,
                        outputDescription);
      if (err != noErr) break;
    }
  } while (!done);
  {
    // A converter or media failure in the loop ends the conversion with that error: the sound
    // after it would be missing, and a movie that stops early is never made to look whole.
    const OSErr loopError = err != noErr ? err : fillState.readError;
    SoundConverterGetInfo(converter, siConverterPrimeInfo, &prime);
    SoundConverterEndConversion(converter, outputBuffer, &framesWritten, &bytesWritten);
    if (loopError == noErr && bytesWritten > 0) {
      err = AddSoundRun(soundMedia, &outputBuffer, bytesWritten, framesWritten, outputIsVariable, compressionInfo,
                        outputDescription);
    }
    const OSErr endError = EndMediaEdits(soundMedia);
    if (loopError != noErr) err = loopError;
    if (err == noErr) err = endError;
  }
  if (err != noErr) goto cleanUp;
  // A source that gave no sound at all (its packets damaged or missing) makes no movie: a
  // sound track without samples has no sample description, and players refuse the file.
  if (GetMediaSampleCount(soundMedia) == 0) {
    err = invalidMedia;
    goto cleanUp;
  }
  {
    const TimeValue mediaDuration = GetMediaDuration(soundMedia);
    TimeValue mediaStart = 0;
    TimeValue playDuration = mediaDuration;
    PlayableRange(sourceMedia, sourceMovie, outputRate >> 16, prime, mediaDuration, &mediaStart, &playDuration);
    err = InsertMediaIntoTrack(soundTrack, 0, mediaStart, playDuration, fixed1);
  }
  if (err != noErr) goto cleanUp;
  AddTextUserData(destinationMovie, "ConvertMovieSndTrack", kEncoderUserData);
  if (outputFormat.format == kMPEG4AudioFormat) {
    AddTextUserData(destinationMovie, "QuickTime 6.0 or greater", kRequiresUserData);
  }
  err = AddMovieResource(destinationMovie, fileRef, nullptr, nullptr);

cleanUp:
  if (converter != nullptr) SoundConverterClose(converter);
  if (fileRef != -1) CloseMovieFile(fileRef);
  if (fillState.sampleBuffer != nullptr) DisposeHandle(fillState.sampleBuffer);
  if (outputBuffer != nullptr) DisposePtr(outputBuffer);
  if (codecSettings != nullptr) DisposeHandle(codecSettings);
  if (decompressionParams != nullptr) DisposePtr(decompressionParams);
  if (outputDescription != nullptr) DisposeHandle(reinterpret_cast<Handle>(outputDescription));
  if (sourceMovie != nullptr) DisposeMovie(sourceMovie);
  if (destinationMovie != nullptr) DisposeMovie(destinationMovie);
  if (importData != nullptr) DisposeHandle(importData);
  return err;
}

}  // namespace

}  // namespace quorvel

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API int QUORVEL_CALL ConvertMP3ToAAC(const char* sourcePath, const char* destinationPath) {
  // No line and no guard, and lastErrorQT stays as it was; the frame only keeps other calls
  // out while the conversion works on the library's state (its saved sound settings).
  CallFrame frame(nullptr, Requires::Nothing, LastError::Kept);
  if (!frame) return 0;
  // Conversion needs no InitializeQT, so it wires the media layer's components itself.
  quorvel::platform::RegisterComponents();
  try {
    FSSpec source{};
    const PathOutcome sourceOutcome = MakeFileRecord(sourcePath, true, &source);
    if (sourceOutcome == PathOutcome::NotResolved) return 0;
    FSSpec destination{};
    const PathOutcome destinationOutcome =
        MakeFileRecord(destinationPath != nullptr ? destinationPath : "", false, &destination);
    // A path longer than a record's name would be cut, and a cut path may name another
    // file: nothing is read from or written to it.
    if (sourceOutcome == PathOutcome::Ready && destinationOutcome == PathOutcome::Ready) {
      (void)ConvertSoundTrack(source, destination);
    }
  } catch (...) {
    // Nothing may unwind into the host; the outcome is not reported either way.
  }
  return 1;
}

}  // extern "C"
