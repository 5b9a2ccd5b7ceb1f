/*
 * Searches a handle's singly linked diagnostic list for the first record that satisfies a caller's
 * test, then unlinks and frees it. Both public functions differ only in the number they compare:
 * the one packed in the server part, or the driver's message number.
 */
#include "driver/core/diagnostic_removal.h"

#include "driver/core/diagnostics.h"
#include "driver/core/heap.h"

namespace {

int32_t ServerNumber(const DiagRecord* record) {
  const uint8_t* p = record->serverPart;
  // Little-endian: the bytes 75 0E 00 00 give 0x0E75, which is 3701.
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Unlinks and frees the first record that matches; true when one did.
template <typename Match>
bool RemoveFirst(void* handle, Match matches) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr) return false;
  DiagRecord* previous = nullptr;
  for (DiagRecord* r = list->head; r != nullptr; previous = r, r = r->next) {
    if (!matches(r)) continue;
    if (previous == nullptr) list->head = r->next;
    else previous->next = r->next;
    // Removing the last record moves the tail back, to null when it was the only one.
    if (list->tail == r) list->tail = previous;
    if (list->head == nullptr) list->flags &= uint16_t(~kDiagHasRecords);
    HandleFree(handle, r);
    return true;
  }
  return false;
}

}  // namespace

int RemoveServerDiag(void* handle, int32_t number) {
  RemoveFirst(handle, [number](const DiagRecord* r) { return ServerNumber(r) == number; });
  DiagList* list = DiagListOf(handle);
  return list != nullptr && list->head != nullptr ? -1 : 0;
}

int RemoveDriverDiag(void* handle, int number) {
  return RemoveFirst(handle, [number](const DiagRecord* r) { return r->messageNumber == number; }) ? 1 : 0;
}
