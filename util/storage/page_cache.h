// The process-wide file page cache: reads of ordinary files through shared,
// reference-counted 8,192-byte pages. Writes go through to the file at once
// and refresh pages already cached, so the cache never holds unsaved data.
// Only offsets below 512 MiB are cached; the rest is read directly. Files
// are named by their descriptors.
#pragma once

#include "util/base/wy_thread.h"
#include "util/base/wy_types.h"

// 1: make no room for the page (a miss is then read directly); any other
// value lets the cache evict its oldest page.
enum VmHintType : int { vmHintNone = 0, vmHintNoEvict = 1 };

struct vm_map {
  int descriptor;       // -1 for a free entry
  ushort page;          // file offset / 8,192
  ushort loaded;        // 0 once the page is loaded
  ushort validBytes;    // bytes of the page present
  ushort age;           // clock value at the last use
  ushort next;          // hash chain or free list; 0xFFFF ends it
};

struct vm_info {
  enum : ulong { kPageBytes = 8192, kBlockBytes = 65536, kPagesPerBlock = 8, kBuckets = 97 };
  enum : ushort { kNone = 0xFFFF, kMaxBlocks = 8191 };
  static constexpr ulong kCachedLimit = 536870912UL;

  ushort clock;
  WyCriticalSection* lock;
  ushort users;
  ushort capacity;
  ushort allocated;
  ushort freeHead;
  vm_map* entries;
  ushort buckets[kBuckets];
  uchar** blocks;
  ushort blockCount;
};

// Joins the process's cache, creating it on first use with room for
// `blocks` 64 KiB blocks (at most 8,191; only the first call's value
// counts). Null after the out-of-memory report.
void* bvmInit(ushort blocks);
// Leaves the cache; the last user frees it.
void bvmTerm(void* cache);
int bvmFileRead(void* cache, int descriptor, long offset, void* buffer, ulong len, ulong* got, VmHintType hint);
int bvmFileWrite(void* cache, int descriptor, long offset, const void* data, ulong len);
// Drops every cached page of the descriptor.
int bvmFlush(void* cache, int descriptor);
// bvmFlush, then closes the descriptor; nothing for descriptor 0.
int bvmFileClose(void* cache, int descriptor);
int bvmfreeb(void* cache, ushort entry);
// Finds the page, loading it when mayLoad is nonzero; *pageData is null
// when the page is not cached. Runs under the cache's lock.
int bvmmap(vm_info* cache, int descriptor, ushort page, vm_map** entry, uchar** pageData, ushort mayLoad, VmHintType hint);
