/*
 * Settled items move between the recycler's sides only while the receiving side stays within
 * kMaxSettledItems. Each append reuses the list node of the oldest spare item and hands that item
 * out through ptrOld. Each thread keeps one settled item: KeepForReuse stores it, and TakeKept
 * empties that slot and detaches the item's analytics record for the next lookup.
 */
#include "transmitter/ItemRecycler.h"

#include <utility>

namespace {

// The settled item that this thread's last path-form append handed back.
thread_local CItemPtr t_ptrKept;

} // namespace

void CItemRecycler::MoveIfRoom(CSettledItems &lstFrom, CSettledItems &lstTo) {
    // All or nothing: with 4000 in lstTo and 100 in lstFrom, 4100 exceeds 4096, so lstFrom keeps
    // all 100.
    if (!lstFrom.empty() && lstTo.size() + lstFrom.size() <= kMaxSettledItems) {
        lstFrom.MoveAllTo(lstTo);
    }
}

void CItemRecycler::CSpare::Append(CItemPtr &ptrItem, CQueuedItems &lstTo, CItemPtr &ptrOld) {
    std::list<CItemPtr> &lstSpare = m_lstItems.m_lst;
    if (lstSpare.empty()) {
        lstTo.m_lst.push_back(std::move(ptrItem));
        return;
    }
    // Nothing here can throw: the pointers are swapped and moved, the node is spliced.
    ptrOld.swap(lstSpare.front());
    lstSpare.front() = std::move(ptrItem);
    lstTo.m_lst.splice(lstTo.m_lst.end(), lstSpare, lstSpare.begin());
}

CItemRecycler::CReusable CItemRecycler::TakeKept() {
    CReusable reusable;
    // A kept item that cannot be remade is dropped here, so the slot never holds one across calls.
    if (!CFindFirstItem::IsReusable(t_ptrKept)) {
        t_ptrKept.reset();
        return reusable;
    }
    reusable.ptrItem = std::move(t_ptrKept);
    std::unique_ptr<CItemInterface> ptrRecord =
        reusable.ptrItem->DetachInterface(EItemInterfaceId::eAnalytics);
    // A record that cannot be reused is freed when ptrRecord leaves scope; the item is still
    // returned, without a record.
    if (CAnalyticsItemUnix::IsReusable(ptrRecord.get())) {
        reusable.ptrRecord.reset(static_cast<CAnalyticsItemUnix *>(ptrRecord.release()));
    }
    return reusable;
}

void CItemRecycler::KeepForReuse(CItemPtr ptrSettled) {
    if (CFindFirstItem::IsReusable(ptrSettled)) {
        t_ptrKept = std::move(ptrSettled);
    }
}
