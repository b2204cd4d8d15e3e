// Calls belong to one thread at a time: a call that arrives while another is inside the
// library is refused (result 0, its enter line alone, fBsyErr for its own thread) and
// leaves the running call's state alone.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "frame/CallFrame.h"
#include "support/LibraryFixture.h"
#include "support/Recorder.h"

using namespace quorvel;

namespace {

using LineList = std::vector<std::string>;

// Lines from both threads, kept apart by thread.
struct ThreadLines {
  std::mutex lock;
  std::thread::id first;
  LineList firstLines;
  LineList otherLines;
  // The first thread waits in this line until the other thread has made its calls.
  std::string waitIn;
  bool released = false;
  std::condition_variable wake;
};
ThreadLines* threadLines = nullptr;

int QUORVEL_CALL CaptureByThread(const char* line) {
  std::unique_lock<std::mutex> hold(threadLines->lock);
  const bool first = std::this_thread::get_id() == threadLines->first;
  (first ? threadLines->firstLines : threadLines->otherLines).emplace_back(line);
  if (first && threadLines->waitIn == line) {
    threadLines->wake.wait(hold, [] { return threadLines->released; });
  }
  return 0;
}

class OneThread : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    threadLines = &lines;
    SetupLogText(CaptureByThread);
  }
  void TearDown() override {
    SetupLogText(nullptr);
    threadLines = nullptr;
    LibraryFixture::TearDown();
  }
  ThreadLines lines;
};

// While InitializeQT works on one thread, the other thread's calls are refused; once it
// has returned they run.
TEST_F(OneThread, CallsFromAnotherThreadWhileOneIsInsideAreRefused) {
  lines.waitIn = "?InitializeQT@@YGHXZ after InitializeQTML";
  std::atomic<bool> inside{false};
  int started = -1;
  std::thread first([&] {
    {
      std::lock_guard<std::mutex> hold(lines.lock);
      lines.first = std::this_thread::get_id();
    }
    inside = true;
    started = InitializeQT();
  });
  // Wait until the first thread is held in its line.
  for (;;) {
    std::lock_guard<std::mutex> hold(lines.lock);
    if (inside && !lines.firstLines.empty() && lines.firstLines.back() == lines.waitIn) break;
  }
  EXPECT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 0);
  EXPECT_EQ(GetLastErrorQT(), kLibraryBusyErr);
  EXPECT_EQ(CreateCompressionSession(32, 32), 0);
  UninitializeQT();
  EXPECT_EQ(InitializeQT(), 0);
  EXPECT_EQ(MultipassYES(), 0);
  EXPECT_EQ(GetLastErrorQT(), kLibraryBusyErr);
  EXPECT_EQ(libraryState.qtInitCount, 0);
  {
    std::lock_guard<std::mutex> hold(lines.lock);
    EXPECT_EQ(lines.otherLines,
              (LineList{"?SetCodecParams@@YGHPAH0HHHHHHHH@Z enter", "?CreateCompressionSession@@YGHHH@Z enter",
                        "?UninitializeQT@@YGXXZ enter", "?InitializeQT@@YGHXZ enter"}));
    lines.otherLines.clear();
    lines.released = true;
  }
  lines.wake.notify_all();
  first.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(lines.firstLines, (LineList{"?InitializeQT@@YGHXZ enter", "?InitializeQT@@YGHXZ after InitializeQTML",
                                        "?InitializeQT@@YGHXZ after Gestalt", "?InitializeQT@@YGHXZ exit with true"}));
  EXPECT_EQ(libraryState.qtInitCount, 1);

  // The other thread's next call, with nobody inside, runs; the refusal is forgotten.
  EXPECT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
  EXPECT_EQ(GetLastErrorQT(), 0);
}

// A call made from the host's log callback during a call is refused the same way; the outer
// call goes on undisturbed, and once it has returned the thread reads its outcome.
TEST_F(LibraryFixture, CallFromTheLogCallbackIsRefused) {
  static int nestedResult = -1;
  static SInt32 nestedError = 0;
  ASSERT_EQ(InitializeQT(), 1);
  TakeLines();
  SetupLogText([](const char* line) QUORVEL_CALL -> int {
    LibraryFixture::Lines().emplace_back(line);
    if (std::string(line) == "?SetCodecParams@@YGHPAH0HHHHHHHH@Z enter") {
      nestedResult = CreateCompressionSession(16, 16);
      nestedError = GetLastErrorQT();
    }
    return 0;
  });
  EXPECT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
  EXPECT_EQ(nestedResult, 0);
  EXPECT_EQ(nestedError, kLibraryBusyErr);
  EXPECT_EQ(GetLastErrorQT(), 0);
  EXPECT_EQ(TakeLines(),
            (LineList{"?SetCodecParams@@YGHPAH0HHHHHHHH@Z enter", "?CreateCompressionSession@@YGHHH@Z enter",
                      "?SetCodecParams@@YGHPAH0HHHHHHHH@Z exit with true"}));
  EXPECT_NE(libraryState.sessionOptions, nullptr);
  EXPECT_EQ(libraryState.compressionSession, nullptr);
}

// Two hosts' threads recording at once, each call racing the other's: every call either
// runs whole or is refused, nothing crashes, and afterwards a recording on one thread works.
TEST_F(LibraryFixture, TwoThreadsRecordingAtOnceCorruptNothing) {
  SetupLogText(nullptr);
  TempDir dir;
  auto host = [&dir](int id) {
    const std::string path = dir.File("thread" + std::to_string(id) + ".mov");
    std::vector<std::uint8_t> frame = HostFrame(16, 16, id);
    for (int round = 0; round < 40; ++round) {
      InitializeQT();
      SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, round % 3 == 0 ? 1 : 0, 0x200, 0, 0, 0);
      CreateCompressionSession(16, 16);
      CreateMovieFileQT(const_cast<char*>(path.c_str()));
      BeginMediaEditsQT(0);
      const bool multi = MultipassYES() != 0;
      for (int pass = 0; pass < 3; ++pass) {
        if (multi) BeginPassQT();
        for (int i = 0; i < 3; ++i) CompressFrame(i * 33, 33, frame.data());
        if (AnotherPassRequired() == 0) break;
      }
      EndMediaEditsQT();
      CloseMovieFileQT();
      DestroyCompressionSession();
      UninitializeQT();
    }
  };
  std::thread a(host, 1);
  std::thread b(host, 2);
  a.join();
  b.join();
  while (libraryState.qtInitialized) UninitializeQT();
  std::string step;
  EXPECT_TRUE(RecordMovie(RecordingPlan{}, dir.File("after.mov"), &step)) << step;
}

}  // namespace
