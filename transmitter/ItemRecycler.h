// Settled items on their way back to the thread that queued them.
//
// A worker's frees of items made on another thread all queue on that thread's heap lock, and on
// the job's thread an item and its analytics record made and freed cost more than everything else
// a queueing call adds to its lstat. So the items a worker settles travel back instead of being
// freed where they were settled:
// 1. the worker hands them to the queue's returned side (CReturned), which the queue keeps under
//    its queue lock: a worker hands them in with its next take, under the lock that take holds;
// 2. the next look at the whole queue passes them on to the spare side (CSpare), which the queue
//    keeps under its staging lock;
// 3. each append puts the item it queues in the list node of the oldest spare item (no node is
//    allocated) and frees that item after the lock, or hands it to a path-form queueing call,
//    which keeps it for its next lookup (KeepForReuse) and makes the next item in it again, with
//    its analytics record (TakeKept).
// Each side keeps at most kMaxSettledItems: beyond that, whoever hands items in frees them.
// The queue's own lists hold queued items only (transmitter/ItemLists.h): a settled item enters
// one only by giving its node to a queued item (CSpare::Append).
#pragma once

#include <cstddef>
#include <memory>

#include "platform/Item.h"
#include "platform/ItemLookup.h"
#include "transmitter/ItemLists.h"

class CItemRecycler {
public:
    // The most settled items kept waiting on each side: in the steady state an append frees one
    // for every item a worker settles, so this is reached only when the job stops queueing.
    static constexpr size_t kMaxSettledItems = 4096;

    class CSpare;

    // The workers' side.
    class CReturned {
    public:
        // Takes the items of lstSettled, unless that would keep more than kMaxSettledItems:
        // lstSettled then keeps them, for its owner to free.
        void TakeBack(CSettledItems &lstSettled) { MoveIfRoom(lstSettled, m_lstItems); }
        size_t size() const { return m_lstItems.size(); }
        // Moves every item into lstOut, to be freed after the lock.
        void ReleaseInto(CSettledItems &lstOut) { m_lstItems.MoveAllTo(lstOut); }

    private:
        friend class CSpare;
        CSettledItems m_lstItems;
    };

    // The appends' side.
    class CSpare {
    public:
        // Takes what was returned, unless that would keep more than kMaxSettledItems here.
        void PassOnFrom(CReturned &returned) { MoveIfRoom(returned.m_lstItems, m_lstItems); }
        // Takes the items of lstSettled after what was passed on, as CReturned::TakeBack does.
        void TakeBack(CSettledItems &lstSettled) { MoveIfRoom(lstSettled, m_lstItems); }
        // Appends ptrItem (moved from) to lstTo: in the node of the oldest spare item when there
        // is one, whose item then goes to ptrOld; a plain append otherwise. Only a plain append
        // can throw, when it cannot allocate, and then nothing changed.
        void Append(CItemPtr &ptrItem, CQueuedItems &lstTo, CItemPtr &ptrOld);
        size_t size() const { return m_lstItems.size(); }
        void ReleaseInto(CSettledItems &lstOut) { m_lstItems.MoveAllTo(lstOut); }

    private:
        CSettledItems m_lstItems;
    };

    // A settled item and its analytics record, ready to be made again for the next path.
    struct CReusable {
        CItemPtr ptrItem;
        std::unique_ptr<CAnalyticsItemUnix> ptrRecord;
    };
    // What the calling thread kept (KeepForReuse), if nothing else holds it now, with its record
    // taken off it; empty otherwise.
    static CReusable TakeKept();
    // Keeps a settled item for the calling thread's next lookup when it can be made again; frees
    // it otherwise.
    static void KeepForReuse(CItemPtr ptrSettled);

private:
    // Moves every item of lstFrom to the end of lstTo, unless lstTo would then hold more than
    // kMaxSettledItems: lstFrom then keeps them.
    static void MoveIfRoom(CSettledItems &lstFrom, CSettledItems &lstTo);
};
