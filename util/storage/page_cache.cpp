/*
 * Keeps recently used file pages in memory, in one cache per task that its users share and count.
 * bvmInit creates or joins the cache and bvmTerm leaves it. Reads look pages up by descriptor and
 * page number through hash chains, load missing ones and fall back to the file; writes go to the
 * file first and then correct the pages already cached. Entries are linked by index, either in a
 * bucket's chain or in the free list. The cache's own lock is held across each read, write and
 * flush, while bvmmap and bvmfreeb take no lock and rely on their caller.
 */
#include "util/storage/page_cache.h"

#include <cstring>

#include "util/base/os_layer.h"
#include "util/base/os_layer_files.h"
#include "util/base/ram.h"
#include "util/base/wy_error.h"

namespace {
// Guards creating, counting and releasing the cache.
struct VmLock : WyCriticalSection {
  VmLock() { init(0, wyCritNormalShared); }
};
VmLock VM_LOCK;

constexpr unsigned kMultipliers[16] = {13, 61, 29, 43, 17, 67, 31, 47, 19, 71, 37, 53, 23, 73, 41, 59};

// The descriptor picks the multiplier and is added too, which spreads equal page numbers of
// different files. Adding 1 lets the multiplier count for page 0 as well.
unsigned bucketOf(int descriptor, ushort page) {
  unsigned d = static_cast<unsigned>(descriptor);
  return ((page + 1U) * kMultipliers[d % 16] + d) % vm_info::kBuckets;
}

// An entry's number fixes its memory, so entries store no address: with eight pages to a block,
// entry 19 is page 3 of block 2.
uchar* pageMemory(vm_info* vm, ushort entry) {
  return vm->blocks[entry / vm_info::kPagesPerBlock] + (entry % vm_info::kPagesPerBlock) * vm_info::kPageBytes;
}

// Also used by bvmInit for a half-built cache, which is why blocks may still be null here.
void releaseCache(vm_info* vm) {
  if (vm->blocks) {
    for (ushort i = 0; i < vm->blockCount; ++i) ramFreeC(vm->blocks[i]);
    ramFreeC(vm->blocks);
  }
  ramFreeC(vm->entries);
  delete vm->lock;
  ramFreeC(vm);
}

// One more 64 KiB block and its eight free entries.
int growPages(vm_info* vm) {
  auto* block = static_cast<uchar*>(ramAllocBig(vm_info::kBlockBytes));
  if (block == nullptr) return 1;
  vm->blocks[vm->blockCount++] = block;
  for (ushort k = 0; k < vm_info::kPagesPerBlock; ++k) {
    ushort e = vm->allocated++;
    // Descriptor -1 marks an entry as free, so lookups and flushes for real descriptors pass over
    // it.
    vm->entries[e].descriptor = -1;
    vm->entries[e].next = vm->freeHead;
    vm->freeHead = e;
  }
  return 0;
}

// The entry with the smallest age; ages are halved on the way while the
// clock runs high, so that old stamps do not pin pages.
ushort oldestEntry(vm_info* vm) {
  ushort best = 0;
  for (ushort e = 0; e < vm->allocated; ++e) {
    if (vm->clock > 40000) vm->entries[e].age = static_cast<ushort>(vm->entries[e].age / 2);
    if (vm->entries[e].age < vm->entries[best].age) best = e;
  }
  return best;
}
}  // namespace

void* bvmInit(ushort blocks) {
  WyCritLock hold(VM_LOCK);
  // An existing cache is returned as it is; blocks counts just for the call that creates it.
  auto* vm = static_cast<vm_info*>(mdsGetPerTaskData(wyTaskPageCache));
  if (vm != nullptr) {
    ++vm->users;
    return vm;
  }
  if (blocks > vm_info::kMaxBlocks) blocks = vm_info::kMaxBlocks;
  vm = static_cast<vm_info*>(ramAllocC(sizeof(vm_info)));
  if (vm == nullptr) return nullptr;
  vm->capacity = static_cast<ushort>(blocks * vm_info::kPagesPerBlock);
  // Index 0 is a real entry, so empty lists must be set to kNone explicitly.
  vm->freeHead = vm_info::kNone;
  for (ushort& b : vm->buckets) b = vm_info::kNone;
  vm->entries = static_cast<vm_map*>(ramAllocC(static_cast<int>((vm->capacity ? vm->capacity : 1) * sizeof(vm_map))));
  vm->blocks = static_cast<uchar**>(ramAllocC(static_cast<int>((blocks ? blocks : 1) * sizeof(uchar*))));
  vm->lock = new WyCriticalSection;
  if (vm->entries == nullptr || vm->blocks == nullptr || vm->lock == nullptr) {
    releaseCache(vm);
    return nullptr;
  }
  vm->lock->init(0, wyCritNormalShared);
  vm->users = 1;
  mdsSetPerTaskData(wyTaskPageCache, vm);
  return vm;
}

