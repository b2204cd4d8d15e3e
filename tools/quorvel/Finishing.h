// The sound and flattening steps of the quorvel tool: `record --audio FILE`, `flatten MOVIE`
// and the demo's tone track.
#pragma once

namespace quorvel::cli {

// Adds the sound file at path to the recording whose media edit span is open; 0 on success,
// else the exit status (the message is written).
int AddSoundFile(const char* path);

// Flattens the finished movie at path in place; 0 on success, else the exit status.
int FlattenMovieFile(const char* path);

// `quorvel flatten MOVIE`.
int FlattenCommand(int argc, char** argv);

// Adds a generated tone lasting seconds to the demo's recording, written first as a WAV file
// in a private temporary directory that is gone when the call returns. 0 on success, else
// the exit status.
int AddDemoTone(double seconds);

}  // namespace quorvel::cli
