// One item of the job's walk (a file or folder with its metadata), the records that producers
// attach to it by number, and the live-crawl record (number 4).
//
// CItem is the base of every kind of item: the getters are virtual so that an item made from a
// directory entry, an archive member or a deleted path can answer from its own data. The plain
// item answers from the values its setters stored.
//
// A job makes one item per file it walks, so an item is one allocation: its bag lives inside it
// and its first few records sit in slots of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "foundation/Export.h"
#include "foundation/TimeValues.h"
#include "platform/Bag.h"
#include "platform/MessageRecords.h"

// Stores the value only where it differs from the field's: an item made again in place
// (CFindFirstItem::Reuse) then leaves alone each cache line whose values stay as they were, which
// the processor that read the item last keeps in its cache, and this one needs no exclusive copy
// of.
template <typename TField, typename TValue>
inline void AssignIfChanged(TField &field, const TValue &value) {
    if (!(field == value)) {
        field = value;
    }
}

// A record attached to an item under a number; the item owns it.
class IDX_EXPORT CItemInterface {
public:
    virtual ~CItemInterface();
};

// Numbers of the records attached to items.
class EItemInterfaceId {
public:
    enum : int { eAnalytics = 3, eLiveCrawl = 4 };
};

// Bits of an item's flags word.
class BItemFlags {
public:
    enum : uint32_t { eSelectedForAccess = 0x10 };
};

class IDX_EXPORT CItem : public boost::enable_shared_from_this<CItem> {
public:
    // The item bag always exists; the work-unit bag may stay empty.
    explicit CItem(CBagPtr ptrWorkUnitBag = CBagPtr());
    virtual ~CItem();
    CItem(const CItem &) = delete;
    CItem &operator=(const CItem &) = delete;

    virtual bool IsFolder() const { return m_bFolder; }
    virtual CTimeStamp GetCreationTime() const { return m_creationTime; }
    virtual CTimeStamp GetModificationTime() const { return m_modificationTime; }
    virtual CTimeStamp GetAccessTime() const { return m_accessTime; }
    // The fourth time stamp: the time the item's status last changed.
    virtual CTimeStamp GetChangeTime() const { return m_changeTime; }
    virtual const std::string &GetName() const { return m_strName; }
    virtual const std::string &GetFullyQualifiedItemName() const {
        return m_bNameIsPath ? m_strPath : m_strFullyQualifiedName;
    }
    virtual const std::string &GetParentPath() const { return m_strParentPath; }
    virtual const std::string &GetPath() const { return m_strPath; }
    virtual uint64_t GetSize() const { return m_ullSize; }
    virtual uint64_t GetSizeOnDisk() const { return m_ullSizeOnDisk; }
    // Windows-style attribute bits (0x2 hidden, 0x10 directory, ...).
    virtual uint32_t GetAttributes() const { return m_nAttributes; }
    // The POSIX mode bits (type and permissions).
    virtual uint32_t GetMode() const { return m_nMode; }

    // The bag lives in the item: a pointer to it shares the ownership of the item (when a shared
    // pointer owns the item), so it stays valid as long as it is held.
    CBagPtr GetItemBag() const;
    CBagPtr GetWorkUnitBag() const { return m_ptrWorkUnitBag; }

    void SetSelectedForAccess(bool bSelected) {
        SetFlag(BItemFlags::eSelectedForAccess, bSelected);
    }
    bool IsSelectedForAccess() const {
        return (m_nFlags.load() & BItemFlags::eSelectedForAccess) != 0;
    }
    uint32_t GetFlags() const { return m_nFlags.load(); }
    // Sets or clears the given bits and leaves the others as they are.
    void SetFlag(uint32_t nMask, bool bSet) {
        // Bits that already stand as asked are left alone: no locked write for them.
        if ((m_nFlags.load(std::memory_order_relaxed) & nMask) == (bSet ? nMask : 0u)) {
            return;
        }
        if (bSet) {
            m_nFlags.fetch_or(nMask);
        } else {
            m_nFlags.fetch_and(~nMask);
        }
    }

