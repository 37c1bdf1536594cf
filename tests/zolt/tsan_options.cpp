// TSan builds of the end-to-end pair tests pick up the Fast DDS suppressions without any environment;
// TSAN_OPTIONS still wins.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options()
{
    return "suppressions=" VARNIK_ZOLT_TSAN_SUPPRESSIONS;
}
#endif
