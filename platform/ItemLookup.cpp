// The items made from paths and the lookup of platform/ItemLookup.h; the analytics record is in
// ItemLookupAnalytics.cpp.
#include "platform/ItemLookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <typeinfo>

#include <boost/make_shared.hpp>

#include "platform/StringFormat.h"

namespace {

// Windows-style attribute bits of an item.
enum : uint32_t {
    kAttributeReadOnly = 0x1,
    kAttributeHidden = 0x2,
    kAttributeDirectory = 0x10,
    kAttributeNormal = 0x80,
    kAttributeSparse = 0x200,
    kAttributeReparsePoint = 0x400,
};

// Windows-style numbers of the lookup errors.
enum : uint32_t {
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorAccessDenied = 5,
    kErrorNotEnoughMemory = 8,
    kErrorGenFailure = 31,
    kErrorInvalidParameter = 87,
    kErrorFilenameTooLong = 206,
    kErrorIoDevice = 1117,
    kErrorCantResolveFilename = 1921,
};

// A time of the status as a time stamp; a zero time stays "not set".
CTimeStamp ToTimeStamp(const struct timespec &time) {
    if (time.tv_sec == 0 && time.tv_nsec == 0) {
        return CTimeStamp();
    }
    return CTimeStamp(static_cast<int64_t>(time.tv_sec) * 10000000LL + time.tv_nsec / 100 +
                      CTimeStamp::kUnixEpochTicks);
}

uint32_t AttributesOf(const struct stat &status, const std::string &strName) {
    if (status.st_mode == 0) {
        return 0;
    }
    uint32_t nAttributes = 0;
    if (S_ISDIR(status.st_mode)) {
        nAttributes |= kAttributeDirectory;
    }
    if (S_ISLNK(status.st_mode)) {
        nAttributes |= kAttributeReparsePoint;
    }
    if ((status.st_mode & 0222) == 0) {
        nAttributes |= kAttributeReadOnly;
    }
    if (strName.size() > 1 && strName[0] == '.' && strName != "..") {
        nAttributes |= kAttributeHidden;
    }
    if (S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_blocks) * 512 < static_cast<uint64_t>(status.st_size)) {
        nAttributes |= kAttributeSparse;
    }
    if (nAttributes == 0 && S_ISREG(status.st_mode)) {
        nAttributes = kAttributeNormal;
    }
    return nAttributes;
}

} // namespace

// ---- item from a file record ----

CFindFirstItem::CFindFirstItem(CBagPtr ptrWorkUnitBag, const std::string &strPath,
                               const std::string &strVirtualPath, const FXFile::CFileData &fileData)
    : CItem(std::move(ptrWorkUnitBag)), m_nStatusErrNo(0) {
    m_strPath = strPath;
    if (strVirtualPath == strPath) {
        m_bNameIsPath = true;
    } else {
        m_strFullyQualifiedName = strVirtualPath;
    }
    m_strName = fileData.getFileNameAsString();
    m_strParentPath = fileData.getParent();
    TakeStatus(fileData);
}

CFindFirstItem::CFindFirstItem(CBagPtr ptrWorkUnitBag, std::string strPath,
                               FXFile::CFileData &&fileData)
    : CItem(std::move(ptrWorkUnitBag)), m_nStatusErrNo(0) {
    m_strPath = std::move(strPath);
    m_bNameIsPath = true;
    // The status is read while the record still has the names it is read by.
    fileData.getFileInfo();
    fileData.releaseNames(m_strParentPath, m_strName);
    TakeStatus(fileData);
}

CFindFirstItem::CFindFirstItem(std::string strPath, size_t nSlash, const struct stat *pStatus,
                               int nStatusErrNo)
    : CItem(CBagPtr()), m_nStatusErrNo(0) {
    m_strPath = std::move(strPath);
    m_bNameIsPath = true;
    m_strParentPath.assign(m_strPath, 0, nSlash);
    m_strName.assign(m_strPath, nSlash + 1, std::string::npos);
    TakeStatus(pStatus, nStatusErrNo);
}

bool CFindFirstItem::IsReusable(const CItemPtr &ptrItem) {
    // Only a weak pointer could make another owner meanwhile, and the item's own is the only one
    // that can reach it: GetItemBag locks that one for an owner, who would be a second holder.
    if (!ptrItem || ptrItem.use_count() != 1) {
        return false;
    }
    const CItem &item = *ptrItem;
    return typeid(item) == typeid(CFindFirstItem);
}

