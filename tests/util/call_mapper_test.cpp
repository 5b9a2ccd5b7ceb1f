/*
 * Checks mappers that resolve a library's entry points by name into numbered slots and share
 * finished bindings through a cache keyed by library name and table. ProbeMapper counts its initEx
 * runs and can make them fail, which shows whether a binding was newly built or reused. The cache
 * outlives a single test, so each count is compared with one taken at the start, and the tests
 * that bind use different name and table pairs.
 */
#include "util/security/call_mapper.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/util/error_capture.h"
#include "util/base/wy_error.h"

namespace {

enum : ulong { kAdd, kMul, kId };

// Slots need not follow table order.
const EntryPointName kArith[] = {{"fakeBindingMul", kMul}, {"fakeBindingAdd", kAdd}, {"fakeBindingId", kId}};
// The number is the entry count of the array, so it has to change when a name is added or removed.
const EntryTable kArithTable = {kArith, 3};
const EntryPointName kIdOnly[] = {{"fakeBindingId", 0}};
const EntryTable kIdTable = {kIdOnly, 1};
// The unknown name sits between two others, so resolution fails after one name has already been
// handled.
const EntryPointName kBroken[] = {{"fakeBindingAdd", 0}, {"fakeBindingNowhere", 1}, {"fakeBindingId", 2}};
const EntryTable kBrokenTable = {kBroken, 3};
const EntryPointName kAddOnly[] = {{"fakeBindingAdd", 0}};
const EntryTable kAddTable = {kAddOnly, 1};

// A mapper that counts its initEx runs and fails the first `failures`.
class ProbeMapper : public UtlLibCallMapper {
 public:
  int initEx() override {
    ++initExRuns;
    // With failures at 1, the first run returns 1 and the next returns 0.
    return failures-- > 0 ? 1 : 0;
  }
  // The table carries only names and slots, so the caller states the function type, which must
  // match the library's function.
  int call(ulong slot, int a, int b) { return entry<int (*)(int, int)>(slot)(a, b); }
  int id(ulong slot) { return entry<int (*)()>(slot)(); }
  int initExRuns = 0;
  int failures = 0;
};

TEST(CallMapper, CachesOnePerNameAndTableAndSharesTheHandle) {
  ErrorCapture errors;
  ulong before = callMapperCacheCount();
  ProbeMapper a, b, c, d;
  ASSERT_EQ(0, a.initialize(MARL_FAKE_BINDING1, &kArithTable));
  EXPECT_EQ(1, a.initExRuns);
  EXPECT_EQ(7, a.call(kAdd, 3, 4));
  EXPECT_EQ(12, a.call(kMul, 3, 4));
  EXPECT_EQ(1, a.id(kId));

  // Same name and table: the cached mapper, no second initEx.
  ASSERT_EQ(0, b.initialize(MARL_FAKE_BINDING1, &kArithTable));
  EXPECT_EQ(a.bound, b.bound);
  EXPECT_EQ(0, b.initExRuns);

  // Same file, another table: its own resolution over the same handle.
  ASSERT_EQ(0, c.initialize(MARL_FAKE_BINDING1, &kIdTable));
  EXPECT_NE(a.bound, c.bound);
  EXPECT_EQ(a.bound->handle, c.bound->handle);
  EXPECT_EQ(1, c.initExRuns);

  // Another file with the same table: another library answers.
  ASSERT_EQ(0, d.initialize(MARL_FAKE_BINDING2, &kArithTable));
  EXPECT_NE(a.bound->handle, d.bound->handle);
  // The same entry point answered 1 through the first library, so the code really comes from
  // another one.
  EXPECT_EQ(2, d.id(kId));

  // Four mappers add three entries, because b reuses the one made for a.
  EXPECT_EQ(before + 3, callMapperCacheCount());
  EXPECT_EQ(0u, errors.count());
}

TEST(CallMapper, MissingEntryPointPosts2734OnceAndCachesNothing) {
  ErrorCapture errors;
  ulong before = callMapperCacheCount();
  // The second attempt would post nothing if the first had left a failed binding in the cache.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ProbeMapper m;
    EXPECT_EQ(1, m.initialize(MARL_FAKE_BINDING2, &kBrokenTable));
    EXPECT_FALSE(m.isBound());
    EXPECT_EQ(0, m.initExRuns);
    EXPECT_EQ(before, callMapperCacheCount());
  }
  // Each attempt starts again and stops at the first missing name.
  ASSERT_EQ((std::vector<unsigned long>{2734, 2734}), errors.numbers());
}

TEST(CallMapper, UnloadableLibraryPosts2733AndBadArgumentsPostNothing) {
  ErrorCapture errors;
  ulong before = callMapperCacheCount();
  ProbeMapper m;
  EXPECT_EQ(1, m.initialize("/nonexistent/libmarlnothing.so", &kArithTable));
  ASSERT_EQ(std::vector<unsigned long>{2733}, errors.numbers());

  ProbeMapper n;
  EXPECT_EQ(1, n.initialize(nullptr, &kArithTable));
  EXPECT_EQ(1, n.initialize(MARL_FAKE_BINDING1, nullptr));
  EXPECT_EQ(1u, errors.count());
  EXPECT_EQ(before, callMapperCacheCount());

  CallMapper raw;
  std::string tooLong(1025, 'x');
  EXPECT_EQ(1, raw.setDLLName(tooLong.c_str()));
  // 1024 characters is the longest accepted name. Setting it opens nothing, as the next check
  // shows.
  EXPECT_EQ(0, raw.setDLLName(std::string(1024, 'x').c_str()));
  EXPECT_EQ(1, raw.setDLLEntryPoint("fakeBindingAdd", 0));  // nothing open
}

TEST(CallMapper, InitExFailureDiscardsTheResolutionAndTheNextCallRetries) {
  ErrorCapture errors;
  ulong before = callMapperCacheCount();
  ProbeMapper m;
  m.failures = 1;
  EXPECT_EQ(1, m.initialize(MARL_FAKE_BINDING2, &kAddTable));
  EXPECT_FALSE(m.isBound());
  EXPECT_EQ(before, callMapperCacheCount());
  // Without arguments, initialize uses the name and table kept from the failed call.
  ASSERT_EQ(0, m.initialize());
  EXPECT_EQ(2, m.initExRuns);
  EXPECT_EQ(9, m.call(0, 4, 5));
  EXPECT_EQ(before + 1, callMapperCacheCount());
}

}  // namespace
