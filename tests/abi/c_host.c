/* A host written in C: drives the library through its installed header and checks the
 * lines and results it sees. */
#include <quorvel.h>
#include <stdio.h>
#include <string.h>

/* Runs one fixed sequence of calls against the library, with Capture installed as the log
   callback, and compares the captured lines and return values with literals. The order matters:
   each step relies on the library state left by the one before, and ExpectLines empties the
   capture for the next step. */
#define MAX_LINES 64
static char lines[MAX_LINES][160];
static int lineCount = 0;
static int failures = 0;

static int QUORVEL_CALL Capture(const char* line) {
  if (lineCount < MAX_LINES) {
    strncpy(lines[lineCount], line, sizeof lines[0] - 1);
    /* strncpy adds no terminator when the line fills the buffer, so longer lines are cut to 159
       characters here. */
    lines[lineCount][sizeof lines[0] - 1] = '\0';
  }
  /* Counts lines past MAX_LINES too, so an overflow still shows up as a wrong count. */
  ++lineCount;
  return 0;
}

static void Expect(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "c_host: %s\n", what);
    ++failures;
  }
}

static void ExpectLines(const char* const* expected, int count, const char* what) {
  int i;
  int same = lineCount == count;
  /* Stops at the first difference, and compares nothing when the counts already differ. */
  for (i = 0; same && i < count; ++i) same = strcmp(lines[i], expected[i]) == 0;
  if (!same) {
    fprintf(stderr, "c_host: %s: got %d lines\n", what, lineCount);
    for (i = 0; i < lineCount && i < MAX_LINES; ++i) fprintf(stderr, "  %s\n", lines[i]);
    ++failures;
  }
  lineCount = 0;
}

int main(void) {
  static const char* const refused[] = {"?CompressFrame@@YGHHHPAX@Z enter"};
  static const char* const start[] = {"?InitializeQT@@YGHXZ enter", "?InitializeQT@@YGHXZ after InitializeQTML",
                                      "?InitializeQT@@YGHXZ after Gestalt", "?InitializeQT@@YGHXZ exit with true"};
  static const char* const options[] = {"?SetCodecParams@@YGHPAH0HHHHHHHH@Z enter",
                                        "?SetCodecParams@@YGHPAH0HHHHHHHH@Z exit with true"};
  static const char* const stop[] = {"?UninitializeQT@@YGXXZ enter", "?UninitializeQT@@YGXXZ exit"};
  static const char* const logging[] = {"?DoLogging@@YGXPAD@Z enter", "?DoLogging@@YGXPAD@Z exit"};

  Expect(SetupLogText(Capture) == Capture, "SetupLogText returns the callback");
  Expect(GetLastErrorQT() == 0, "no error after load");
  Expect(CompressFrame(0, 33, NULL) == 0, "CompressFrame refused before start-up");
  ExpectLines(refused, 1, "refused CompressFrame");

  Expect(InitializeQT() == 1, "InitializeQT succeeds");
  ExpectLines(start, 4, "start-up lines");
  Expect(SetCodecParams(NULL, NULL, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0) == 1, "SetCodecParams succeeds");
  ExpectLines(options, 2, "options lines");
  /* A zero side fails the size check before any session is made, yet the options are released on
     that path as well; the 64 x 48 attempt below fails for lack of them. */
  Expect(CreateCompressionSession(0, 0) == 0, "a zero-sized session is refused by the encoder");
  Expect(GetLastErrorQT() != 0, "the encoder's status is kept");
  Expect(CreateCompressionSession(64, 48) == 0, "options were consumed by the failed attempt");
  /* Discards the lines of both session attempts, which are not compared. */
  lineCount = 0;
  UninitializeQT();
  ExpectLines(stop, 2, "shut-down lines");

  DoLogging("text");
  ExpectLines(logging, 2, "DoLogging lines");
  Expect(SetupLogText(NULL) == NULL, "logging off");
  DoLogging(NULL);
  /* Holds only because the ExpectLines call above reset the count. */
  Expect(lineCount == 0, "no lines with logging off");

  if (failures == 0) printf("c_host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
