// What the tests' support does the same way on every system: removing folders, the
// temporary folder's lifetime, the bytes of files.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/testing/TestSupport.h"

namespace quorvel::testing {

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

TempDir::TempDir(const std::string& prefix, const std::string& root) : path_(MakeTempFolder(prefix, root)) {}

TempDir::~TempDir() { RemoveTree(path_); }

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

}  // namespace quorvel::testing
