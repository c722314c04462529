// Linked into every program of the AddressSanitizer build (cmake/QuorvelOptions.cmake): dlclose keeps
// the library loaded. LeakSanitizer checks at exit; a library unloaded before then (the GL driver, when
// Qt closes the X display) leaves its blocks without a module name, which no entry of
// tests/sanitizers/lsan.supp can match, and its globals, which still point at them, are no longer scanned.
#include <dlfcn.h>

extern "C" int dlclose(void * /*handle*/) noexcept { return 0; }
