// ThreadSanitizer suppressions, linked into every executable of the tsan
// build. Debian's gRPC, Abseil and c-ares (gRPC's resolver) are not built with
// ThreadSanitizer, so their own synchronisation (atomics, futex-based mutexes)
// is invisible to it and every call through them reports races. Memory touched
// only by those libraries is skipped; races in code of ours are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libcares.so\n"
         "called_from_lib:libabsl_synchronization.so\n"
         "called_from_lib:libabsl_graphcycles_internal.so\n"
         "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libcares.so\n"
         "race:libabsl_\n"
         "mutex:libabsl_\n"
         "mutex:libgrpc.so\n"
         // gRPC's executor threads outlive main() by design.
         "thread:libgpr.so\n";
}
