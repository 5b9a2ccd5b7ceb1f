// A virtual file inside a temporary file: a byte range from offset 0 that
// grows with every write beyond its end, kept as 4,096-byte pages allocated
// in a WyTmpFile. Several shared files may keep their pages in one
// temporary file; giving one up returns its pages to that file's free list.
#pragma once

#include "util/base/wy_array.h"
#include "util/base/wy_object.h"
#include "util/base/wy_types.h"
#include "util/storage/wy_tmp_file.h"

class WySharedFile : public WyObject {
 public:
  enum : ulong { kPageBytes = 4096 };

  // The temporary file is the creator's and outlives this object.
  explicit WySharedFile(WyTmpFile* store) : tmpFile(store) {}
  ~WySharedFile() override;
  WySharedFile(const WySharedFile&) = delete;
  WySharedFile& operator=(const WySharedFile&) = delete;

  // Copies len bytes from the virtual offset; the range must lie within the
  // pages written so far (1 with an error otherwise).
  int read(ulong offset, void* buffer, ulong len);
  // Copies len bytes to the virtual offset, adding pages as needed (also
  // those in between, whose bytes are undefined until written).
  int write(ulong offset, const void* data, ulong len);
  // Gives every page back to the temporary file.
  int truncate();

  ulong pageCount() const { return pages.count; }
  ulong pageOffset(ulong i) const { return static_cast<ulong>(reinterpret_cast<std::uintptr_t>(pages.slots[i])); }

  WyTmpFile* tmpFile;
  WyArrayWYSIZE_T pages;
};
