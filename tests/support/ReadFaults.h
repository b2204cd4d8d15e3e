// Reads of one chosen file that fail partway, for tests of what a read failing in the middle
// of a sound does. The test program's own pread and copy_file_range come before the C
// library's (an executable's symbols are found first), pass every other file's reads through
// and count the bytes read of the chosen file; once that count reaches a mark, the chosen
// file's reads fail with EIO, or the file is cut short and its reads meet its new end.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::test {

enum class ReadFault {
  count,    // only count the bytes read
  ioError,  // every read from the mark on fails with EIO
  cut,      // at the mark the file is cut to half its size
};

// Watches the file at path (by device and inode, so any descriptor on it counts) from now on.
void WatchReads(const std::string& path, ReadFault fault, std::uint64_t mark);
// Bytes read of the watched file since WatchReads.
std::uint64_t BytesRead();
// Whether the fault has struck.
bool FaultStruck();
void StopWatchingReads();

}  // namespace quorvel::test
