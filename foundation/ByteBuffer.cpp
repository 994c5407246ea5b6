#include "foundation/ByteBuffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace {

const size_t kHugePageBytes = 2 * 1024 * 1024;
// Smaller areas come from the heap: rounding them up to a huge page would cost more memory than
// their faults cost time.
const size_t kMapFromBytes = kHugePageBytes / 2;

// nBytes rounded up to whole huge pages, mapped at a huge-page boundary and marked for huge
// pages; null when no such mapping can be had. The mapping is made a huge page longer than that,
// and what lies outside the aligned part is given back at once.
char *MapAligned(size_t nBytes) {
    const size_t nLength = nBytes + kHugePageBytes;
    void *pMapped =
        mmap(nullptr, nLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pMapped == MAP_FAILED) {
        return nullptr;
    }
    const uintptr_t uStart = reinterpret_cast<uintptr_t>(pMapped);
    const uintptr_t uAligned = (uStart + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const size_t nHead = uAligned - uStart;
    const size_t nTail = nLength - nHead - nBytes;
    if (nHead > 0) {
        munmap(pMapped, nHead);
    }
    if (nTail > 0) {
        munmap(reinterpret_cast<char *>(uAligned + nBytes), nTail);
    }
    char *pBytes = reinterpret_cast<char *>(uAligned);
    // Only a hint: without transparent huge pages the area is ordinary memory.
    madvise(pBytes, nBytes, MADV_HUGEPAGE);
    return pBytes;
}

} // namespace

CByteBuffer::~CByteBuffer() {
    Release(m_pBytes, m_nMapped);
}

void CByteBuffer::Release(char *pBytes, size_t nMapped) {
    if (nMapped > 0) {
        munmap(pBytes, nMapped);
    } else {
        delete[] pBytes;
    }
}

bool CByteBuffer::Reserve(size_t nBytes, size_t nKeep) {
    if (nBytes <= m_nCapacity) {
        return true;
    }
    char *pBytes = nullptr;
    size_t nCapacity = nBytes;
    size_t nMapped = 0;
    if (nBytes >= kMapFromBytes && nBytes <= SIZE_MAX - 2 * kHugePageBytes) {
        const size_t nRounded = (nBytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
        pBytes = MapAligned(nRounded);
        if (pBytes != nullptr) {
            nCapacity = nRounded;
            nMapped = nRounded;
        }
    }
    if (pBytes == nullptr) {
        pBytes = new (std::nothrow) char[nBytes];
        if (pBytes == nullptr) {
            return false;
        }
    }
    if (nKeep > 0) {
        memcpy(pBytes, m_pBytes, nKeep);
    }
    Release(m_pBytes, m_nMapped);
    m_pBytes = pBytes;
    m_nCapacity = nCapacity;
    m_nMapped = nMapped;
    return true;
}