void CFindFirstItem::Reuse(const std::string &strPath, size_t nSlash, const struct stat *pStatus,
                           int nStatusErrNo) {
    ClearForReuse();
    // Most of an item stays as it was from one path to the next (the parent, often the length of
    // the path, the marks): only what differs is written.
    if (m_strPath != strPath) {
        m_strPath.assign(strPath);
    }
    AssignIfChanged(m_bNameIsPath, true);
    if (m_strParentPath.compare(0, std::string::npos, strPath, 0, nSlash) != 0) {
        m_strParentPath.assign(strPath, 0, nSlash);
    }
    if (m_strName.compare(0, std::string::npos, strPath, nSlash + 1, std::string::npos) != 0) {
        m_strName.assign(strPath, nSlash + 1, std::string::npos);
    }
    TakeStatus(pStatus, nStatusErrNo);
}

void CFindFirstItem::TakeStatus(const FXFile::CFileData &fileData) {
    fileData.getFileInfo();
    TakeStatus(fileData.getStatusState() == 1 ? &fileData.getStatus() : nullptr,
               fileData.getErrNo());
}

void CFindFirstItem::TakeStatus(const struct stat *pStatus, int nErrNo) {
    // Every value is set, also to 0 where there is no status, so that an item made again
    // (Reuse) keeps nothing of the status it had.
    AssignIfChanged(m_nStatusErrNo, pStatus == nullptr ? nErrNo : 0);
    if (pStatus == nullptr || pStatus->st_mode == 0) {
        // Nothing known of the entry: every value is 0.
        AssignIfChanged(m_bFolder, false);
        AssignIfChanged(m_creationTime, CTimeStamp());
        AssignIfChanged(m_modificationTime, CTimeStamp());
        AssignIfChanged(m_accessTime, CTimeStamp());
        AssignIfChanged(m_changeTime, CTimeStamp());
        AssignIfChanged(m_ullSize, 0u);
        AssignIfChanged(m_ullSizeOnDisk, 0u);
        AssignIfChanged(m_nMode, 0u);
        AssignIfChanged(m_nAttributes, 0u);
        AssignIfChanged(m_bHasStatus, false);
        AssignIfChanged(m_nUserId, 0u);
        AssignIfChanged(m_nGroupId, 0u);
        AssignIfChanged(m_nStatusMode, 0u);
        return;
    }
    const struct stat &status = *pStatus;
    AssignIfChanged(m_bFolder, S_ISDIR(status.st_mode));
    AssignIfChanged(m_creationTime, ToTimeStamp(status.st_ctim));
    AssignIfChanged(m_modificationTime, ToTimeStamp(status.st_mtim));
    AssignIfChanged(m_accessTime, ToTimeStamp(status.st_atim));
    AssignIfChanged(m_changeTime, ToTimeStamp(status.st_ctim));
    AssignIfChanged(m_ullSize, static_cast<uint64_t>(status.st_size));
    AssignIfChanged(m_ullSizeOnDisk, static_cast<uint64_t>(status.st_blocks) * 512);
    AssignIfChanged(m_nMode, static_cast<uint32_t>(status.st_mode));
    AssignIfChanged(m_nAttributes, AttributesOf(status, m_strName));
    AssignIfChanged(m_bHasStatus, true);
    AssignIfChanged(m_nUserId, status.st_uid);
    AssignIfChanged(m_nGroupId, status.st_gid);
    AssignIfChanged(m_nStatusMode, status.st_mode);
}

// ---- lookup by path ----

uint32_t CBasicPathEnumerator::Win32FromStatusErrNo(int nErrNo, const std::string &strPath) {
    switch (nErrNo) {
    case ENOENT: {
        // A missing entry in an existing folder is a missing file; a missing folder on the way
        // is a missing path.
        std::string strParent = FXPath::GetParent(strPath);
        if (strParent.empty()) {
            return kErrorFileNotFound;
        }
        struct stat parentStatus;
        if (stat(strParent.c_str(), &parentStatus) == 0 && S_ISDIR(parentStatus.st_mode)) {
            return kErrorFileNotFound;
        }
        return kErrorPathNotFound;
    }
    case ENOTDIR:
        return kErrorPathNotFound;
    case EACCES:
    case EPERM:
        return kErrorAccessDenied;
    case ENAMETOOLONG:
        return kErrorFilenameTooLong;
    case ELOOP:
        return kErrorCantResolveFilename;
    case ENOMEM:
        return kErrorNotEnoughMemory;
    case EIO:
        return kErrorIoDevice;
    default:
        return kErrorGenFailure;
    }
}