void bvmTerm(void* cache) {
  WyCritLock hold(VM_LOCK);
  auto* vm = static_cast<vm_info*>(cache);
  if (vm == nullptr || vm->users == 0) return;
  if (--vm->users > 0) return;
  // The task's pointer is cleared before the memory goes, so the next bvmInit builds a new cache.
  mdsSetPerTaskData(wyTaskPageCache, static_cast<void*>(nullptr));
  releaseCache(vm);
}

// The entry must be in use; freeing it twice would link it into the free list twice. The bucket is
// computed from the descriptor, so unlinking has to come before the descriptor is set to -1.
int bvmfreeb(void* cache, ushort entry) {
  auto* vm = static_cast<vm_info*>(cache);
  vm_map& m = vm->entries[entry];
  ushort* link = &vm->buckets[bucketOf(m.descriptor, m.page)];
  while (*link != vm_info::kNone && *link != entry) link = &vm->entries[*link].next;
  if (*link == entry) *link = m.next;
  m.descriptor = -1;
  m.next = vm->freeHead;
  vm->freeHead = entry;
  return 0;
}

int bvmmap(vm_info* vm, int descriptor, ushort page, vm_map** entry, uchar** pageData, ushort mayLoad,
           VmHintType hint) {
  *pageData = nullptr;
  unsigned bucket = bucketOf(descriptor, page);
  ushort e = vm->buckets[bucket];
  while (e != vm_info::kNone && !(vm->entries[e].descriptor == descriptor && vm->entries[e].page == page))
    e = vm->entries[e].next;
  if (e == vm_info::kNone) {
    // A miss without permission to load, or in a cache without capacity, is a success with null
    // page data. The entry pointer is not set then, so callers test the data pointer.
    if (!mayLoad || vm->capacity == 0) return 0;
    if (vm->freeHead == vm_info::kNone) {
      if (vm->allocated < vm->capacity) {
        if (growPages(vm) != 0) return 1;
      } else {
        // With this hint a full cache keeps its pages, and the caller reads the file directly.
        if (hint == vmHintNoEvict) return 0;
        bvmfreeb(vm, oldestEntry(vm));
      }
    }
    // The entry stays in the free list until the read has succeeded, so a failed load needs no
    // undoing.
    e = vm->freeHead;
    size_t got = 0;
    if (bosFileReadAt(descriptor, static_cast<uint64_t>(page) * vm_info::kPageBytes, pageMemory(vm, e),
                      vm_info::kPageBytes, &got) != 0)
      return 1;
    vm_map& m = vm->entries[e];
    vm->freeHead = m.next;
    m.descriptor = descriptor;
    m.page = page;
    m.loaded = 0;
    m.validBytes = static_cast<ushort>(got);
    m.next = vm->buckets[bucket];
    vm->buckets[bucket] = e;
  }
  *entry = &vm->entries[e];
  *pageData = pageMemory(vm, e);
  vm->entries[e].age = vm->clock++;
  // The clock must not wrap, or new pages would look older than old ones. Ages and clock are
  // halved together: 65535 becomes 32767 and the order is kept, apart from ties.
  if (vm->clock == 0xFFFF) {
    for (ushort k = 0; k < vm->allocated; ++k) vm->entries[k].age = static_cast<ushort>(vm->entries[k].age / 2);
    vm->clock = static_cast<ushort>(vm->clock / 2);
  }
  return 0;
}

