#include "platform/Item.h"

#include <boost/make_shared.hpp>

CItemInterface::~CItemInterface() = default;

CItem::CItem(CBagPtr ptrWorkUnitBag) : m_ptrWorkUnitBag(std::move(ptrWorkUnitBag)), m_nFlags(0) {}

CItem::~CItem() {
    // In the order the members would go: the map's records, then the slots from the last. No
    // other thread can reach an item that is being destroyed, so the slots are read plainly: an
    // exchange would be a locked operation per slot, on a line a worker read last.
    m_mapInterfaces.clear();
    for (int nId = kInlineInterfaces - 1; nId >= 0; --nId) {
        delete m_arrInterfaces[nId].load(std::memory_order_relaxed);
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
