// Linked into every program of the ThreadSanitizer build (CorvaneWarnings.cmake); the runtime
// reads these suppressions at start, so no test or program needs TSAN_OPTIONS.
//
// cpp-httplib, which the tests' fake servers use, is the system's uninstrumented shared library.
// The sanitizer sees its memory accesses only where it calls an intercepted function (memcmp,
// memcpy, operator new) and misses the synchronisation its compiled code does inline: the server
// keeps a function-local static set of method names, built by the first thread that parses a
// request and read by every other one after an inline check of its guard, so two fake servers'
// worker threads are reported as racing on that set. Reports that have a frame in the library
// are such false ones or a fault of the library itself; races of the project's own code with
// each other are still reported.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
