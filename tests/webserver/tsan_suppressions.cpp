// Debian's cpp-httplib is a shared library built without the thread sanitizer. Its request parser
// fills a function-local static table on the first request; later readers on other connection threads
// pass the initialisation guard in uninstrumented code, so the sanitizer misses the ordering and reports
// a race inside the library that is none. Our own code is not covered by this.
extern "C" const char *__tsan_default_suppressions()
{
    return "race_top:libcpp-httplib.so\n";
}