CKyError CBasicPathEnumerator::GetItemByPath(const std::string &strParentPath,
                                             const std::string &strItemPath, CItemPtr &ptrItem) {
    return GetItemByPath(strParentPath, strItemPath, ptrItem, CItemPtr());
}

CKyError CBasicPathEnumerator::GetItemByPath(const std::string &strParentPath,
                                             const std::string &strItemPath, CItemPtr &ptrItem,
                                             CItemPtr ptrReusable) {
    ptrItem.reset();
    if (strItemPath.empty()) {
        return FXErrorUtil::ErrorWin32(FXLOC, kErrorInvalidParameter, "Empty item path");
    }
    // The given path is used as it is unless it has to be joined to its parent; either way it is
    // made once and then moved (or copied, into an item made again) into the item.
    std::string strJoined;
    const bool bJoin =
        strItemPath[0] != '/' && !strParentPath.empty() && strParentPath != strItemPath;
    if (bJoin) {
        strJoined = FXPath::Join(strParentPath, strItemPath);
    }
    const std::string &strPath = bJoin ? strJoined : strItemPath;

    int32_t nStatusState = 0;
    int nErrNo = 0;
    try {
        // Most paths are a parent and a name joined by one "/", with none at the end: the file
        // record would split the path there and join it again to read the status, so the path
        // is read and split as it is. Anything else goes through the record.
        // memrchr looks at many bytes at a time; a string's own rfind, at one.
        const void *pSlash = memrchr(strPath.data(), '/', strPath.size());
        const size_t nSlash =
            pSlash != nullptr
                ? static_cast<size_t>(static_cast<const char *>(pSlash) - strPath.data())
                : std::string::npos;
        if (nSlash != std::string::npos && nSlash > 0 && nSlash + 1 < strPath.size() &&
            strPath[nSlash - 1] != '/') {
            struct stat status;
            const bool bRead = lstat(strPath.c_str(), &status) == 0;
            nStatusState = bRead ? 1 : -1;
            nErrNo = bRead ? 0 : errno;
            if (CFindFirstItem::IsReusable(ptrReusable)) {
                static_cast<CFindFirstItem &>(*ptrReusable)
                    .Reuse(strPath, nSlash, bRead ? &status : nullptr, nErrNo);
                ptrItem = std::move(ptrReusable);
            } else {
                ptrReusable.reset();
                ptrItem = boost::make_shared<CFindFirstItem>(
                    bJoin ? std::move(strJoined) : std::string(strItemPath), nSlash,
                    bRead ? &status : nullptr, nErrNo);
            }
        } else {
            ptrReusable.reset();
            FXFile::CFileData fileData(strPath, FXFile::CFileData::eParentAndName, nullptr);
            fileData.getFileInfo();
            nStatusState = fileData.getStatusState();
            nErrNo = fileData.getErrNo();
            // The record is used once: the item takes its names over.
            ptrItem = boost::make_shared<CFindFirstItem>(
                CBagPtr(), bJoin ? std::move(strJoined) : std::string(strItemPath),
                std::move(fileData));
        }
    } catch (const std::bad_alloc &) {
        return FXErrorUtil::ErrorWin32(FXLOC, kErrorNotEnoughMemory);
    }
    if (nStatusState == 1) {
        return CKyError::Success();
    }
    const std::string &strItemFullPath = ptrItem->GetPath();
    char szBuffer[256];
    return FXErrorUtil::ErrorWin32(FXLOC, Win32FromStatusErrNo(nErrNo, strItemFullPath),
                                   "Failed to read the status of [%s], errno=%d (%s)",
                                   strItemFullPath.c_str(), nErrNo,
                                   strerror_r(nErrNo, szBuffer, sizeof(szBuffer)));
}
