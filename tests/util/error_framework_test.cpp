// The per-thread error lists: keeping rules, out-of-memory without
// allocation, ranking, moving and copying, and nested installation.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/base/ram.h"
#include "util/base/wy_thread.h"

namespace {

// Checks how error lists take in, drop, rank, move and render records. Each test makes a list
// current for its thread, mostly through a scope object, and posts with addError or addWarning,
// which return a record that values are then streamed into. A list made with 0 stops keeping
// records after its first error, while one made with 1 keeps them all. Running out of memory is
// held as a pending condition on the list, not as a record, so count and errorCount can differ.
const ushort* W(const char16_t* s) { return reinterpret_cast<const ushort*>(s); }

struct Installed {
  explicit Installed(unsigned keepAll) : list(nullptr, keepAll) { WyErrorKeeper::setErrorList(&list); }
  ~Installed() { WyErrorKeeper::giveUpErrorList(); }
  WyErrorList list;
};

// warning, warning, error, error, warning with a value each.
std::vector<WyError*> postFive() {
  std::vector<WyError*> got;
  got.push_back(addWarning(1));
  got.push_back(addWarning(2));
  got.push_back(addError(3, W(u"e %s1")));
  got.push_back(addError(4, W(u"e %s1")));
  got.push_back(addWarning(5));
  // Streaming is done without looking at what was returned: a posting that was not kept yields
  // DummyError, which swallows the value.
  for (WyError* e : got) *e << "v";
  return got;
}

TEST(UtilErrorList, FirstErrorAndKeepAllModes) {
  {
    Installed first(0);
    std::vector<WyError*> got = postFive();
    // Both warnings and error 3 are kept. After that error, neither error 4 nor warning 5 is
    // recorded.
    ASSERT_EQ(first.list.count, 3UL);
    EXPECT_EQ(got[3], &DummyError);
    EXPECT_EQ(got[4], &DummyError);
    EXPECT_STREQ(first.list.at(2)->getErrorText(), "e v");
    EXPECT_EQ(first.list.getErrorsMix(), 1);
    EXPECT_EQ(first.list.warningCount, 2UL);
    EXPECT_EQ(first.list.errorCount, 1UL);
    EXPECT_EQ(DummyError.text.length, 0UL);  // values given to it are dropped
  }
  {
    Installed all(1);
    postFive();
    ASSERT_EQ(all.list.count, 5UL);
    std::vector<ushort> numbers;
    for (ulong i = 0; i < 5; ++i) numbers.push_back(all.list.at(i)->number);
    EXPECT_EQ(numbers, (std::vector<ushort>{1, 2, 3, 4, 5}));
    EXPECT_EQ(all.list.getErrorsMix(), 1);
    // The errors sit at positions 2 and 3, both after position 1, so they become warnings and the
    // mix goes from 1, errors with warnings, to 3, warnings only.
    all.list.setWarningAfterPos(1);
    EXPECT_EQ(all.list.errorCount, 0UL);
    EXPECT_EQ(all.list.warningCount, 5UL);
    EXPECT_EQ(all.list.getErrorsMix(), 3);
    EXPECT_TRUE(all.list.isWarningOnly());
  }
}

TEST(UtilErrorList, OutOfMemoryIsPendingWithoutARecord) {
  Installed first(0);
  addError(7);
  // With 0 the very next allocation fails, which is the one for the new record.
  ramInjectFailure(0);
  EXPECT_EQ(addError(8), &DummyError);  // the record cannot be made
  ramInjectFailure(-1);
  EXPECT_EQ(first.list.count, 0UL);  // the earlier error made way
  // MemoryError is a shared object, not a record made for this list, so code that receives it must
  // not delete it.
  EXPECT_EQ(WyErrorKeeper::getLastError(), &MemoryError);
  EXPECT_EQ(WyErrorKeeper::getLastErrorNumber(), 30190);
  EXPECT_STREQ(MemoryError.getErrorText(), "Out Of Memory");
  EXPECT_TRUE(first.list.isExistingError());
  EXPECT_EQ(first.list.getErrorsMix(), 0);
  // A second failure while pending changes nothing.
  ramAddMemoryError();
  EXPECT_EQ(first.list.errorCount, 1UL);
  // Removing the last error clears the pending condition, and since no record is left the next
  // call returns null.
  EXPECT_EQ(first.list.removeLastError(), &MemoryError);
  EXPECT_EQ(first.list.removeLastError(), nullptr);
  EXPECT_FALSE(first.list.isExistingError());
}

TEST(UtilErrorList, OutOfMemoryBecomesAWarningRecord) {
  Installed all(1);
  addError(9);
  ramAddMemoryError();
  ramAddMemoryError();
  // One record plus one pending condition makes 2. The second memory failure adds nothing.
  EXPECT_EQ(all.list.errorCount, 2UL);
  all.list.changeErrorsToWarnings();
  // The conversion turns the pending condition into a real record at the end, so count rises from
  // 1 to 2 and the record carries number 2 instead of 30190.
  ASSERT_EQ(all.list.count, 2UL);
  EXPECT_EQ(all.list.memoryPending, 0);
  EXPECT_EQ(all.list.at(1)->number, 2);
  EXPECT_STREQ(all.list.at(1)->getErrorText(), "Out Of Memory");
  EXPECT_EQ(all.list.warningCount, 2UL);
  EXPECT_EQ(all.list.errorCount, 0UL);
}

TEST(UtilErrorList, RankingByState) {
  auto make = [](const char16_t* state, long order) {
    auto* e = new WyError(1, W(u""), wyErrorTypeError, 0, 0);
    if (state) e->setSqlState(W(state), 0);
    // Set by hand so that the case table, not the order of creation, decides the sequence.
    e->order1 = order;
    return e;
  };
  // A result of -1 ranks a first, 1 ranks b first and 0 is a tie. State class alone does not
  // settle it: 01S01 ranks ahead of 42000, while 01000 ranks behind 08S01.
  struct Case {
    const char16_t *a, *b;
    long orderA, orderB;
    short want;
  } cases[] = {
      {u"08S01", u"01000", 0, 0, -1}, {u"01000", u"08S01", 0, 0, 1},  {u"42S02", u"01004", 0, 0, -1},
      {u"IM002", u"01000", 0, 0, -1}, {u"01004", u"01000", 5, 2, 1},  {nullptr, nullptr, 1, 1, 0},
      {u"01S01", u"42000", 0, 0, -1}, {u"HY000", u"IM001", 0, 0, -1},
  };
  for (const auto& c : cases) {
    WyError* a = make(c.a, c.orderA);
    WyError* b = make(c.b, c.orderB);
    EXPECT_EQ(a->compare(b), c.want);
    delete a;
    delete b;
  }
}

TEST(UtilErrorList, MoveAndCopyCarryRecordsAndPendingCondition) {
  // This list is never installed, so it receives records only through the copy.
  WyErrorList target(nullptr, 1);
  Installed src(1);
  addError(11, W(u"one"));
  addWarning(12);
  src.list.at(0)->setSqlState(STATE_28000_UTF16STRING, 46);
  ramAddMemoryError();

  target.copyErrorsFromList(&src.list);
  ASSERT_EQ(target.count, 2UL);
  // The pending condition is copied too but stays outside count, which covers the two records
  // alone.
  EXPECT_EQ(target.memoryPending, 1);
  EXPECT_EQ(src.list.count, 2UL);
  EXPECT_STREQ(target.at(0)->getErrorText(), "one");
  EXPECT_STREQ(target.at(0)->getInterfaceCode(), "28000");
  EXPECT_TRUE(target.at(1)->isWarning());

  WyErrorList moved(nullptr, 1);
  moved.moveErrorsFromList(&src.list);
  EXPECT_EQ(src.list.count, 0UL);
  EXPECT_EQ(src.list.memoryPending, 0);
  EXPECT_EQ(src.list.errorCount, 0UL);
  ASSERT_EQ(moved.count, 2UL);
  // A moved record must name its new list as owner, as the source no longer holds it.
  EXPECT_EQ(moved.at(0)->owner, &moved);
  EXPECT_EQ(moved.errorCount, 2UL);  // one record and the pending condition
  moved.moveLastErrorToPos(0);
  EXPECT_EQ(moved.at(0)->number, 12);
  // The installed list is src.list, which the move has emptied, so there is no record to extend.
  // DummyError comes back in place of null and can still be streamed into.
  EXPECT_EQ(appendTextToErrorAtPos(1, 5), &DummyError);
}

TEST(UtilErrorList, Utf8ValueThatDoesNotConvertFallsBackOrIsUnknown) {
  {
    Installed all(1);
    WyError* e = addError(20, W(u"v=%s1"));
    *e << "\xE9t\xE9";  // Latin-1 bytes, not UTF-8
    ASSERT_EQ(all.list.count, 1UL);  // the conversion's own record went again
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(e->getErrorTextW())).substr(0, 2), u"v=");
    EXPECT_NE(std::string(e->getErrorText()), "v=<unknown>");
  }
  {
    Installed first(0);
    WyError* e = addError(21, W(u"v=%s1"));
    *e << "\xE9t\xE9";
    // A first-error list also ends with just the one record, but here the value is rendered as
    // <unknown> instead of through the fallback.
    ASSERT_EQ(first.list.count, 1UL);
    EXPECT_STREQ(e->getErrorText(), "v=<unknown>");
  }
}

