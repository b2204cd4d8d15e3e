// Import of a sound file that is not a movie (MP3, WAV, AIFF, AAC in ADTS, FLAC, Ogg, ...):
// what the movie layer needs to make a sound track of it. The importer knows nothing of the
// movie model; the movie layer turns an ImportedSound into a track of an in-memory movie.
#pragma once

#include <string>
#include <vector>

#include "Os.h"
#include "platform/MacTypes.h"

namespace quorvel::sound {

// One packet of the sound media: its bytes at `offset` in the data file, `duration` PCM
// frames. Uncompressed formats use one packet per chunk of frames (see framesPerPacket).
struct ImportedPacket {
  UInt64 offset = 0;
  UInt32 size = 0;
  UInt32 duration = 0;
};

struct ImportedSound {
  ImportedSound() = default;
  ~ImportedSound();  // closes dataFile
  ImportedSound(ImportedSound&& other) noexcept;
  ImportedSound& operator=(ImportedSound&& other) noexcept;
  ImportedSound(const ImportedSound&) = delete;
  ImportedSound& operator=(const ImportedSound&) = delete;

  // The sound sample description as it is stored in a movie file ('stsd' entry, big-endian,
  // from its size field through its extension atoms such as 'wave'), and its format code.
  std::vector<UInt8> description;
  OSType format = 0;
  UInt32 sampleRate = 0;  // also the media time scale
  UInt16 channels = 0;
  // Packets in decode order. For PCM formats a "packet" is a run of whole frames
  // (duration = frames, size = frames * bytes per frame); the movie layer stores PCM with one
  // media sample per frame, as QuickTime does.
  std::vector<ImportedPacket> packets;
  bool constantFramesPerPacket = false;  // every packet lasts packets[0].duration
  // The playable part, in media units: from mediaStart (the encoder delay) for
  // playableDuration frames (without the final padding). Equal to the packets' total when
  // the file records no delay or padding. Counted in decoded frames: for MP3 the start also
  // holds the 529 frames by which a layer III decoder's output lags the encoder's input.
  SInt64 mediaStart = 0;
  SInt64 playableDuration = 0;
  // Where the packet bytes are: the source file, open (read at the packets' offsets), or an
  // unlinked temporary file holding decoded PCM. Not open when there is none.
  os::File dataFile;
  bool dataIsDecoded = false;  // the source's codec has no sound description: decoded to PCM
  std::string codecName;       // libavcodec's name of the source codec, for messages
  // Streams of the file besides this sound (pictures, other sound, text; not cover art in
  // tags): a movie made of the file would have that many tracks more.
  int otherStreams = 0;
};

// Reads the sound file at path (decided by its content, not its name). noErr, or
// fnfErr / permErr / ioErr for a file that cannot be opened or read, noMovieFound for a file
// that holds no sound, invalidMovie for a sound file too corrupt to import, noCodecErr for a
// sound coded in a way no decoder here knows, dskFulErr when decoded sound does not fit into
// the temporary directory, memFullErr.
[[nodiscard]] OSErr ImportSoundFile(const char* path, ImportedSound* out);

}  // namespace quorvel::sound
