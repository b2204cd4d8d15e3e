// The error codes the public header names are the media layer's own codes, and its paths
// take constant strings.
#include <string>

#include "platform/MacTypes.h"
#include "quorvel.h"
#include "support/LibraryFixture.h"

static_assert(int{QUORVEL_NO_ERROR} == int{noErr});
static_assert(int{QUORVEL_ERR_DISK_FULL} == int{dskFulErr});
static_assert(int{QUORVEL_ERR_IO} == int{ioErr});
static_assert(int{QUORVEL_ERR_BAD_NAME} == int{bdNamErr});
static_assert(int{QUORVEL_ERR_FILE_NOT_FOUND} == int{fnfErr});
static_assert(int{QUORVEL_ERR_WRITE_PROTECTED} == int{wPrErr});
static_assert(int{QUORVEL_ERR_BUSY} == int{fBsyErr});
static_assert(int{QUORVEL_ERR_DUPLICATE_NAME} == int{dupFNErr});
static_assert(int{QUORVEL_ERR_PARAM} == int{paramErr});
static_assert(int{QUORVEL_ERR_PERMISSION} == int{permErr});
static_assert(int{QUORVEL_ERR_WRITE_PERMISSION} == int{wrPermErr});
static_assert(int{QUORVEL_ERR_OUT_OF_MEMORY} == int{memFullErr});
static_assert(int{QUORVEL_ERR_NO_DIRECTORY} == int{dirNFErr});
static_assert(int{QUORVEL_ERR_USER_CANCELED} == int{userCanceledErr});
static_assert(int{QUORVEL_ERR_INVALID_DURATION} == int{invalidDuration});
static_assert(int{QUORVEL_ERR_INVALID_TIME} == int{invalidTime});
static_assert(int{QUORVEL_ERR_DATA_ENDED} == int{endOfDataReached});
static_assert(int{QUORVEL_ERR_NO_MOVIE_FOUND} == int{noMovieFound});
static_assert(int{QUORVEL_ERR_CODEC} == int{codecErr});
static_assert(int{QUORVEL_ERR_NO_CODEC} == int{noCodecErr});
static_assert(int{QUORVEL_ERR_INVALID_ARGUMENT} == int{kCVReturnInvalidArgument});
static_assert(int{QUORVEL_ERR_ALLOCATION_FAILED} == int{kCVReturnAllocationFailed});
static_assert(int{QUORVEL_ERR_INVALID_SIZE} == int{kCVReturnInvalidSize});

// Paths are const char*: a C++ host passes string literals and std::string::c_str() as they
// are (with char* this file would not compile, -Werror and -Wwrite-strings alike).
TEST_F(LibraryFixture, PathsTakeConstStrings) {
  const std::string path = "/nonexistent/quorvel/x.mov";
  EXPECT_EQ(CreateMovieFileQT(path.c_str()), 0);  // no session: refused
  EXPECT_EQ(AddMP3FileAsTrack("x.mp3"), 0);       // no media edits: refused
  EXPECT_EQ(FlattenMovieQT(path.c_str()), 0);
  DoLogging("text");
  EXPECT_EQ(TakeLines().front(), "?CreateMovieFileQT@@YGHPAD@Z enter");
}
