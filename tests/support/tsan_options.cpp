// Under ThreadSanitizer every test program reads the repository's suppressions; TSAN_OPTIONS still adds to
// or overrides them.
#ifdef ULVO_TSAN
extern "C" const char* __tsan_default_options() { return "suppressions=" ULVO_SOURCE_DIR "/tests/tsan.supp"; }
#endif
