// TSan builds of the client tests pick up the Fast DDS suppressions without any environment; TSAN_OPTIONS
// still wins.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options()
{
    return "suppressions=" VARNIK_CLIENT_TSAN_SUPPRESSIONS;
}
#endif