int bvmFileRead(void* cache, int descriptor, long offset, void* buffer, ulong len, ulong* got, VmHintType hint) {
  auto* vm = static_cast<vm_info*>(cache);
  WyCritLock hold(*vm->lock);
  auto* out = static_cast<uchar*>(buffer);
  ulong total = 0;
  *got = 0;
  while (len > 0) {
    // Example with 8 KiB pages: 10000 bytes from offset 10000 start at byte 1808 of page 1 with a
    // piece of 6384, then take 3616 from page 2.
    ulong within = static_cast<ulong>(offset) % vm_info::kPageBytes;
    ulong piece = vm_info::kPageBytes - within;
    if (piece > len) piece = len;
    uchar* data = nullptr;
    vm_map* m = nullptr;
    // Checked before the cast: page numbers are 16 bits wide, and a larger one would be cut down
    // to another page's number.
    if (offset >= 0 && static_cast<ulong>(offset) < vm_info::kCachedLimit) {
      auto page = static_cast<ushort>(static_cast<ulong>(offset) / vm_info::kPageBytes);
      if (bvmmap(vm, descriptor, page, &m, &data, 1, hint) != 0) return 1;
    }
    ulong obtained = 0;
    if (data != nullptr && within + piece <= m->validBytes) {
      std::memcpy(out, data + within, piece);
      obtained = piece;
    } else {
      // Not cached, or the piece runs past what the page held when it was
      // loaded (the end of the file then): read it directly.
      size_t n = 0;
      if (bosFileReadAt(descriptor, static_cast<uint64_t>(offset), out, piece, &n) != 0) return 1;
      obtained = n;
    }
    total += obtained;
    // A short piece means the end of the file. The call still succeeds, and the caller sees the
    // shortage in *got.
    if (obtained < piece) break;
    offset += static_cast<long>(piece);
    out += piece;
    len -= piece;
  }
  *got = total;
  return 0;
}

namespace {
// Walks the cached pages that [offset, offset + len) covers: touch(entry,
// page memory, position in the page, piece, source offset in the range).
template <typename Touch>
int forCachedPages(vm_info* vm, int descriptor, long offset, ulong len, Touch touch) {
  ulong done = 0;
  while (done < len && offset >= 0 && static_cast<ulong>(offset) < vm_info::kCachedLimit) {
    ulong within = static_cast<ulong>(offset) % vm_info::kPageBytes;
    ulong piece = vm_info::kPageBytes - within;
    if (piece > len - done) piece = len - done;
    uchar* page = nullptr;
    vm_map* m = nullptr;
    // Looks up without loading, so a write adds no pages to the cache. Found pages get a fresh
    // age.
    if (bvmmap(vm, descriptor, static_cast<ushort>(static_cast<ulong>(offset) / vm_info::kPageBytes), &m, &page, 0,
               vmHintNone) != 0)
      return 1;
    // touch may free the entry, so nothing may use it afterwards.
    if (page != nullptr) touch(m, page, within, piece, done);
    offset += static_cast<long>(piece);
    done += piece;
  }
  return 0;
}
}  // namespace

int bvmFileWrite(void* cache, int descriptor, long offset, const void* data, ulong len) {
  auto* vm = static_cast<vm_info*>(cache);
  WyCritLock hold(*vm->lock);
  auto drop = [vm](vm_map* m, uchar*, ulong, ulong, ulong) {
    bvmfreeb(vm, static_cast<ushort>(m - vm->entries));
  };
  if (bosFileWrite(descriptor, offset, data, len) != 0) {
    // Part of the range may have reached the file: the pages it covers
    // cannot be trusted any more.
    forCachedPages(vm, descriptor, offset, len, drop);
    return 1;
  }
  auto* in = static_cast<const uchar*>(data);
  return forCachedPages(vm, descriptor, offset, len, [&](vm_map* m, uchar* page, ulong within, ulong piece, ulong at) {
    if (within > m->validBytes) {
      // The bytes between the page's old end and the piece were never
      // loaded: drop the page rather than let them pass as valid.
      drop(m, page, within, piece, at);
      return;
    }
    std::memcpy(page + within, in + at, piece);
    // Example: with 3000 valid bytes, 500 written at 3000 raise the count to 3500, while a write
    // at 4000 drops the page above. Writing inside the valid part leaves the count as it is.
    if (within + piece > m->validBytes) m->validBytes = static_cast<ushort>(within + piece);
  });
}

// Drops the descriptor's pages; since writes go straight to the file, there is nothing to save. A
// negative descriptor must be turned away, because -1 would match the free entries and free them
// again.
int bvmFlush(void* cache, int descriptor) {
  auto* vm = static_cast<vm_info*>(cache);
  if (descriptor < 0) return 0;
  WyCritLock hold(*vm->lock);
  for (ushort e = 0; e < vm->allocated; ++e)
    if (vm->entries[e].descriptor == descriptor) bvmfreeb(vm, e);
  return 0;
}

int bvmFileClose(void* cache, int descriptor) {
  if (descriptor <= 0) return 0;
  // Comes before the close: the system may give the same number to the next file opened, which
  // would then find the old file's pages.
  bvmFlush(cache, descriptor);
  return bosFileClose(descriptor);
}
