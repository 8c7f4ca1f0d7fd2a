// Linked into every test program of the ThreadSanitizer build.
//
// The test servers' HTTP library is the system's shared library, which was not built with the
// sanitizer: the sanitizer sees the copies and comparisons it makes through the C library, but
// not its own loads and stores that order them, so it can report a race between two accesses
// made entirely inside that library (seen once in a whole-suite run, between worker threads of
// two loopback servers, with no frame of ours). Only calls made from that library are
// suppressed; a report with an access of ours stays.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
