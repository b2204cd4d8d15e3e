// The Component Manager's table: which registration a type and subtype find, and which
// component closes an instance. Uses a type of its own, so the real components registered
// by other tests in the process stay out of the way.
#include <gtest/gtest.h>

#include "ComponentRegistry.h"
#include "platform/Components.h"

namespace {

constexpr OSType kTestType = FOUR_CHAR_CODE("tst ");
constexpr OSType kExact = FOUR_CHAR_CODE("exct");

// Instances are the addresses of these bytes; the tag says which component made one.
char gExactInstance, gAnyInstance;
OSType gAnySubType = 0;
int gExactCloses = 0, gAnyCloses = 0;

ComponentInstance AsInstance(char* p) { return reinterpret_cast<ComponentInstance>(p); }

OSErr OpenExact(OSType, ComponentInstance* ci) {
  *ci = AsInstance(&gExactInstance);
  return noErr;
}
OSErr OpenAny(OSType subType, ComponentInstance* ci) {
  gAnySubType = subType;
  if (subType == FOUR_CHAR_CODE("nope")) return invalidComponentID;
  *ci = AsInstance(&gAnyInstance);
  return noErr;
}
bool OwnsExact(ComponentInstance ci) { return ci == AsInstance(&gExactInstance); }
bool OwnsAny(ComponentInstance ci) { return ci == AsInstance(&gAnyInstance); }
OSErr CloseExact(ComponentInstance) {
  ++gExactCloses;
  return noErr;
}
OSErr CloseAny(ComponentInstance) {
  ++gAnyCloses;
  return noErr;
}

TEST(ComponentRegistry, ExactSubtypeFirstThenAnyAndCloseGoesToTheOwner) {
  using quorvel::core::ComponentFunctions;
  ComponentInstance ci = nullptr;
  EXPECT_EQ(OpenADefaultComponent(kTestType, kExact, &ci), invalidComponentID) << "nothing registered yet";
  EXPECT_EQ(ci, nullptr);

  // The registration for any subtype comes first, so the exact one must win by kind, not order.
  ASSERT_EQ(quorvel::core::RegisterComponent(
                ComponentFunctions{kTestType, quorvel::core::kAnyComponentSubType, OpenAny, OwnsAny, CloseAny}),
            noErr);
  ASSERT_EQ(quorvel::core::RegisterComponent(ComponentFunctions{kTestType, kExact, OpenExact, OwnsExact, CloseExact}),
            noErr);
  EXPECT_EQ(quorvel::core::RegisterComponent(ComponentFunctions{kTestType, kExact, nullptr, OwnsExact, CloseExact}),
            paramErr);

  ASSERT_EQ(OpenADefaultComponent(kTestType, kExact, &ci), noErr);
  EXPECT_EQ(ci, AsInstance(&gExactInstance));
  EXPECT_EQ(CloseComponent(ci), noErr);
  EXPECT_EQ(gExactCloses, 1);

  EXPECT_EQ(OpenDefaultComponent(kTestType, FOUR_CHAR_CODE("othr")), AsInstance(&gAnyInstance));
  EXPECT_EQ(gAnySubType, FOUR_CHAR_CODE("othr")) << "the open function is told the subtype asked for";
  EXPECT_EQ(CloseComponent(AsInstance(&gAnyInstance)), noErr);
  EXPECT_EQ(gAnyCloses, 1);
  EXPECT_EQ(OpenDefaultComponent(kTestType, FOUR_CHAR_CODE("nope")), nullptr) << "the open function may refuse";

  char stranger = 0;
  EXPECT_EQ(CloseComponent(AsInstance(&stranger)), invalidComponentID);
  EXPECT_EQ(CloseComponent(nullptr), invalidComponentID);
  EXPECT_EQ(OpenADefaultComponent(kTestType, kExact, nullptr), paramErr);
  EXPECT_EQ(OpenADefaultComponent(FOUR_CHAR_CODE("none"), kExact, &ci), invalidComponentID);
  EXPECT_EQ(ci, nullptr);

  // Registering the same type and subtype again replaces the entry.
  ASSERT_EQ(quorvel::core::RegisterComponent(ComponentFunctions{kTestType, kExact, OpenAny, OwnsAny, CloseAny}), noErr);
  EXPECT_EQ(OpenDefaultComponent(kTestType, kExact), AsInstance(&gAnyInstance));
}

}  // namespace
