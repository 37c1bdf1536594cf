// Sanitizer defaults for every program of ours (test programs, armsim, benchmarks, fuzz targets), so a
// sanitizer build runs clean without any environment; TSAN_OPTIONS and ASAN_OPTIONS still win. They only
// cover what the distribution's uninstrumented Fast DDS does by itself: our own code gets no allowance.
// Linked into each executable as an object of its own (varnik_add_sanitizer_defaults), since the runtime
// looks for these hooks in the program.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) && !defined(__SANITIZE_THREAD__)
#define __SANITIZE_THREAD__ 1
#endif
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "suppressions=" VARNIK_TSAN_SUPPRESSIONS; }
#endif

#if defined(__SANITIZE_ADDRESS__)
// Fast DDS 2.9 deletes one of its own endpoint members through a base of another size whenever an
// endpoint or participant goes away; that check alone is switched off.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
#endif
