// Sanitizer builds of the robot tests pick up their defaults without any environment; TSAN_OPTIONS and
// ASAN_OPTIONS still win.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options()
{
    return "suppressions=" VARNIK_OKA_TSAN_SUPPRESSIONS;
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// Fast DDS 2.9 deletes one of its own endpoint members through a base of another size whenever an
// endpoint goes away; that check alone is switched off.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}
#endif
