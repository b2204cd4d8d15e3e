// Start-up of the media layer and the names of its result codes.
#include <gtest/gtest.h>

#include <string>

#include "platform/QTML.h"

namespace {

// Starts and stops the media layer and asks for its version, watching a start count that goes from
// 0 to 1 and back and stays at 0 after an extra stop, then checks what Gestalt refuses and the
// texts for result codes.
TEST(MediaLayerStartUp, StartsAnswersItsVersionAndStops) {
  ASSERT_EQ(InitializeQTML(0), noErr);
  EXPECT_EQ(QTMLStartCount(), 1);
  SInt32 version = 0;
  EXPECT_EQ(Gestalt(gestaltQuickTime, &version), noErr);
  EXPECT_GE(version, 0x07000000);
  TerminateQTML();
  EXPECT_EQ(QTMLStartCount(), 0);
  TerminateQTML();  // an extra stop is harmless
  EXPECT_EQ(QTMLStartCount(), 0);
}

TEST(MediaLayerStartUp, GestaltRefusesWhatItDoesNotKnow) {
  SInt32 version = 0;
  EXPECT_EQ(Gestalt(FOUR_CHAR_CODE("sysv"), &version), gestaltUndefSelectorErr);
  EXPECT_EQ(Gestalt(gestaltQuickTime, nullptr), paramErr);
}

TEST(ResultCodes, HaveTheirNames) {
  EXPECT_EQ(std::string(GetStatusName(paramErr)), "paramErr");
  EXPECT_EQ(std::string(GetStatusName(dskFulErr)), "dskFulErr");
  EXPECT_EQ(std::string(GetStatusName(noErr)), "noErr");
  // A std::string is built from the result, so a code without a name must still give a real text
  // and not null.
  EXPECT_EQ(std::string(GetStatusName(12345)), "unknown");
}

}  // namespace
