// Folding of ".", ".." and repeated separators in a '/'-separated absolute path, by name alone
// (the file system is not looked at), so that one path names one file for every check and
// call made with it. Header only: the media layer's full-path call uses it, and so does the
// recorder, which links no part of the media layer.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvel::core {

// whole begins with '/'; the result is "/" or '/' followed by names joined by '/'.
inline std::string FoldAbsolutePath(const std::string& whole) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= whole.size()) {
    std::size_t next = whole.find('/', pos);
    if (next == std::string::npos) next = whole.size();
    std::string part = whole.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = next + 1;
  }
  std::string folded;
  for (const std::string& part : parts) folded += "/" + part;
  return folded.empty() ? "/" : folded;
}

}  // namespace quorvel::core
