// A byte area that a worker keeps for its whole life and reuses for every file it reads: it only
// grows, so reading one file after another neither asks the system for memory nor gives any
// back, and its bytes are never zeroed before they are overwritten.
//
// From half a huge page up (1 MiB), the area is mapped in whole huge pages (2 MiB), aligned to
// them and marked for the system's transparent huge pages where it offers them. A fresh area is
// filled by its first read, and each first touch of a page costs a fault: one per 2 MiB instead
// of one per 4 KiB, which on a virtual machine is the larger part of reading the first few
// files. The capacity is then the whole mapping, more than was asked. Where the system gives no
// huge pages the mapping works as ordinary memory.
#pragma once

#include <cstddef>

class CByteBuffer {
public:
    CByteBuffer() = default;
    ~CByteBuffer();
    CByteBuffer(const CByteBuffer &) = delete;
    CByteBuffer &operator=(const CByteBuffer &) = delete;

    char *Data() { return m_pBytes; }
    const char *Data() const { return m_pBytes; }
    // At least what the largest Reserve asked for.
    size_t Capacity() const { return m_nCapacity; }

    // Room for at least nBytes, keeping the first nKeep bytes (nKeep <= Capacity()). False, with
    // the buffer as it was, when the memory cannot be had.
    bool Reserve(size_t nBytes, size_t nKeep = 0);

private:
    // Gives the area back to the system.
    static void Release(char *pBytes, size_t nMapped);

    char *m_pBytes = nullptr;
    size_t m_nCapacity = 0;
    // The length of the mapping the area is; 0 when it came from the heap.
    size_t m_nMapped = 0;
};
