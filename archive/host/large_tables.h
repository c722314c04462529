#pragma once

#include <cstddef>

// Memory for the engine's large in-memory tables (the directory of 100,000 elements takes 51 MB, and a
// load reads it whole first). Such a table is filled once from end to end: in pages of 4 KiB its first
// touch costs a fault per page, which dominated packing many small files, so a large table asks the
// system for huge pages where it grants them. Any thread.

void *HostAllocateTable(size_t bytes);
void HostFreeTable(void *table, size_t bytes) noexcept;

template <typename T> struct LargeTableAllocator {
    using value_type = T;

    LargeTableAllocator() noexcept = default;
    template <typename U> LargeTableAllocator(const LargeTableAllocator<U> &) noexcept {}

    T *allocate(size_t n) { return static_cast<T *>(HostAllocateTable(n * sizeof(T))); }
    void deallocate(T *p, size_t n) noexcept { HostFreeTable(p, n * sizeof(T)); }

    template <typename U> bool operator==(const LargeTableAllocator<U> &) const noexcept { return true; }
};
