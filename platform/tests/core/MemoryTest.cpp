// Handles and pointers: sizes, contents across resizing, appending, and MemError.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "platform/MacMemory.h"

namespace {

// Exercises handles, which are reached through a master pointer and can be resized, and plain
// pointers, which are not resized here. MemError reflects the latest memory call, so each test
// reads it directly after the call it is checking. Contents are compared by explicit length, since
// the blocks carry no terminating zero.
TEST(HandleTest, NewHandleClearIsZeroedAndSized) {
  Handle h = NewHandleClear(64);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(MemError(), noErr);
  EXPECT_EQ(GetHandleSize(h), 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ((*h)[i], 0) << i;
  DisposeHandle(h);
  EXPECT_EQ(MemError(), noErr);
}

TEST(HandleTest, EmptyHandleStillHasAMasterPointer) {
  Handle h = NewHandle(0);
  ASSERT_NE(h, nullptr);
  // A non-null master pointer lets callers dereference an empty handle without a special case.
  EXPECT_NE(*h, nullptr);
  EXPECT_EQ(GetHandleSize(h), 0);
  DisposeHandle(h);
}

TEST(HandleTest, ResizingKeepsTheContents) {
  Handle h = NewHandle(4);
  std::memcpy(*h, "abcd", 4);
  // Growing from 4 bytes to 1 MiB may move the block, so the contents are reached through *h
  // afresh instead of a saved pointer.
  SetHandleSize(h, 1 << 20);
  ASSERT_EQ(MemError(), noErr);
  EXPECT_EQ(GetHandleSize(h), 1 << 20);
  EXPECT_EQ(std::memcmp(*h, "abcd", 4), 0);
  SetHandleSize(h, 2);
  EXPECT_EQ(GetHandleSize(h), 2);
  // Shrinking keeps the leading bytes that still fit.
  EXPECT_EQ(std::memcmp(*h, "ab", 2), 0);
  HLock(h);
  EXPECT_EQ(MemError(), noErr);
  HUnlock(h);
  DisposeHandle(h);
}

// PtrToHand makes the handle itself, so h starts out null; PtrAndHand then grows it from 5 to 10
// bytes and puts the new text at the end.
TEST(HandleTest, PtrToHandCopiesAndPtrAndHandAppends) {
  Handle h = nullptr;
  ASSERT_EQ(PtrToHand("movie", &h, 5), noErr);
  ASSERT_EQ(PtrAndHand(" file", h, 5), noErr);
  EXPECT_EQ(GetHandleSize(h), 10);
  EXPECT_EQ(std::string(*h, 10), "movie file");
  // A null source is accepted when there are no bytes to copy, and the size stays 10.
  EXPECT_EQ(PtrAndHand(nullptr, h, 0), noErr);
  EXPECT_EQ(GetHandleSize(h), 10);
  DisposeHandle(h);
}

// Every refused call says why through its result and MemError, and changes nothing.
TEST(HandleTest, RefusedCallsReportThroughMemError) {
  EXPECT_EQ(NewHandle(-1), nullptr);
  EXPECT_EQ(MemError(), paramErr);
  EXPECT_EQ(GetHandleSize(nullptr), 0);
  // A size of 0 is also what an empty handle reports, so only MemError tells the two apart.
  EXPECT_EQ(MemError(), nilHandleErr);
  SetHandleSize(nullptr, 8);
  EXPECT_EQ(MemError(), nilHandleErr);
  EXPECT_EQ(PtrAndHand("x", nullptr, 1), nilHandleErr);
  // Here the missing argument is the place to store a new handle, not a handle to work on, hence
  // paramErr instead of nilHandleErr.
  EXPECT_EQ(PtrToHand("x", nullptr, 1), paramErr);

  Handle h = NewHandle(3);
  SetHandleSize(h, -5);
  EXPECT_EQ(MemError(), paramErr);
  // The negative size was refused before anything changed, so the handle keeps its 3 bytes.
  EXPECT_EQ(GetHandleSize(h), 3);
  EXPECT_EQ(PtrAndHand("x", h, -1), paramErr);
  EXPECT_EQ(GetHandleSize(h), 3);
  DisposeHandle(h);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator aborts on such a request instead
  // An allocation that cannot be satisfied fails cleanly.
#if UINTPTR_MAX > 0xFFFFFFFFu
  EXPECT_EQ(NewHandle(static_cast<Size>(1) << 62), nullptr);
#else
  EXPECT_EQ(NewHandle(std::numeric_limits<Size>::max()), nullptr);  // 2 GiB: more than 32 bits leave free
#endif
  EXPECT_EQ(MemError(), memFullErr);
#endif
}

TEST(PointerTest, NewPtrClearAndDisposePtr) {
  Ptr p = NewPtrClear(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MemError(), noErr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0);
  DisposePtr(p);
  EXPECT_EQ(NewPtr(-1), nullptr);
  EXPECT_EQ(MemError(), paramErr);
}

}  // namespace
