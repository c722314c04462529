/*
 * Takes tables under 2 MiB from operator new and larger ones from aligned_alloc, so HostFreeTable
 * must be given the byte count of the allocation to pick the matching release.
 */
#include "archive/host/large_tables.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Rounds up to whole 2 MiB pages: 3 MiB becomes 4 MiB.
size_t RoundedToHugePages(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

} // namespace

void *HostAllocateTable(size_t bytes)
{
    if (bytes < kHugePage) {
        return ::operator new(bytes);
    }
    void *table = std::aligned_alloc(kHugePage, RoundedToHugePages(bytes));
    if (table == nullptr) {
        throw std::bad_alloc();
    }
    // Only advice: a system without huge pages keeps the small ones.
    ::madvise(table, RoundedToHugePages(bytes), MADV_HUGEPAGE);
    return table;
}

void HostFreeTable(void *table, size_t bytes) noexcept
{
    if (bytes < kHugePage) {
        ::operator delete(table);
        return;
    }
    std::free(table);
}
