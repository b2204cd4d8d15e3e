// Message framing between the library and the dialog helper.
#include "ui/DialogProtocol.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::ui::protocol {

// Moves whole messages over a stream socket, which may split them anywhere. WriteMessage gathers
// header, payload and extra into one send and carries on after a partial one, so extra arrives as
// the tail of the payload. On the other side ReadHeader comes first, and its length tells how much
// to ask of ReadExactly.
bool WriteMessage(int fd, Kind kind, const void* payload, std::size_t length, const void* extra,
                  std::size_t extraLength) {
  if (length + extraLength > kMaxPayload) return false;
  Header header{kind, static_cast<std::uint32_t>(length + extraLength)};
  iovec parts[3] = {
      {&header, sizeof header}, {const_cast<void*>(payload), length}, {const_cast<void*>(extra), extraLength}};
  int first = 0;
  while (first < 3) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<std::size_t>(3 - first);
    // No SIGPIPE when the other side has gone: the write fails instead.
    ssize_t written = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(written);
    // Skips parts sent in full, empty ones included, then trims the next: after 12 bytes of an
    // 8-byte header and a 10-byte payload, 6 payload bytes remain.
    while (first < 3 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 3) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

bool ReadExactly(int fd, void* data, std::size_t length) {
  auto* bytes = static_cast<char*>(data);
  while (length > 0) {
    ssize_t got = read(fd, bytes, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

bool ReadHeader(int fd, Header* header) { return ReadExactly(fd, header, sizeof *header); }

}  // namespace quorvel::ui::protocol
