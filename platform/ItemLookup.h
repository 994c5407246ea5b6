// Items made from paths, and the analytics record the queueing calls attach to each item.
//
// CBasicPathEnumerator::GetItemByPath looks a path up with lstat (a symbolic link is described,
// never followed). CFindFirstItem is the item made from a file record (FXFile::CFileData): from
// a directory entry, a looked-up path, or, with an all-zero status, a deleted path. The analytics
// record (interface 3 of an item) carries what the job knows about the item beyond its metadata:
// collect id and offset, stub, archiving, failure and deletion marks, the application GUID, and
// the owner and security information read from the file when the job collects them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>

#include <boost/shared_ptr.hpp>

#include "foundation/Export.h"
#include "foundation/FileData.h"
#include "foundation/KyError.h"
#include "platform/Bag.h"
#include "platform/Item.h"

// What the job tells about a change of an item's permissions or owner, carried with the item.
class IDX_EXPORT CAnalyticsItemAddInfo {
public:
    CAnalyticsItemAddInfo() = default;
    virtual ~CAnalyticsItemAddInfo() = default;

    virtual const std::string &GetPermissionsBeforeChange() const { return m_strPermissionsBefore; }
    virtual const std::string &GetOwnerBeforeChange() const { return m_strOwnerBefore; }
    virtual const std::string &GetOwnerName() const { return m_strOwnerName; }
    virtual const std::string &GetErrorText() const { return m_strErrorText; }
    virtual const std::string &GetPermissionChangeRequest() const {
        return m_strPermissionChangeRequest;
    }
    virtual const std::string &GetOwnerChangeRequest() const { return m_strOwnerChangeRequest; }

    void SetPermissionsBeforeChange(const std::string &strText) {
        m_strPermissionsBefore = strText;
    }
    void SetOwnerBeforeChange(const std::string &strText) { m_strOwnerBefore = strText; }
    void SetOwnerName(const std::string &strText) { m_strOwnerName = strText; }
    void SetErrorText(const std::string &strText) { m_strErrorText = strText; }
    void SetPermissionChangeRequest(const std::string &strText) {
        m_strPermissionChangeRequest = strText;
    }
    void SetOwnerChangeRequest(const std::string &strText) { m_strOwnerChangeRequest = strText; }

private:
    std::string m_strPermissionsBefore;
    std::string m_strOwnerBefore;
    std::string m_strOwnerName;
    std::string m_strErrorText;
    std::string m_strPermissionChangeRequest;
    std::string m_strOwnerChangeRequest;
};

typedef boost::shared_ptr<CAnalyticsItemAddInfo> CAnalyticsItemAddInfoPtr;

// The analytics record of an item (interface number 3). The marks are plain values set by the
// queueing calls before the item is queued and only read afterwards; owner and security
// information are filled by ProcessSecurityInformation.
class IDX_EXPORT CAnalyticsItemInterface : public CItemInterface {
public:
    CAnalyticsItemInterface() = default;

    virtual const std::string &GetOwnerName() const { return m_strOwnerName; }
    // The owner's identifier (on this platform the numeric user id as text).
    virtual const std::string &GetOwnerId() const { return m_strOwnerId; }
    // Further security fields, field name to value (read in key order).
    virtual const std::map<std::string, std::string> &GetSecurityFields() const {
        return m_mapSecurityFields;
    }
    virtual const std::string &GetPermissions() const { return m_strPermissions; }
    virtual bool IsItemDeleted() const { return m_bDeleted; }
    virtual bool IsStub() const { return m_bStub; }
    virtual const std::string &GetAppGUID() const {
        return m_ptrAppGUID ? *m_ptrAppGUID : NoText();
    }
    virtual bool IsItemFailed() const { return m_bFailed; }
    // The system error number of a failed item (Windows-style: 2 file gone, 3 path gone, 5 denied).
    virtual uint32_t GetErrorCode() const { return m_nErrorCode; }
    virtual bool IsSkippedForArchiving() const { return m_bSkippedForArchiving; }
    virtual int64_t GetCollectOffset() const { return m_llCollectOffset; }
    virtual uint32_t GetCollectID() const { return m_nCollectId; }
    // Reads owner and security information as SetSecurityInformation asked; the first call does
    // the work and later calls give its result again.
    virtual CKyError ProcessSecurityInformation() = 0;
    virtual CAnalyticsItemAddInfoPtr GetAdditionalInfo() const { return m_ptrAddInfo; }
    virtual bool IsPermissionsInheritanceBroken() const { return m_bInheritanceBroken; }