    // Cache warming for a worker about to read items that the queueing thread wrote last (the
    // items of a batch it builds documents from): those lines come from another processor's
    // cache, and each waits long enough to be worth asking for early. PrefetchObject asks for the
    // lines of the item that a reader reads (see the layout below) without reading the item;
    // PrefetchOwned, once those are near, for the blocks the item owns: its texts and its
    // records. Both only ask the processor to fetch: nothing is read that could fault, and
    // nothing changes.
    static void PrefetchObject(const CItem *pItem);
    void PrefetchOwned() const;

    // Attaches a record under the number, taking ownership; a record already there is deleted.
    void AddInterface(int nId, CItemInterface *pInterface);
    // The record under the number, owned by the item; null when there is none.
    CItemInterface *GetInterface(int nId) const;
    // Takes the record under the number back from the item, which no longer has one there.
    std::unique_ptr<CItemInterface> DetachInterface(int nId);

    // Values the plain getters answer. Setting the path also sets the fully qualified name,
    // the name and the parent path from it; set those afterwards to differ.
    void SetPath(const std::string &strPath);
    void SetFullyQualifiedItemName(const std::string &strName) {
        m_strFullyQualifiedName = strName;
        m_bNameIsPath = false;
    }
    void SetName(const std::string &strName) { m_strName = strName; }
    void SetParentPath(const std::string &strPath) { m_strParentPath = strPath; }
    void SetFolder(bool bFolder) { m_bFolder = bFolder; }
    void SetSize(uint64_t ullSize) { m_ullSize = ullSize; }
    void SetSizeOnDisk(uint64_t ullSize) { m_ullSizeOnDisk = ullSize; }
    void SetAttributes(uint32_t nAttributes) { m_nAttributes = nAttributes; }
    void SetMode(uint32_t nMode) { m_nMode = nMode; }
    void SetTimes(CTimeStamp creation, CTimeStamp modification, CTimeStamp access,
                  CTimeStamp change) {
        m_creationTime = creation;
        m_modificationTime = modification;
        m_accessTime = access;
        m_changeTime = change;
    }

protected:
    // For a derived item made again in place (CFindFirstItem::Reuse), which sets every value and
    // text itself: no flag, no record, no fully qualified name of its own, no work-unit bag and
    // an empty bag, as a new item made without a work-unit bag, changing only what differs from
    // that. Only for an item that nothing else can reach.
    void ClearForReuse();

    // The members are laid out by who reads them: a worker building an item's document reads the
    // first four cache lines (the values, the record slots and the texts), which another
    // processor wrote; the bags and the map of further records come after them.
protected:
    std::atomic<uint32_t> m_nFlags;
    bool m_bFolder = false;
    // The fully qualified name is the path, which is by far the most common case, kept once.
    bool m_bNameIsPath = false;
    CTimeStamp m_creationTime;
    CTimeStamp m_modificationTime;
    CTimeStamp m_accessTime;
    CTimeStamp m_changeTime;
    uint64_t m_ullSize = 0;
    uint64_t m_ullSizeOnDisk = 0;
    uint32_t m_nAttributes = 0;
    uint32_t m_nMode = 0;

private:
    // Records numbered below this sit in the item's own slots; any other number goes to the map.
    static const int kInlineInterfaces = 8;

    // The item's own slots are read without a lock: a sender reads the analytics record of every
    // item it sends, from a thread other than the one that attached it, and a lock would make
    // each read write to the item. The map, for other numbers, is under the lock.
    std::atomic<CItemInterface *> m_arrInterfaces[kInlineInterfaces] = {};

protected:
    std::string m_strName;
    std::string m_strParentPath;
    std::string m_strPath;
    // Unused while m_bNameIsPath.
    std::string m_strFullyQualifiedName;
    CBagPtr m_ptrWorkUnitBag;
    mutable CBag m_itemBag;

private:
    mutable std::mutex m_lockInterfaces;
    std::map<int, std::unique_ptr<CItemInterface>> m_mapInterfaces;
};

