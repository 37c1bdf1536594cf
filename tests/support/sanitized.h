#pragma once

// Whether this test program runs under a sanitizer. Under one every thread runs several times slower and the
// suites run side by side, so a test that times a reaction allows for it.

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VARNIK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VARNIK_SANITIZED 1
#endif
#endif
#ifndef VARNIK_SANITIZED
#define VARNIK_SANITIZED 0
#endif

namespace varnik::test {

inline constexpr bool kSanitized = VARNIK_SANITIZED != 0;

} // namespace varnik::test