TEST(UtilErrorKeeper, NestedInstallationOnTwoThreads) {
  auto run = [](ushort base, std::vector<ushort>* seen) {
    // The owners are the integers 1 and 2 cast to pointers. They serve as tags, read back below to
    // tell which list is current.
    WyErrorList outer(reinterpret_cast<void*>(1), 1), inner(reinterpret_cast<void*>(2), 1);
    WyErrorKeeper::setErrorList(&outer);
    addError(base);
    WyErrorKeeper::setErrorList(&inner);
    addError(static_cast<ushort>(base + 1));
    seen->push_back(static_cast<ushort>(reinterpret_cast<uintptr_t>(WyErrorKeeper::getOwnerOfList())));
    // Giving up a list returns it and makes the one installed before it current again, so the next
    // error goes to outer.
    EXPECT_EQ(WyErrorKeeper::giveUpErrorList(), &inner);
    addError(static_cast<ushort>(base + 2));
    seen->push_back(static_cast<ushort>(reinterpret_cast<uintptr_t>(WyErrorKeeper::getOwnerOfList())));
    EXPECT_EQ(WyErrorKeeper::giveUpErrorList(), &outer);
    EXPECT_EQ(WyErrorKeeper::current(), nullptr);
    EXPECT_EQ(findThreadInfo(), nullptr);  // both registrations released
    seen->push_back(static_cast<ushort>(outer.count));
    seen->push_back(static_cast<ushort>(inner.count));
    seen->push_back(outer.at(1)->number);
  };
  std::vector<ushort> a, b;
  std::thread ta(run, 100, &a), tb(run, 200, &b);
  ta.join();
  tb.join();
  // For base 100, outer receives 100 and 102 and inner receives 101. That gives owners 2 then 1,
  // counts 2 and 1, and 102 as the second record of outer.
  EXPECT_EQ(a, (std::vector<ushort>{2, 1, 2, 1, 102}));
  EXPECT_EQ(b, (std::vector<ushort>{2, 1, 2, 1, 202}));
}

