// Linked into every program of the AddressSanitizer build (cmake/QuorvelOptions.cmake). LeakSanitizer's
// check at exit reads every writable segment of every loaded library, most of it pages that were never
// touched (the sanitizer runtimes' own .bss alone is 12 MB), and each first read of a page is a page
// fault: half of the faults of a tool run by the tool tests, and the most costly work on a loaded
// virtual machine. Just before that check, each such segment is mapped in with one call instead.
// The check reads the same memory, so what it finds is unchanged.
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

int MapWritableSegments(dl_phdr_info *info, size_t /*size*/, void * /*data*/)
{
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0 || segment.p_memsz == 0)
            continue;
        const std::uintptr_t begin = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
        const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
        // Only a shortcut: a range the kernel refuses is left to fault in as it would have.
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_READ);
    }
    return 0;
}

void MapBeforeLeakCheck() { dl_iterate_phdr(MapWritableSegments, nullptr); }

// The sanitizer runtime registers its leak check while the program starts, before any constructor, and
// functions registered later run first at exit.
[[gnu::constructor]] void RegisterBeforeLeakCheck() { std::atexit(MapBeforeLeakCheck); }

} // namespace
