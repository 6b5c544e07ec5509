#pragma once

// Which sanitizer this build carries: gcc says so with __SANITIZE_*__,
// clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZYLOR_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZYLOR_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ZYLOR_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZYLOR_UNDER_TSAN 1
#endif
#endif