    // Which information ProcessSecurityInformation collects: the owner, the security fields.
    virtual CKyError SetSecurityInformation(bool bCollectOwner, bool bCollectSecurity) {
        AssignIfChanged(m_bCollectOwner, bCollectOwner);
        AssignIfChanged(m_bCollectSecurity, bCollectSecurity);
        return CKyError::Success();
    }

    void SetAppGUID(const std::string &strGUID);
    // Shares one unchanging text among the records of a job instead of copying it into each.
    void SetAppGUID(const boost::shared_ptr<const std::string> &ptrGUID) {
        if (m_ptrAppGUID != ptrGUID) {
            m_ptrAppGUID = ptrGUID;
        }
    }
    // A GUID text to share among records (SetAppGUID), null for an empty one. The text lies
    // cache lines away from the counts of its pointer: the thread that queues items adds a count
    // for every record it makes and drops one for every record it frees, while the workers read
    // the text of every record they build a document from. On one line, every count change would
    // wait for that line to come back from a worker's cache.
    static boost::shared_ptr<const std::string> MakeSharedGUID(const std::string &strGUID);
    // All ones (4294967295) when the item has no collect id.
    void SetCollectID(uint32_t nCollectId) { AssignIfChanged(m_nCollectId, nCollectId); }
    // -1 when the item has no collect offset.
    void SetCollectOffset(int64_t llOffset) { AssignIfChanged(m_llCollectOffset, llOffset); }
    // The setters write only what changes (AssignIfChanged): a record made again in place keeps
    // most of its marks from one item to the next.
    void SetSkippedForArchiving(bool bSkipped) {
        AssignIfChanged(m_bSkippedForArchiving, bSkipped);
    }
    void SetIsStub(bool bStub) { AssignIfChanged(m_bStub, bStub); }
    void SetItemFailed(bool bFailed) { AssignIfChanged(m_bFailed, bFailed); }
    void SetErrorCode(uint32_t nErrorCode) { AssignIfChanged(m_nErrorCode, nErrorCode); }
    void SetItemDeleted(bool bDeleted) { AssignIfChanged(m_bDeleted, bDeleted); }
    void SetAdditionalInfo(CAnalyticsItemAddInfoPtr ptrAddInfo) { m_ptrAddInfo = ptrAddInfo; }

    bool IsCollectOwner() const { return m_bCollectOwner; }
    bool IsCollectSecurity() const { return m_bCollectSecurity; }

    // The record attached to the item as interface 3; null when there is none.
    static CAnalyticsItemInterface *FromItem(const CItem &item);

protected:
    static const std::string &NoText();
    // Every mark and text back to what a new record holds; the texts keep their buffers.
    void ClearForReuse();

    // The marks come first: a worker reads them for every item it sends, from the cache of the
    // processor that wrote them, and together they take one line. The texts of the owner and
    // security information, read only when the job collects them, follow.
private:
    bool m_bCollectOwner = false;
    bool m_bCollectSecurity = false;
    bool m_bDeleted = false;
    bool m_bStub = false;
    bool m_bFailed = false;
    bool m_bSkippedForArchiving = false;
    uint32_t m_nErrorCode = 0;
    uint32_t m_nCollectId = 0xFFFFFFFFu;
    int64_t m_llCollectOffset = -1;
    // Null for an empty GUID.
    boost::shared_ptr<const std::string> m_ptrAppGUID;
    CAnalyticsItemAddInfoPtr m_ptrAddInfo;

protected:
    bool m_bInheritanceBroken = false;
    std::string m_strOwnerName;
    std::string m_strOwnerId;
    std::map<std::string, std::string> m_mapSecurityFields;
    std::string m_strPermissions;
};

// The analytics record of an item on a Unix file system. When owner or security information is
// asked for, the owner (the user name, or the numeric id when the system knows no name; the
// numeric user id as the identifier) and the permissions (the ls-style mode text, such as
// "-rw-r--r--") are read; security adds the fields "GroupName", "GroupId" and "Mode" (octal).
// Unix permissions are never inherited, so inheritance never reads as broken. Nothing is read,
// and nothing fails, for a deleted or failed item or one whose lookup could not read its status.
// The status the lookup read is used; an item made otherwise is read from its path.
class IDX_EXPORT CAnalyticsItemUnix : public CAnalyticsItemInterface {
public:
    // Keeps the item's status, or its path when the item holds no status; holds no reference to
    // the item, which will own this record.
    explicit CAnalyticsItemUnix(const CItemPtr &ptrItem);

    // A record that an item no longer needs (CItem::DetachInterface), made as new for another
    // item, as the constructor makes it: the queueing thread reuses the record of an item it has
    // finished with instead of freeing one and making another.
    void Reuse(const CItemPtr &ptrItem);
    // Whether the record is exactly of this class, so that Reuse makes it whole.
    static bool IsReusable(const CItemInterface *pRecord);

