// What the tests and benchmarks share for working with files and programs: running a
// command through the shell and reading what it wrote and how it ended, a private temporary
// folder removed with everything in it, and the bytes of a file, read or written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

// Runs command through the shell and returns its standard output. *status, when given, gets
// the exit status, or -1 when the command could not be started or did not exit normally.
std::string RunCommand(const std::string& command, int* status = nullptr);

// Runs a program (looked up on PATH) with arguments, no shell between, and returns its exit
// status, or -1 when it could not run, did not exit normally or took longer than timeoutMs
// (it is then killed). *output, when given, gets its standard output.
int RunProgram(const std::vector<std::string>& args, int timeoutMs = 10000, std::string* output = nullptr);

// Runs command through the shell with its output and errors thrown away; true when it exits 0.
bool RunQuietly(const std::string& command);

// True when the shell finds the program on PATH.
bool HaveProgram(const std::string& name);

// Sets or removes a variable of this process's environment (setenv and unsetenv; _putenv on
// Windows).
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

// The folder temporary files go in: TMPDIR, or /tmp when it is not set.
std::string TemporaryRoot();

// A fresh folder under root (TemporaryRoot() unless given), removed with everything in it at
// the end of its scope. Its path is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quorvel-test", const std::string& root = TemporaryRoot());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fresh folder under root that the caller removes (RemoveTree); empty on failure.
std::string MakeTempFolder(const std::string& prefix, const std::string& root = TemporaryRoot());
// Removes path and everything below it; nothing happens when it does not exist.
void RemoveTree(const std::string& path);

// The bytes of the file at path; empty when it cannot be read.
std::string FileContents(const std::string& path);
std::vector<std::uint8_t> FileBytes(const std::string& path);
// Writes bytes to the file at path, replacing what it held; false when that failed.
bool WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace quorvel::testing