TEST(UtilErrorKeeper, AppendedTextRestartsPlaceholders) {
  Installed all(1);
  *addError(30, W(u"a %s1")) << "x";
  // The appended text counts its placeholders from 1 again, so y fills its own %s1 and not the one
  // x has already filled.
  WyError* e = WyErrorKeeper::appendTextToLastError(W(u"; b %s1"));
  *e << "y";
  EXPECT_STREQ(e->getErrorText(), "a x; b y");
  WyString joined;
  addError(31, W(u"second"));
  ASSERT_EQ(all.list.concatErrors(&joined, '|'), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(joined.buffer), joined.length), "a x; b y|second");
  // Error 31 moves from the error count to the warning count, and clearing it must then lower the
  // warning count.
  WyErrorKeeper::setLastErrorType(wyErrorTypeWarning);
  EXPECT_EQ(all.list.warningCount, 1UL);
  WyErrorKeeper::clearLastError();
  EXPECT_EQ(all.list.count, 1UL);
  EXPECT_EQ(all.list.warningCount, 0UL);
  // A result of 0 posts nothing, while -1 is reported as 1 and leaves error 2810 on the list.
  EXPECT_EQ(UtlThreadCreateFail(0), 0);
  EXPECT_EQ(UtlThreadCreateFail(-1), 1);
  EXPECT_EQ(WyErrorKeeper::getLastErrorNumber(), 2810);
  EXPECT_STREQ(WyErrorKeeper::getLastError()->getInterfaceCode(), "HY000");
}

}  // namespace
