// The program's operator new and delete, routed through the counting allocator.
#include <cstddef>
#include <new>

#include "util/allocator.h"

namespace {

constexpr size_t kDefaultAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

void* allocate(size_t size, size_t alignment) {
  void* block = q7::operator_alloc(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocate_nothrow(size_t size, size_t alignment) noexcept { return q7::operator_alloc(size, alignment); }

void deallocate(void* block, size_t alignment) noexcept { q7::operator_free(block, alignment); }

}  // namespace

void* operator new(size_t size) { return allocate(size, kDefaultAlignment); }
void* operator new[](size_t size) { return allocate(size, kDefaultAlignment); }
void* operator new(size_t size, std::align_val_t al) { return allocate(size, static_cast<size_t>(al)); }
void* operator new[](size_t size, std::align_val_t al) { return allocate(size, static_cast<size_t>(al)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, kDefaultAlignment); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, kDefaultAlignment); }
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<size_t>(al));
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<size_t>(al));
}
void operator delete(void* p) noexcept { deallocate(p, kDefaultAlignment); }
void operator delete[](void* p) noexcept { deallocate(p, kDefaultAlignment); }
void operator delete(void* p, size_t) noexcept { deallocate(p, kDefaultAlignment); }
void operator delete[](void* p, size_t) noexcept { deallocate(p, kDefaultAlignment); }
void operator delete(void* p, std::align_val_t al) noexcept { deallocate(p, static_cast<size_t>(al)); }
void operator delete[](void* p, std::align_val_t al) noexcept { deallocate(p, static_cast<size_t>(al)); }
void operator delete(void* p, size_t, std::align_val_t al) noexcept { deallocate(p, static_cast<size_t>(al)); }
void operator delete[](void* p, size_t, std::align_val_t al) noexcept { deallocate(p, static_cast<size_t>(al)); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deallocate(p, kDefaultAlignment); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deallocate(p, kDefaultAlignment); }
