// The tests' commands and temporary folders on Windows: commands run through
// cmd.exe, programs through CreateProcess, temporary folders under %TEMP%.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/testing/TestSupport.h"

namespace quorvel::testing {

std::string RunCommand(const std::string& command, int* status) {
  std::string output;
  if (status != nullptr) *status = -1;
  // Binary mode keeps the output's bytes as written, with no conversion of line ends.
  FILE* pipe = _popen(command.c_str(), "rb");
  if (pipe == nullptr) return output;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int rc = _pclose(pipe);
  if (status != nullptr) *status = rc;
  return output;
}

namespace {

// One argument as CreateProcess's command line parser reads it back.
std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there they are doubled and one more escapes the
    // quote, so one backslash and a quote become three backslashes and a quote. Before any other
    // character they are copied unchanged.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // Trailing backslashes are doubled so that the last one does not escape the closing quote.
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

struct PipeReader {
  HANDLE pipe;
  std::string* text;
};

DWORD WINAPI ReadPipe(LPVOID context) {
  auto* r = static_cast<PipeReader*>(context);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(r->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) r->text->append(buffer, got);
  return 0;
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, int timeoutMs, std::string* output) {
  if (args.empty()) return -1;
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + Quoted(a);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return -1;
  // The child inherits every inheritable handle, so the parent's read end is taken out; only the
  // write end is meant for it.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  // With the parent's copy closed, ReadFile in the reader thread ends once the last process
  // holding the write end is gone.
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return -1;
  }
  // The output is read on a thread of its own so that a program that writes much cannot
  // block on a full pipe while its end is awaited.
  std::string text;
  PipeReader reader{readEnd, &text};
  HANDLE thread = CreateThread(nullptr, 0, ReadPipe, &reader, 0, nullptr);
  const bool timedOut = WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0;
  if (timedOut) {
    TerminateProcess(process.hProcess, 1);
    // TerminateProcess only requests the end, so a second wait makes sure the process is gone.
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  if (thread != nullptr) {
    // The thread uses reader and text, which live on this stack frame, and the read end. It must
    // finish before the handle is closed and text is copied.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  CloseHandle(readEnd);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  if (output != nullptr) *output = text;
  return timedOut ? -1 : static_cast<int>(code);
}

bool RunQuietly(const std::string& command) { return std::system((command + " >NUL 2>&1").c_str()) == 0; }

bool HaveProgram(const std::string& name) {
  char found[MAX_PATH];
  // The extension is added only to a name that has none, so both "cmd" and "cmd.exe" are found.
  return SearchPathA(nullptr, name.c_str(), ".exe", MAX_PATH, found, nullptr) != 0;
}

// _putenv takes NAME=VALUE, and NAME= removes the variable.
void SetEnvironment(const std::string& name, const std::string& value) { _putenv((name + "=" + value).c_str()); }

void UnsetEnvironment(const std::string& name) { _putenv((name + "=").c_str()); }

std::string TemporaryRoot() {
  char path[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof path, path);
  // GetTempPathA returns 0 on failure and the needed size when the buffer is too small; both fall
  // back to the current folder.
  if (n == 0 || n > MAX_PATH) return ".";
  std::string root(path, n);
  while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root;
}

std::string MakeTempFolder(const std::string& prefix, const std::string& root) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = root + "\\" + prefix + "-";
    // Subtracting one leaves out the string's terminator, so the index runs from 0 to 35.
    for (int i = 0; i < 6; ++i) path += kLetters[random() % (sizeof kLetters - 1)];
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    // Only a name already taken is worth another draw, up to 100 in all; any other error would
    // recur and ends in an empty string.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return std::string();
}

}  // namespace quorvel::testing
