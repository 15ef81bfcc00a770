// Whether this is a build under AddressSanitizer, whichever compiler made it: GCC says so with
// __SANITIZE_ADDRESS__, clang (before 15) only through __has_feature. Code that must not do what
// the sanitizer takes for a fault (reading a page past a buffer's end), and tests of what its
// allocator or its shadow memory changes, ask RZ_ADDRESS_SANITIZER.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define RZ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RZ_ADDRESS_SANITIZER 1
#endif
#endif