typedef boost::shared_ptr<CItem> CItemPtr;

// Warms the items from itFirst on for a walk that comes to itFirst next: itFirst's owned blocks
// (its own lines were asked for one step earlier), the next item's own lines, and the list node
// after that one. Called once per step of the walk, it keeps each item's lines two steps and its
// blocks one step ahead of the walk, and never waits on a line itself: every node and item it
// reads was asked for at an earlier step.
template <typename ItemIterator> void PrefetchItemsAhead(ItemIterator itFirst, ItemIterator itEnd) {
    if (itFirst == itEnd) {
        return;
    }
    if (*itFirst) {
        (*itFirst)->PrefetchOwned();
    }
    if (++itFirst == itEnd) {
        return;
    }
    CItem::PrefetchObject(itFirst->get());
    if (++itFirst == itEnd) {
        return;
    }
    // A list node holds its links just before the value.
    const char *pValue = reinterpret_cast<const char *>(&*itFirst);
    __builtin_prefetch(pValue - 2 * sizeof(void *), 0, 3);
    __builtin_prefetch(pValue + sizeof(CItemPtr) - 1, 0, 3);
}

// The agent that produced a live-crawl item; it selects the handler that reads the agent's
// record.
enum LiveCrawlAgentType : int32_t {
    LIVECRAWL_AGENT_NONE = 0,
    LIVECRAWL_AGENT_CLOUD_ITEM = 1,
};

// What a live-crawl producer attaches to each item (interface 4): where the item stands in its
// collect file, whether it was deleted, and the agent's own record (a message record made for the
// item). The agent's record belongs to this record, and so to the item, from the moment the
// producer attaches it until the agent's handler takes it over (takeInterfaceInstance): one that
// no handler took, because the item failed, was removed by an abort or a stop, was passed over or
// was never queued, is freed with the item, or when the item is made again in place.
class IDX_EXPORT CLiveCrawlInterface : public CItemInterface {
public:
    CLiveCrawlInterface() = default;
    CLiveCrawlInterface(bool bItemDeleted, LiveCrawlAgentType eAgentType,
                        std::unique_ptr<CNMessageBase> ptrInterfaceInstance,
                        uint64_t ullCollectFileOffset, uint32_t nCollectFileId);
    ~CLiveCrawlInterface() override;
    CLiveCrawlInterface(const CLiveCrawlInterface &) = delete;
    CLiveCrawlInterface &operator=(const CLiveCrawlInterface &) = delete;

    bool IsItemDeleted() const { return m_bItemDeleted; }
    LiveCrawlAgentType GetAgentType() const { return m_eAgentType; }
    // The agent's record while this record holds it; null once a handler has taken it over.
    CNMessageBase *getInterfaceInstance() const { return m_ptrInterfaceInstance.get(); }
    uint64_t GetCollectFileOffset() const { return m_ullCollectFileOffset; }
    uint32_t GetCollectFileId() const { return m_nCollectFileId; }

    // Hands the agent's record over to the caller; this record holds none afterwards.
    std::unique_ptr<CNMessageBase> takeInterfaceInstance();
    // Takes the agent's record over, freeing the one held before.
    void setInterfaceInstance(std::unique_ptr<CNMessageBase> ptrInstance);

    void SetItemDeleted(bool bDeleted) { m_bItemDeleted = bDeleted; }
    void SetAgentType(LiveCrawlAgentType eAgentType) { m_eAgentType = eAgentType; }
    void SetCollectFileOffset(uint64_t ullOffset) { m_ullCollectFileOffset = ullOffset; }
    void SetCollectFileId(uint32_t nId) { m_nCollectFileId = nId; }

private:
    bool m_bItemDeleted = false;
    LiveCrawlAgentType m_eAgentType = LIVECRAWL_AGENT_NONE;
    std::unique_ptr<CNMessageBase> m_ptrInterfaceInstance;
    uint64_t m_ullCollectFileOffset = 0;
    uint32_t m_nCollectFileId = 0;
};
