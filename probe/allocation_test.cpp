#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <set>

namespace {

int handlerCalls = 0;

// Frees nothing; gives up (removes itself) on its third call.
void stingyHandler() {
  if (++handlerCalls == 3) std::set_new_handler(nullptr);
}

// Asks for more than any address space holds: malloc fails without trying.
constexpr std::size_t kImpossible = SIZE_MAX / 2;

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

TEST(OperatorNew, ZeroBytesGiveDistinctPointers) {
  std::set<void*> seen;
  for (int i = 0; i < 4; ++i) {
    void* p = ::operator new(0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(seen.insert(p).second);
  }
  for (void* p : seen) ::operator delete(p);
}

TEST(OperatorNew, FailureAsksTheNewHandlerThenThrows) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer's allocator stops the program on such sizes";
  handlerCalls = 0;
  std::set_new_handler(stingyHandler);
  EXPECT_THROW((void)::operator new(kImpossible), std::bad_alloc);
  EXPECT_EQ(handlerCalls, 3);
  handlerCalls = 0;
  EXPECT_THROW((void)::operator new[](kImpossible), std::bad_alloc);  // no handler left
  EXPECT_EQ(handlerCalls, 0);
  // What the program's containers and strings allocate through.
  EXPECT_THROW(std::make_unique<char[]>(kImpossible), std::bad_alloc);
}

}  // namespace
