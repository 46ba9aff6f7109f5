// The program's operator new and delete: malloc and free, called from the
// program's own hot code.
//
// The C++ runtime's own operators are the same malloc and free behind a call
// into libstdc++, on pages of that library (the operators and their PLT
// stubs) that only these calls use. A report cycle allocates a few times, so
// each cycle would touch those pages again after its pause; defined here,
// the calls stay on the cycle's own pages. The array forms are here too; the
// runtime's nothrow forms call these, its aligned forms use aligned_alloc and
// free. Sanitizer builds keep the runtime's, which check that each delete
// matches its new.

#if defined(__SANITIZE_ADDRESS__)
#define QORVA_OWN_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORVA_OWN_OPERATOR_NEW 0
#endif
#endif
#ifndef QORVA_OWN_OPERATOR_NEW
#define QORVA_OWN_OPERATOR_NEW 1
#endif

#if QORVA_OWN_OPERATOR_NEW

#include <cstdlib>
#include <new>

#include "base/placement.h"

QORVA_HOT void* operator new(std::size_t size) {
  if (size == 0) size = 1;  // a distinct pointer for every allocation
  for (;;) {
    if (void* p = std::malloc(size)) [[likely]]
      return p;
    // As the standard asks: the new-handler, while there is one, may free
    // memory for another try; without one the allocation fails.
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

QORVA_HOT void* operator new[](std::size_t size) { return ::operator new(size); }

QORVA_HOT void operator delete(void* p) noexcept { std::free(p); }
QORVA_HOT void operator delete(void* p, std::size_t) noexcept { std::free(p); }
QORVA_HOT void operator delete[](void* p) noexcept { std::free(p); }
QORVA_HOT void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#endif
