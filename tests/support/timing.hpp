#pragma once
// Tests keep a time limit only where time is the behaviour, and check it only
// at full speed: the sanitizers slow every step several times over.

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMO_TEST_SANITIZED 1
#endif

namespace lumo::test {

#ifdef LUMO_TEST_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace lumo::test