    CKyError ProcessSecurityInformation() override;
    // Asking for other information makes the next ProcessSecurityInformation read again.
    CKyError SetSecurityInformation(bool bCollectOwner, bool bCollectSecurity) override;

    // The path the information is read from: empty when the item's own status is used.
    const std::string &GetItemPath() const { return m_strItemPath; }

private:
    // The constructor's work on the item's status or path.
    void TakeItem(const CItemPtr &ptrItem);

    // What every call after the first reads comes first.
    bool m_bStatusFailed = false;
    bool m_bProcessed = false;
    CKyError m_processResult;
    // The owner, group and mode of the item's status as its lookup read it; when it holds none
    // the file is asked.
    bool m_bHaveStatus = false;
    uid_t m_nUserId = 0;
    gid_t m_nGroupId = 0;
    mode_t m_nStatusMode = 0;
    std::string m_strItemPath;
};

// An item made from a file record. Path and fully qualified name are the two paths given; name
// and parent path come from the record. Times, size, size on disk, mode and attributes come
// from the record's status (read then, unless the record already holds one); a status that
// cannot be read, or an all-zero one, leaves them all 0.
class IDX_EXPORT CFindFirstItem : public CItem {
public:
    CFindFirstItem(CBagPtr ptrWorkUnitBag, const std::string &strPath,
                   const std::string &strVirtualPath, const FXFile::CFileData &fileData);
    // The same for an item whose fully qualified name is its path; the record's name and parent
    // are taken over, leaving it without them.
    CFindFirstItem(CBagPtr ptrWorkUnitBag, std::string strPath, FXFile::CFileData &&fileData);
    // The same for a path made of a parent and a name joined by the one "/" at nSlash, whose
    // status was read from the path itself: pStatus, or, when it is null, the errno of the failed
    // read. What the record would hold is taken straight from the path.
    CFindFirstItem(std::string strPath, size_t nSlash, const struct stat *pStatus,
                   int nStatusErrNo);

    // Whether an item made earlier can be made again in place (Reuse): it is exactly of this
    // class and nothing else holds it, so that nothing can see it change.
    static bool IsReusable(const CItemPtr &ptrItem);
    // Makes the item again as the constructor from a path and a status read makes it, with no
    // flag, record or bag value left of what it was; the texts keep their buffers, so a path of
    // about the length of the last one allocates nothing. Only for an item that IsReusable.
    void Reuse(const std::string &strPath, size_t nSlash, const struct stat *pStatus,
               int nStatusErrNo);

    // errno of the failed status read; 0 when the status was read or given.
    int GetStatusErrNo() const { return m_nStatusErrNo; }
    // Whether the values came from a status: false when there was none, or an all-zero one.
    bool HasStatus() const { return m_bHasStatus; }
    // The owner, group and mode of that status; 0 without one.
    uid_t GetUserId() const { return m_nUserId; }
    gid_t GetGroupId() const { return m_nGroupId; }
    mode_t GetStatusMode() const { return m_nStatusMode; }

private:
    // Status, times, size, mode and attributes from the record (read now when it holds none).
    void TakeStatus(const FXFile::CFileData &fileData);
    // The same from a status read (null when the read failed with nErrNo).
    void TakeStatus(const struct stat *pStatus, int nErrNo);

    int m_nStatusErrNo;
    bool m_bHasStatus = false;
    uid_t m_nUserId = 0;
    gid_t m_nGroupId = 0;
    mode_t m_nStatusMode = 0;
};

// Looks paths up on the local file system.
class IDX_EXPORT CBasicPathEnumerator {
public:
    CBasicPathEnumerator() = default;

    // The item at strItemPath (joined to strParentPath when it is relative), its status read with
    // lstat. On failure the error carries a Windows-style number (2 file not found, 3 path not
    // found, 5 access denied, ...) and the item is still made, from the path alone with every
    // value 0, so that the caller can queue it marked failed. An empty item path is error 87
    // and gives no item.
    CKyError GetItemByPath(const std::string &strParentPath, const std::string &strItemPath,
                           CItemPtr &ptrItem);
    // The same, made in ptrReusable when it holds an item that CFindFirstItem::IsReusable and the
    // path is a parent and a name (the shape most paths have): ptrItem then is that item, made
    // anew. Otherwise ptrReusable is dropped and a new item made.
    CKyError GetItemByPath(const std::string &strParentPath, const std::string &strItemPath,
                           CItemPtr &ptrItem, CItemPtr ptrReusable);

    // The Windows-style number the platform reports for an errno of a status read of strPath.
    static uint32_t Win32FromStatusErrNo(int nErrNo, const std::string &strPath);
};
