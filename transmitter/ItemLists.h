// The two kinds of item list of the queue and its batches, one type each, so that no list can
// hold both kinds of item and a splice from one kind to the other does not compile:
// - CQueuedItems: items queued and not yet settled, in the queue or in the batch that took them;
// - CSettledItems: items sent or failed, in the list nodes that held them, on their way back to
//   the thread that queued them (CItemRecycler), which frees them or makes its next item in one.
// An item crosses from one kind to the other in exactly two places, each written once: a batch
// settles its front item or all of them (CSettledItems::SettleFront, SettleAll), and an append
// takes over the node of a settled item for the item it queues (CItemRecycler::CSpare::Append).
//
// Every move splices list nodes: nothing is allocated or copied, so no move can throw.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>

#include "platform/Item.h"

class CSettledItems;

class CQueuedItems {
public:
    CQueuedItems() = default;
    CQueuedItems(const CQueuedItems &) = delete;
    CQueuedItems &operator=(const CQueuedItems &) = delete;

    bool empty() const { return m_lst.empty(); }
    size_t size() const { return m_lst.size(); }
    const CItemPtr &front() const { return m_lst.front(); }
    std::list<CItemPtr>::const_iterator begin() const { return m_lst.begin(); }
    std::list<CItemPtr>::const_iterator end() const { return m_lst.end(); }
    // The items, to read.
    const std::list<CItemPtr> &List() const { return m_lst; }

    // Allocates a node: may throw, and then nothing changed.
    void push_back(CItemPtr ptrItem) { m_lst.push_back(std::move(ptrItem)); }
    void clear() { m_lst.clear(); }

    // Moves every item to the end of other.
    void MoveAllTo(CQueuedItems &other) { other.m_lst.splice(other.m_lst.end(), m_lst); }
    // Moves the oldest item to the end of other.
    void MoveFrontTo(CQueuedItems &other) {
        other.m_lst.splice(other.m_lst.end(), m_lst, m_lst.begin());
    }
    // Moves the nMax oldest items (all of them when there are fewer) to the end of other and
    // answers how many moved. When fewer than nMax would stay, the whole list moves and the few
    // beyond nMax come back from its end: every node walked is then one of those few, which the
    // appending thread wrote last, and the nodes that moved are read later by their taker.
    size_t MoveFrontTo(CQueuedItems &other, size_t nMax) {
        const size_t nSize = m_lst.size();
        if (nSize <= nMax) {
            MoveAllTo(other);
            return nSize;
        }
        if (nSize - nMax < nMax) {
            auto itKept = m_lst.end();
            std::advance(itKept, -static_cast<std::ptrdiff_t>(nSize - nMax));
            other.m_lst.splice(other.m_lst.end(), m_lst);
            m_lst.splice(m_lst.end(), other.m_lst, itKept, other.m_lst.end());
            return nMax;
        }
        auto itEnd = m_lst.begin();
        std::advance(itEnd, static_cast<std::ptrdiff_t>(nMax));
        other.m_lst.splice(other.m_lst.end(), m_lst, m_lst.begin(), itEnd);
        return nMax;
    }

private:
    friend class CSettledItems;
    friend class CItemRecycler;
    std::list<CItemPtr> m_lst;
};

class CSettledItems {
public:
    CSettledItems() = default;
    CSettledItems(const CSettledItems &) = delete;
    CSettledItems &operator=(const CSettledItems &) = delete;

    bool empty() const { return m_lst.empty(); }
    size_t size() const { return m_lst.size(); }
    std::list<CItemPtr>::const_iterator begin() const { return m_lst.begin(); }
    std::list<CItemPtr>::const_iterator end() const { return m_lst.end(); }

    // An item that never was queued (a test's, or one made to be freed on another thread).
    void push_back(CItemPtr ptrItem) { m_lst.push_back(std::move(ptrItem)); }
    // Frees the items on the calling thread.
    void clear() { m_lst.clear(); }
    void swap(CSettledItems &other) { m_lst.swap(other.m_lst); }
    // Moves every item to the end of other.
    void MoveAllTo(CSettledItems &other) { other.m_lst.splice(other.m_lst.end(), m_lst); }

    // The crossings from queued to settled: the oldest held item, or all of them, once sent or
    // failed.
    void SettleFront(CQueuedItems &held) {
        m_lst.splice(m_lst.end(), held.m_lst, held.m_lst.begin());
    }
    void SettleAll(CQueuedItems &held) { m_lst.splice(m_lst.end(), held.m_lst); }

private:
    friend class CItemRecycler;
    std::list<CItemPtr> m_lst;
};
