// Command-line options: a reader that takes "--name VALUE" and "--name=VALUE" alike, and
// the parsers of the values the subcommands share.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::cli {

// A frame rate as a fraction: num / den frames per second.
struct Rate {
  std::int64_t num = 0;
  std::int64_t den = 1;
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};

// The bounds of --fps: a frame lasts at least one thousandth of a second (the unit of the
// library's times), and the rate must be a positive 16.16 fixed-point number.
constexpr double kMinFps = 1.0 / 65536.0;
constexpr double kMaxFps = 1000.0;
extern const char kFpsBounds[];

// Walks the arguments of one subcommand.
class ArgReader {
 public:
  ArgReader(const char* command, int argc, char** argv) : command_(command), argc_(argc), argv_(argv) {}

  // Moves to the next argument; false at the end.
  bool Next();
  // The current argument, without a "=VALUE" part when it is an option.
  const std::string& arg() const { return name_; }
  bool Is(const char* name) const { return name_ == name; }
  bool IsOption() const { return !literal_ && name_.size() > 1 && name_[0] == '-'; }
  // The value of the current option (from "=VALUE" or the next argument); null, with the
  // message written, when there is none.
  const char* Value();
  // An option that takes no value but was given one ("--quiet=x"): the message is written.
  bool RefuseValue();
  // Writes why the current argument is refused, with where the options are listed.
  void Refuse(const std::string& why) const;

 private:
  const char* command_;
  int argc_;
  char** argv_;
  int index_ = -1;
  std::string name_;
  std::string inlineValue_;
  bool hasInline_ = false;
  bool literal_ = false;  // after "--" every argument is a file name
};

bool ParseSize(const char* text, int* width, int* height);
bool ParseRate(const char* text, Rate* rate);
bool ParsePositive(const char* text, int* value);
bool ParseQuality(const char* text, int* quality);

// Frame index's display time in thousandths of a second: exact on average for any rate.
int FrameTime(long index, const Rate& rate);
// When grab slot `slot` is due, in nanoseconds from the start: exact for fractional rates.
std::int64_t SlotTime(long slot, const Rate& rate);
// The rate as the library's 16.16 fixed-point frames per second.
int FixedRate(const Rate& rate);

}  // namespace quorvel::cli
