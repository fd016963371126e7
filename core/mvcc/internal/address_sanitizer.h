// Whether this build runs under AddressSanitizer (CORE_MVCC_ADDRESS_SANITIZER
// defined), and then the sanitizer's interface: the record and block pools
// poison the blocks they keep free, so that a use after free of a pooled
// record is reported as it would be for the allocator's, and their tests
// check which bytes are poisoned.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define CORE_MVCC_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_MVCC_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef CORE_MVCC_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif
