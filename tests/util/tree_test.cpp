// The B-tree on a temporary file against std::map / std::multimap, and the
// positional B-tree against a map of positions, at the smallest and the
// largest fan-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/storage/wy_ptree.h"
#include "util/storage/wy_tree.h"

namespace {

// Key and data lengths with the sizes expected from them. The rows fit a node of (fanOut - 1) *
// entry + 24 bytes: 48 * 32 + 24 = 1560 in the first, 2 * 1008 + 24 = 2040 in the third. That
// third node would run from 16 to 2056, across the 2048 mark, and is expected at 2048 instead; the
// others end below the mark and start at 16.
struct Shape {
  ushort key, data;
  bool marks;
  ushort entry, fanOut, nodeSize;
  ulong firstNode;
};

TEST(Tree, SizesFromKeyAndDataLengths) {
  const Shape shapes[] = {
      {8, 8, true, 32, 49, 1560, 16},
      {8, 0, false, 16, 49, 792, 16},
      {500, 492, true, 1008, 3, 2040, 2048},
      {100, 20, false, 128, 16, 1944, 16},
  };
  for (const Shape& s : shapes) {
    WyTree t(s.key, s.data, nullptr, s.marks, 0, 0);
    EXPECT_EQ(t.entrySize(), s.entry) << s.key;
    EXPECT_EQ(t.fanOut(), s.fanOut) << s.key;
    EXPECT_EQ(t.nodeSize(), s.nodeSize) << s.key;
    // The extra data byte keeps the vector from being empty in the row with data length 0.
    std::vector<uchar> key(s.key, 1), data(s.data + 1, 2);
    // Starts at a value that add must overwrite, so an untouched result shows.
    unsigned existed = 9;
    ASSERT_EQ(t.add(key.data(), data.data(), &existed), 0);
    EXPECT_EQ(existed, 0u);
    EXPECT_EQ(t.rootOffset(), s.firstNode) << s.key;
  }
}

// Keys of the given length ordering as the value v: big-endian v, then a
// filling derived from v.
std::vector<uchar> keyOf(ulong v, ushort len, bool bigEndian) {
  std::vector<uchar> k(len);
  // With the high byte first, a bytewise compare orders keys as the numbers do: 255 ends in 00 FF
  // and sorts before 256, which ends in 01 00. The filling depends only on v and the index, so
  // equal values give equal keys. len must be at least 8.
  if (bigEndian) {
    for (int i = 0; i < 8; ++i) k[i] = static_cast<uchar>(v >> (56 - 8 * i));
    for (ushort i = 8; i < len; ++i) k[i] = static_cast<uchar>(v * 31 + i);
  } else {
    std::memcpy(k.data(), &v, 8);
  }
  return k;
}

// Undoes keyOf from the first eight bytes; the filling is not looked at.
ulong valueOf(const uchar* k, bool bigEndian) {
  ulong v = 0;
  if (bigEndian) {
    for (int i = 0; i < 8; ++i) v = (v << 8) | k[i];
  } else {
    std::memcpy(&v, k, 8);
  }
  return v;
}

// One run of the model test. A keySpace that is small against steps makes the random keys meet
// again often, which the duplicate, delete and key change branches need.
struct Config {
  ushort key, data;
  bool bigEndian;  // bytewise compare (no compare function) when set
  bool duplicates;
  ulong keySpace;
  int steps;
};

class TreeModel : public ::testing::TestWithParam<Config> {};

// Random adds, deletes, lookups, data and key changes; after each batch the
// whole tree is walked both ways, and failed searches are followed by a
// step either way.
TEST_P(TreeModel, MatchesStdMultimap) {
  const Config c = GetParam();
  ErrorCapture errors;
  // The seed comes from the parameters alone, so a failing step comes back on the next run.
  std::mt19937_64 rng(c.key * 7 + c.duplicates);
  WyTree tree(c.key, c.data, c.bigEndian ? nullptr : treeWYSIZE_TCompare, 1, c.duplicates, 0);
  std::multimap<ulong, ulong> model;
  std::vector<uchar> data(c.data), out(c.data), keyOut(c.key);
  // Repeats the low byte of d through the whole data and then puts d in the first eight bytes,
  // from which dataValue reads it back. Data lengths below 8 would overrun.
  auto setData = [&](ulong d) {
    std::fill(data.begin(), data.end(), static_cast<uchar>(d));
    std::memcpy(data.data(), &d, 8);
  };
  auto dataValue = [&](const std::vector<uchar>& d) {
    ulong v;
    std::memcpy(&v, d.data(), 8);
    return v;
  };
  WyTreeIterator it;
  ASSERT_EQ(it.initialize(&tree), 0);
  ulong roots = 0, lastRoot = 0;
  for (int step = 0; step < c.steps; ++step) {
    ulong k = rng() % c.keySpace;
    auto key = keyOf(k, c.key, c.bigEndian);
    // Of 20 draws, 9 add, 4 delete, 2 search, 2 change data, 1 changes a key and 2 test existence.
    // Adds outweigh deletes, so the tree grows enough to split its root.
    int op = static_cast<int>(rng() % 20);
    if (op < 9) {
      ulong d = rng() % 1000;
      setData(d);
      unsigned existed = 0;
      ASSERT_EQ(tree.add(key.data(), data.data(), &existed), 0);
      if (c.duplicates) {
        // The hint places the new pair before its equals, because the tree returns the newest
        // duplicate first. A plain emplace would put it behind them and the walks would differ in
        // order.
        model.emplace_hint(model.lower_bound(k), k, d);
      } else {
        // An add of a present key succeeds but keeps the old data, so the model is left alone too.
        ASSERT_EQ(existed, model.count(k) ? 1u : 0u);
        if (!existed) model.emplace(k, d);
      }
    } else if (op < 13) {
      unsigned found = 0;
      auto range = model.equal_range(k);
      // The end of the range stands for "nothing to delete".
      auto victim = range.second;
      if (c.duplicates) {
        // Delete by key and the data of a random equal entry (or absent data).
        ulong d = range.first != range.second && rng() % 4 ? std::next(range.first, static_cast<long>(rng() % model.count(k)))->second : 5000;
        // The absent value 5000 can never match: adds store 0 to 999 and data changes 2000 to
        // 2999.
        setData(d);
        // The same data may occur twice under one key, and which copy goes matters to the order:
        // removing the first 1 from 1, 2, 1 leaves 2, 1. The model takes the first.
        for (auto m = range.first; m != range.second; ++m)
          if (m->second == d) {
            victim = m;
            break;
          }
      } else {
        // Without duplicates the key alone decides. The data buffer still holds whatever an
        // earlier step put there, and the tree must find the entry regardless.
        victim = range.first;
      }
      ASSERT_EQ(tree.deleteKeyAndData(key.data(), data.data(), &found), 0);
      ASSERT_EQ(found, victim != range.second ? 1u : 0u) << step;
      if (victim != range.second) model.erase(victim);
    } else if (op < 15) {
      unsigned found = 0;
      ASSERT_EQ(tree.getData(key.data(), out.data(), &found, &it), 0);
      auto m = model.lower_bound(k);
      bool present = m != model.end() && m->first == k;
      ASSERT_EQ(found, present ? 1u : 0u) << step;
      if (present) {
        ASSERT_EQ(dataValue(out), m->second);
      }
      // Then one step either way from where the search left the iterator.
      unsigned f2 = 0;
      if (rng() % 2) {
        ASSERT_EQ(tree.getNext(keyOut.data(), nullptr, &f2, &it), 0);
        // After a hit the next entry is the one behind it. After a miss the iterator stands
        // between two keys, so the next entry is m itself, the first larger key.
        auto n = present ? std::next(m) : m;
        ASSERT_EQ(f2, n != model.end() ? 1u : 0u) << step;
        if (f2) {
          ASSERT_EQ(valueOf(keyOut.data(), c.bigEndian), n->first);
        }
      } else if (!present) {
        // After a miss, a step back must give the largest smaller key, or nothing if the missing
        // key sorts before all entries.
        ASSERT_EQ(tree.getPrevious(keyOut.data(), nullptr, &f2, &it), 0);
        ASSERT_EQ(f2, m != model.begin() ? 1u : 0u) << step;
        if (f2) {
          ASSERT_EQ(valueOf(keyOut.data(), c.bigEndian), std::prev(m)->first);
        }
      }
    } else if (op < 17) {
      // Changing the data of an absent key also returns 0 and does nothing. Among duplicates the
      // first entry, the newest, is the one changed.
      ulong d = 2000 + rng() % 1000;
      setData(d);
      ASSERT_EQ(tree.changeData(key.data(), data.data()), 0);
      auto m = model.lower_bound(k);
      if (m != model.end() && m->first == k) m->second = d;
    } else if (op < 18) {
      ulong k2 = rng() % c.keySpace;
      auto key2 = keyOf(k2, c.key, c.bigEndian);
      ulong before = errors.count();
      int rc = tree.changeKey(key.data(), key2.data());
      auto m = model.lower_bound(k);
      if (m == model.end() || m->first != k) {
        ASSERT_EQ(rc, 0);
      } else if (!c.duplicates && k != k2 && model.count(k2)) {
        ASSERT_EQ(rc, 1);
        ASSERT_EQ(errors.count(), before + 1);
        ASSERT_EQ(errors.at(before)->number, kWyErrTreeKeyPresent);
      } else {
        ASSERT_EQ(rc, 0);
        ulong d = m->second;
        // The moved entry becomes the first under k2, and the first entry with its data goes from
        // k. With duplicates and k equal to k2 the two steps cancel out: 1, 2 becomes 1, 1, 2 and
        // then 1, 2 again.
        if (k != k2 || c.duplicates) {
          model.emplace_hint(model.lower_bound(k2), k2, d);
          auto range = model.equal_range(k);
          for (auto e = range.first; e != range.second; ++e)
            if (e->second == d) {
              model.erase(e);
              break;
            }
        }
      }
    } else {
      unsigned found = 0;
      ASSERT_EQ(tree.doesExist(key.data(), &found), 0);
      ASSERT_EQ(found, model.count(k) ? 1u : 0u);
    }
    // Counts each change of the root offset, the first root included, as a sign that the tree
    // gained levels.
    if (tree.rootOffset() != lastRoot) ++roots, lastRoot = tree.rootOffset();
    ASSERT_EQ(tree.entryCount(), model.size());
    // Full walks cost time in proportion to the tree, so they run every 500 steps and once after
    // the last step.
    if (step % 500 == 499 || step == c.steps - 1) {
      // Forward and backward walks with a caller's iterator.
      std::vector<std::pair<ulong, ulong>> want(model.begin(), model.end()), fwd, back;
      unsigned f = 0;
      for (tree.getFirst(keyOut.data(), out.data(), &f, &it); f; tree.getNext(keyOut.data(), out.data(), &f, &it))
        fwd.emplace_back(valueOf(keyOut.data(), c.bigEndian), dataValue(out));
      ASSERT_EQ(fwd, want) << step;
      for (tree.getLast(keyOut.data(), out.data(), &f, &it); f; tree.getPrevious(keyOut.data(), out.data(), &f, &it))
        back.emplace_back(valueOf(keyOut.data(), c.bigEndian), dataValue(out));
      std::reverse(want.begin(), want.end());
      ASSERT_EQ(back, want) << step;
      // Past the first entry: nothing, then the first again.
      if (!model.empty()) {
        // Key and data may be null when only the iterator's movement matters.
        tree.getFirst(nullptr, nullptr, &f, &it);
        tree.getPrevious(nullptr, nullptr, &f, &it);
        EXPECT_EQ(f, 0u);
        tree.getNext(keyOut.data(), nullptr, &f, &it);
        EXPECT_EQ(f, 1u);
        EXPECT_EQ(valueOf(keyOut.data(), c.bigEndian), model.begin()->first);
      }
    }
  }
  // A node of fan-out 3 holds two entries, so those trees must grow much deeper than those with 48
  // entries to a node.
  EXPECT_GE(roots, tree.fanOut() == 3 ? 9u : 3u);  // the root split again and again
  // Deleting everything leaves no entry to find either way.
  while (!model.empty()) {
    // The model's first pair is the newest entry of the smallest key. Its data goes along because,
    // with duplicates, the key alone would not tell which entry to remove.
    auto key = keyOf(model.begin()->first, c.key, c.bigEndian);
    setData(model.begin()->second);
    unsigned found = 0;
    ASSERT_EQ(tree.deleteKeyAndData(key.data(), data.data(), &found), 0);
    ASSERT_EQ(found, 1u);
    model.erase(model.begin());
  }
  unsigned f = 1;
  tree.getFirst(nullptr, nullptr, &f, nullptr);
  EXPECT_EQ(f, 0u);
  tree.getLast(nullptr, nullptr, &f, nullptr);
  EXPECT_EQ(f, 0u);
  // Key changes onto a present key are the one error expected in the run; an error of another
  // number makes the two counts differ.
  auto numbers = errors.numbers();
  EXPECT_EQ(errors.count(),
            static_cast<ulong>(std::count(numbers.begin(), numbers.end(), static_cast<unsigned long>(kWyErrTreeKeyPresent))));
}

// The narrow key spaces go with duplicates: 6000 steps make about 2700 adds, which over 600 keys
// is more than four for each.
INSTANTIATE_TEST_SUITE_P(FanOuts, TreeModel,
                         ::testing::Values(Config{500, 492, true, false, 3000, 6000},  // fan-out 3
                                           Config{500, 492, true, true, 600, 6000},
                                           Config{8, 8, false, false, 40000, 60000},  // fan-out 49
                                           Config{8, 8, false, true, 5000, 60000}));

TEST(Tree, ExistingKeysAndDuplicates) {
  ErrorCapture errors;
  ulong k = 5, d1 = 1, d2 = 2, got = 0;
  unsigned existed = 0, found = 0;
  WyTree unique(8, 8, treeWYSIZE_TCompare, 1, 0, 0);
  ASSERT_EQ(unique.add(&k, &d1, &existed), 0);
  ASSERT_EQ(unique.add(&k, &d2, &existed), 0);
  EXPECT_EQ(existed, 1u);
  // The second add reported the key as present and did not replace its data.
  ASSERT_EQ(unique.getData(&k, &got, &found, nullptr), 0);
  EXPECT_EQ(got, d1);
  WyTree dups(8, 8, treeWYSIZE_TCompare, 1, 1, 0);
  ASSERT_EQ(dups.add(&k, &d1, &existed), 0);
  ASSERT_EQ(dups.add(&k, &d2, &existed), 0);
  // Where duplicates are allowed, existed stays 0 although the key was there before.
  EXPECT_EQ(existed, 0u);
  ASSERT_EQ(dups.getData(&k, &got, &found, nullptr), 0);
  EXPECT_EQ(got, d2);  // the newer one first
  ulong other = 9;
  // The key is present twice but neither entry has this data, so nothing is removed; a key match
  // is not enough here.
  ASSERT_EQ(dups.deleteKeyAndData(&k, &other, &found), 0);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(dups.entryCount(), 2u);
  EXPECT_EQ(errors.count(), 0u);
}

TEST(Tree, RefusedChanges) {
  ErrorCapture errors;
  ulong a = 1, b = 2, da = 10, db = 20, got = 0;
  unsigned found = 0;
  // Without deletion marks nothing can be deleted.
  WyTree plain(8, 8, treeWYSIZE_TCompare, 0, 0, 0);
  ASSERT_EQ(plain.add(&a, &da, nullptr), 0);
  EXPECT_EQ(plain.deleteKeyAndData(&a, nullptr, &found), 1);
  // A key change has to remove the old entry, so it needs the marks just as a delete does.
  EXPECT_EQ(plain.changeKey(&a, &b), 1);
  // Moving a key onto a present one changes nothing.
  WyTree t(8, 8, treeWYSIZE_TCompare, 1, 0, 0);
  ASSERT_EQ(t.add(&a, &da, nullptr), 0);
  ASSERT_EQ(t.add(&b, &db, nullptr), 0);
  EXPECT_EQ(t.changeKey(&a, &b), 1);
  ASSERT_EQ(t.getData(&a, &got, &found, nullptr), 0);
  EXPECT_EQ(got, da);
  ASSERT_EQ(t.getData(&b, &got, &found, nullptr), 0);
  EXPECT_EQ(got, db);
  // A unit above 1,008 bytes cannot be stored.
  WyTree wide(1000, 8, nullptr, 1, 0, 0);
  // Key and data alone make 1,008 bytes, and the entry's own overhead takes the unit past the
  // limit. The constructor accepts the lengths; the error comes with the first add.
  std::vector<uchar> key(1000, 1);
  EXPECT_EQ(wide.add(key.data(), &da, nullptr), 1);
  EXPECT_EQ(errors.numbers(), (std::vector<unsigned long>{kWyErrTreeNoMarks, kWyErrTreeNoMarks,
                                                          kWyErrTreeKeyPresent, kWyErrTreeUnitTooLong}));
}

TEST(Tree, ResetEmptiesTheTree) {
  WyTree t(8, 8, treeWYSIZE_TCompare, 1, 0, 0);
  for (ulong k = 1; k < 5000; ++k) ASSERT_EQ(t.add(&k, &k, nullptr), 0);
  ASSERT_EQ(t.reset(), 0);
  EXPECT_EQ(t.entryCount(), 0u);
  // Starts at 1 so that the lookup in the emptied tree has to clear it.
  unsigned found = 1;
  ulong k = 7, d = 70, got = 0;
  ASSERT_EQ(t.getData(&k, &got, &found, nullptr), 0);
  EXPECT_EQ(found, 0u);
  ASSERT_EQ(t.add(&k, &d, nullptr), 0);
  // The first node is again at 16, where it stands in a new tree, so the space of the old nodes is
  // used anew.
  EXPECT_EQ(t.rootOffset(), 16u);
  ASSERT_EQ(t.getData(&k, &got, &found, nullptr), 0);
  EXPECT_EQ(got, d);
}

// ---- positional tree ----

std::vector<std::pair<ulong, ulong>> walk(WyPTree& t, bool backwards) {
  // Collects the position and the first eight data bytes of each entry. The backward list is
  // turned round at the end, so either direction can be compared with the same ascending list.
  // Holes do not appear, except as gaps in the positions.
  std::vector<std::pair<ulong, ulong>> out;
  WyTreeIterator it;
  it.initialize(&t);
  ulong pos = 0;
  std::vector<uchar> data(t.dataLength());
  unsigned f = 0;
  if (backwards) {
    for (t.getLast(&pos, data.data(), &f, &it); f; t.getPrevious(&pos, data.data(), &f, &it)) {
      ulong d;
      std::memcpy(&d, data.data(), 8);
      out.emplace_back(pos, d);
    }
    std::reverse(out.begin(), out.end());
  } else {
    for (t.getFirst(&pos, data.data(), &f, &it); f; t.getNext(&pos, data.data(), &f, &it)) {
      ulong d;
      std::memcpy(&d, data.data(), 8);
      out.emplace_back(pos, d);
    }
  }
  return out;
}

TEST(PTree, ShiftsOnInsertHoleAndDelete) {
  WyPTree t(8);
  for (ulong p = 1; p <= 3; ++p) ASSERT_EQ(t.addAtPos(p, &p), 0);
  ulong x = 99;
  // Inserting at 2 pushes the entries at 2 and 3 to 3 and 4; nothing is overwritten.
  ASSERT_EQ(t.addAtPos(2, &x), 0);
  using V = std::vector<std::pair<ulong, ulong>>;
  EXPECT_EQ(walk(t, false), (V{{1, 1}, {2, 99}, {3, 2}, {4, 3}}));
  WyPTree h(8);
  for (ulong p = 1; p <= 3; ++p) ASSERT_EQ(h.addAtPos(p, &p), 0);
  ASSERT_EQ(h.addHoleAtPos(2), 0);
  EXPECT_EQ(walk(h, false), (V{{1, 1}, {3, 2}, {4, 3}}));
  unsigned found = 9;
  // Position 2 is a hole, so found is 0, yet the call still closes the gap and moves 3 and 4 down
  // to 2 and 3.
  ASSERT_EQ(h.deleteKeyAtPos(2, &found), 0);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(walk(h, false), (V{{1, 1}, {2, 2}, {3, 3}}));
  ASSERT_EQ(h.deleteKeyAtPos(1, &found), 0);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(walk(h, false), (V{{1, 2}, {2, 3}}));
  // Positions compare unsigned.
  WyPTree u(8);
  // The top bit would make this position negative in a signed compare, and it would sort before 1.
  // The insert at 1 then moves it up to high + 1.
  ulong high = 1UL << 63, one = 1;
  ASSERT_EQ(u.addAtPos(high, &high), 0);
  ASSERT_EQ(u.addAtPos(one, &one), 0);
  EXPECT_EQ(walk(u, false), (V{{1, 1}, {high + 1, high}}));
}

class PTreeModel : public ::testing::TestWithParam<ushort> {};

// Random inserts, holes and deletes at random positions (sparse and
// dense), against a map whose keys are shifted the same way; walks both
// ways and point lookups.
TEST_P(PTreeModel, MatchesShiftedMap) {
  const ushort dataLength = GetParam();
  ErrorCapture errors;
  std::mt19937_64 rng(dataLength);
  WyPTree t(dataLength);
  std::map<ulong, ulong> model;
  std::vector<uchar> data(dataLength), out(dataLength);
  // Map keys cannot be changed in place, so the map is rebuilt with each position from "from" on
  // moved by one. Moving down needs the position below "from" to be free: two entries landing on
  // one position would lose one, as emplace keeps the first.
  auto shift = [&](ulong from, bool up) {
    std::map<ulong, ulong> next;
    for (auto& [p, d] : model) next.emplace(p >= from ? (up ? p + 1 : p - 1) : p, d);
    model.swap(next);
  };
  ulong roots = 0, lastRoot = 0;
  const int steps = dataLength > 100 ? 2500 : 12000;
  for (int step = 0; step < steps; ++step) {
    // Positions run from 1 to three past the last entry. With the last at 10, an insert at 13
    // leaves 11 and 12 empty, which gives the sparse stretches.
    ulong top = model.empty() ? 10 : model.rbegin()->first + 3;
    ulong p = 1 + rng() % top;
    // Of ten draws, 6 insert, 1 makes a hole, 2 delete and 1 looks up.
    int op = static_cast<int>(rng() % 10);
    if (op < 6) {
      ulong d = rng();
      std::memcpy(data.data(), &d, 8);
      ASSERT_EQ(t.addAtPos(p, data.data()), 0);
      shift(p, true);
      model[p] = d;
    } else if (op < 7) {
      ASSERT_EQ(t.addHoleAtPos(p), 0);
      // A hole only moves the later entries; it adds nothing to the model, and entryCount must not
      // count it.
      shift(p, true);
    } else if (op < 9) {
      unsigned found = 9;
      ASSERT_EQ(t.deleteKeyAtPos(p, &found), 0);
      ASSERT_EQ(found, model.count(p)) << step;
      // The entry goes before the shift, so that the one at p + 1 finds p free. The shift also
      // runs when p was empty, as the tree closes up over a hole.
      model.erase(p);
      shift(p + 1, false);
    } else {
      unsigned found = 9;
      ASSERT_EQ(t.getData(&p, out.data(), &found, nullptr), 0);
      ASSERT_EQ(found, model.count(p)) << step;
      if (found) {
        ulong d;
        std::memcpy(&d, out.data(), 8);
        ASSERT_EQ(d, model[p]);
      }
    }
    if (t.rootOffset() != lastRoot) ++roots, lastRoot = t.rootOffset();
    ASSERT_EQ(t.entryCount(), model.size());
    // Both step counts, 2500 and 12000, are multiples of 250, so the last step is followed by a
    // walk as well.
    if (step % 250 == 249) {
      std::vector<std::pair<ulong, ulong>> want(model.begin(), model.end());
      ASSERT_EQ(walk(t, false), want) << step;
      ASSERT_EQ(walk(t, true), want) << step;
    }
  }
  EXPECT_GE(roots, t.fanOut() == 3 ? 9u : 3u);
  EXPECT_EQ(errors.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(FanOuts, PTreeModel, ::testing::Values(ushort(984), ushort(8)));

}  // namespace
