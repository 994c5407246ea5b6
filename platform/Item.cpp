#include "platform/Item.h"

#include <algorithm>
#include <cstdint>

#include <boost/make_shared.hpp>

CItemInterface::~CItemInterface() = default;

CItem::CItem(CBagPtr ptrWorkUnitBag) : m_nFlags(0), m_ptrWorkUnitBag(std::move(ptrWorkUnitBag)) {}

CItem::~CItem() {
    // In the order the members would go: the map's records, then the slots from the last. No
    // other thread can reach an item that is being destroyed, so the slots are read plainly: an
    // exchange would be a locked operation per slot, on a line a worker read last.
    m_mapInterfaces.clear();
    for (int nId = kInlineInterfaces - 1; nId >= 0; --nId) {
        delete m_arrInterfaces[nId].load(std::memory_order_relaxed);
    }
}

namespace {

const size_t kCacheLine = 64;
// How much of an item, and of each record, is asked for: the lines a reader reads of an item (the
// first ones, see the layout in the header), and the whole of an analytics record; what lies
// beyond the end of a smaller record is asked for in vain, which costs nothing.
const size_t kObjectPrefetchBytes = 256;
const size_t kRecordPrefetchBytes = 320;
// A text's buffer is asked for up to this much: the path and its parts.
const size_t kTextPrefetchBytes = 256;

void PrefetchBytes(const void *pStart, size_t nBytes) {
    const uintptr_t nStart = reinterpret_cast<uintptr_t>(pStart) & ~uintptr_t(kCacheLine - 1);
    const uintptr_t nEnd = reinterpret_cast<uintptr_t>(pStart) + nBytes;
    for (uintptr_t nLine = nStart; nLine < nEnd; nLine += kCacheLine) {
        __builtin_prefetch(reinterpret_cast<const void *>(nLine), 0, 3);
    }
}

void PrefetchText(const std::string &strText) {
    if (!strText.empty()) {
        PrefetchBytes(strText.data(), std::min(strText.size(), kTextPrefetchBytes));
    }
}

} // namespace

void CItem::PrefetchObject(const CItem *pItem) {
    if (pItem != nullptr) {
        PrefetchBytes(pItem, kObjectPrefetchBytes);
    }
}

void CItem::PrefetchOwned() const {
    PrefetchText(m_strPath);
    PrefetchText(m_strParentPath);
    PrefetchText(m_strName);
    if (!m_bNameIsPath) {
        PrefetchText(m_strFullyQualifiedName);
    }
    for (const std::atomic<CItemInterface *> &slot : m_arrInterfaces) {
        if (const CItemInterface *pRecord = slot.load(std::memory_order_relaxed)) {
            PrefetchBytes(pRecord, kRecordPrefetchBytes);
        }
    }
}

CBagPtr CItem::GetItemBag() const {
    boost::shared_ptr<const CItem> ptrSelf = weak_from_this().lock();
    // An item that no shared pointer owns (one on the stack) hands out a plain pointer, valid
    // while the item is.
    return CBagPtr(ptrSelf, &m_itemBag);
}

void CItem::AddInterface(int nId, CItemInterface *pInterface) {
    std::unique_ptr<CItemInterface> ptrNew(pInterface);
    // Swapped out first, deleted after (and after the lock): a record's destructor may call back.
    std::unique_ptr<CItemInterface> ptrOld;
    if (nId >= 0 && nId < kInlineInterfaces) {
        ptrOld.reset(m_arrInterfaces[nId].exchange(ptrNew.release(), std::memory_order_acq_rel));
        return;
    }
    std::lock_guard<std::mutex> guard(m_lockInterfaces);
    std::unique_ptr<CItemInterface> &ptrSlot = m_mapInterfaces[nId];
    ptrOld = std::move(ptrSlot);
    ptrSlot = std::move(ptrNew);
}

std::unique_ptr<CItemInterface> CItem::DetachInterface(int nId) {
    if (nId >= 0 && nId < kInlineInterfaces) {
        return std::unique_ptr<CItemInterface>(
            m_arrInterfaces[nId].exchange(nullptr, std::memory_order_acq_rel));
    }
    std::lock_guard<std::mutex> guard(m_lockInterfaces);
    auto it = m_mapInterfaces.find(nId);
    if (it == m_mapInterfaces.end()) {
        return std::unique_ptr<CItemInterface>();
    }
    std::unique_ptr<CItemInterface> ptrDetached = std::move(it->second);
    m_mapInterfaces.erase(it);
    return ptrDetached;
}

void CItem::ClearForReuse() {
    // The records go as the destructor lets them go: the map's first, then the slots from the
    // last. What is empty already is only read.
    if (!m_mapInterfaces.empty()) {
        m_mapInterfaces.clear();
    }
    for (int nId = kInlineInterfaces - 1; nId >= 0; --nId) {
        if (CItemInterface *pRecord = m_arrInterfaces[nId].load(std::memory_order_relaxed)) {
            m_arrInterfaces[nId].store(nullptr, std::memory_order_relaxed);
            delete pRecord;
        }
    }
    if (m_nFlags.load(std::memory_order_relaxed) != 0) {
        m_nFlags.store(0, std::memory_order_relaxed);
    }
    if (!m_strFullyQualifiedName.empty()) {
        m_strFullyQualifiedName.clear();
    }
    if (m_ptrWorkUnitBag) {
        m_ptrWorkUnitBag.reset();
    }
    m_itemBag.Clear();
}

CItemInterface *CItem::GetInterface(int nId) const {
    if (nId >= 0 && nId < kInlineInterfaces) {
        return m_arrInterfaces[nId].load(std::memory_order_acquire);
    }
    std::lock_guard<std::mutex> guard(m_lockInterfaces);
    auto it = m_mapInterfaces.find(nId);
    return it != m_mapInterfaces.end() ? it->second.get() : nullptr;
}

void CItem::SetPath(const std::string &strPath) {
    m_strPath = strPath;
    m_strFullyQualifiedName.clear();
    m_bNameIsPath = true;
    size_t nSlash = strPath.find_last_of('/');
    if (nSlash == std::string::npos) {
        m_strName = strPath;
        m_strParentPath.clear();
    } else {
        m_strName = strPath.substr(nSlash + 1);
        m_strParentPath = nSlash == 0 ? std::string("/") : strPath.substr(0, nSlash);
    }
}

CLiveCrawlInterface::CLiveCrawlInterface(bool bItemDeleted, LiveCrawlAgentType eAgentType,
                                         std::unique_ptr<CNMessageBase> ptrInterfaceInstance,
                                         uint64_t ullCollectFileOffset, uint32_t nCollectFileId)
    : m_bItemDeleted(bItemDeleted), m_eAgentType(eAgentType),
      m_ptrInterfaceInstance(std::move(ptrInterfaceInstance)),
      m_ullCollectFileOffset(ullCollectFileOffset), m_nCollectFileId(nCollectFileId) {}

CLiveCrawlInterface::~CLiveCrawlInterface() = default;

std::unique_ptr<CNMessageBase> CLiveCrawlInterface::takeInterfaceInstance() {
    return std::move(m_ptrInterfaceInstance);
}

void CLiveCrawlInterface::setInterfaceInstance(std::unique_ptr<CNMessageBase> ptrInstance) {
    m_ptrInterfaceInstance = std::move(ptrInstance);
}
