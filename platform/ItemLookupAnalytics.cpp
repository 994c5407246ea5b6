// The analytics record of platform/ItemLookup.h (CAnalyticsItemInterface, CAnalyticsItemUnix):
// its marks, its reuse for the next path, and the owner and security information read from the
// file. The items and the lookup are in ItemLookup.cpp.
#include "platform/ItemLookup.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/make_shared.hpp>

#include "platform/StringFormat.h"

namespace {

// The Windows-style number of a refused argument.
const uint32_t kErrorInvalidParameter = 87;

// "drwxr-xr-x" and the like.
std::string ModeText(mode_t nMode) {
    char chType = '?';
    switch (nMode & S_IFMT) {
    case S_IFREG:
        chType = '-';
        break;
    case S_IFDIR:
        chType = 'd';
        break;
    case S_IFLNK:
        chType = 'l';
        break;
    case S_IFCHR:
        chType = 'c';
        break;
    case S_IFBLK:
        chType = 'b';
        break;
    case S_IFIFO:
        chType = 'p';
        break;
    case S_IFSOCK:
        chType = 's';
        break;
    default:
        break;
    }
    std::string strText(1, chType);
    const char *szRwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        strText.push_back((nMode & (0400 >> i)) ? szRwx[i] : '-');
    }
    auto special = [&](size_t nPos, mode_t nBit, char chSet, char chUnset) {
        if (nMode & nBit) {
            strText[nPos] = strText[nPos] == 'x' ? chSet : chUnset;
        }
    };
    special(3, S_ISUID, 's', 'S');
    special(6, S_ISGID, 's', 'S');
    special(9, S_ISVTX, 't', 'T');
    return strText;
}

size_t NameBufferSize() {
    long lSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    long lGroupSize = sysconf(_SC_GETGR_R_SIZE_MAX);
    lSize = std::max(lSize, lGroupSize);
    return lSize > 0 ? static_cast<size_t>(lSize) : 16384;
}

// The user's name, or the number itself when the system knows no name.
std::string UserName(uid_t nUid) {
    std::vector<char> vecBuffer(NameBufferSize());
    for (int nTry = 0; nTry < 4; ++nTry) {
        struct passwd entry;
        struct passwd *pFound = nullptr;
        int nResult = getpwuid_r(nUid, &entry, vecBuffer.data(), vecBuffer.size(), &pFound);
        if (nResult == ERANGE) {
            vecBuffer.resize(vecBuffer.size() * 4);
            continue;
        }
        if (nResult == 0 && pFound != nullptr && pFound->pw_name != nullptr) {
            return pFound->pw_name;
        }
        break;
    }
    return std::to_string(nUid);
}

std::string GroupName(gid_t nGid) {
    std::vector<char> vecBuffer(NameBufferSize());
    for (int nTry = 0; nTry < 4; ++nTry) {
        struct group entry;
        struct group *pFound = nullptr;
        int nResult = getgrgid_r(nGid, &entry, vecBuffer.data(), vecBuffer.size(), &pFound);
        if (nResult == ERANGE) {
            vecBuffer.resize(vecBuffer.size() * 4);
            continue;
        }
        if (nResult == 0 && pFound != nullptr && pFound->gr_name != nullptr) {
            return pFound->gr_name;
        }
        break;
    }
    return std::to_string(nGid);
}

} // namespace

CAnalyticsItemInterface *CAnalyticsItemInterface::FromItem(const CItem &item) {
    return dynamic_cast<CAnalyticsItemInterface *>(item.GetInterface(EItemInterfaceId::eAnalytics));
}

const std::string &CAnalyticsItemInterface::NoText() {
    static const std::string strEmpty;
    return strEmpty;
}

void CAnalyticsItemInterface::SetAppGUID(const std::string &strGUID) {
    m_ptrAppGUID = MakeSharedGUID(strGUID);
}

boost::shared_ptr<const std::string>
CAnalyticsItemInterface::MakeSharedGUID(const std::string &strGUID) {
    if (strGUID.empty()) {
        return boost::shared_ptr<const std::string>();
    }
    // Made in one block with the counts in front; the alignment puts the text two lines after
    // them, beyond the neighbour line that a processor fetches along with the one it reads.
    struct alignas(128) CLineOfItsOwn {
        explicit CLineOfItsOwn(const std::string &strText) : strText(strText) {}
        const std::string strText;
    };
    boost::shared_ptr<const CLineOfItsOwn> ptrHolder = boost::make_shared<CLineOfItsOwn>(strGUID);
    return boost::shared_ptr<const std::string>(ptrHolder, &ptrHolder->strText);
}

void CAnalyticsItemInterface::ClearForReuse() {
    AssignIfChanged(m_bCollectOwner, false);
    AssignIfChanged(m_bCollectSecurity, false);
    AssignIfChanged(m_bDeleted, false);
    AssignIfChanged(m_bStub, false);
    AssignIfChanged(m_bFailed, false);
    AssignIfChanged(m_bSkippedForArchiving, false);
    AssignIfChanged(m_nErrorCode, 0u);
    AssignIfChanged(m_nCollectId, 0xFFFFFFFFu);
    AssignIfChanged(m_llCollectOffset, -1);
    if (m_ptrAppGUID) {
        m_ptrAppGUID.reset();
    }
    if (m_ptrAddInfo) {
        m_ptrAddInfo.reset();
    }
    AssignIfChanged(m_bInheritanceBroken, false);
    if (!m_strOwnerName.empty()) {
        m_strOwnerName.clear();
    }
    if (!m_strOwnerId.empty()) {
        m_strOwnerId.clear();
    }
    if (!m_mapSecurityFields.empty()) {
        m_mapSecurityFields.clear();
    }
    if (!m_strPermissions.empty()) {
        m_strPermissions.clear();
    }
}

CAnalyticsItemUnix::CAnalyticsItemUnix(const CItemPtr &ptrItem) {
    TakeItem(ptrItem);
}

bool CAnalyticsItemUnix::IsReusable(const CItemInterface *pRecord) {
    return pRecord != nullptr && typeid(*pRecord) == typeid(CAnalyticsItemUnix);
}

void CAnalyticsItemUnix::Reuse(const CItemPtr &ptrItem) {
    // A record that read nothing and failed in nothing gives the same answer for any item until
    // it is asked to read something (SetSecurityInformation), so that answer stays; any other is
    // made again. What is as a new record has it already is only read.
    const bool bAnswerStands = m_bProcessed && !IsCollectOwner() && !IsCollectSecurity() &&
                               !m_processResult.IsError() && !m_processResult.Detail();
    ClearForReuse();
    if (!bAnswerStands) {
        AssignIfChanged(m_bProcessed, false);
        if (m_processResult.IsError() || m_processResult.Detail()) {
            m_processResult = CKyError::Success();
        }
    }
    TakeItem(ptrItem);
}

void CAnalyticsItemUnix::TakeItem(const CItemPtr &ptrItem) {
    // Every value is set, so that a record made again (Reuse) keeps nothing of its last item.
    bool bStatusFailed = false;
    bool bHaveStatus = false;
    uid_t nUserId = 0;
    gid_t nGroupId = 0;
    mode_t nStatusMode = 0;
    const std::string *pItemPath = nullptr;
    // The item the lookup made is of the class itself, told by its type alone; anything else is
    // cast.
    const CFindFirstItem *pFound = nullptr;
    if (ptrItem) {
        const CItem &item = *ptrItem;
        pFound = typeid(item) == typeid(CFindFirstItem)
                     ? static_cast<const CFindFirstItem *>(&item)
                     : dynamic_cast<const CFindFirstItem *>(&item);
    }
    if (pFound != nullptr && pFound->GetStatusErrNo() != 0) {
        // Nothing is ever read for such an item.
        bStatusFailed = true;
    } else if (pFound != nullptr && pFound->HasStatus()) {
        nUserId = pFound->GetUserId();
        nGroupId = pFound->GetGroupId();
        nStatusMode = pFound->GetStatusMode();
        bHaveStatus = true;
    } else if (ptrItem) {
        pItemPath = &ptrItem->GetPath();
    }
    AssignIfChanged(m_bStatusFailed, bStatusFailed);
    AssignIfChanged(m_bHaveStatus, bHaveStatus);
    AssignIfChanged(m_nUserId, nUserId);
    AssignIfChanged(m_nGroupId, nGroupId);
    AssignIfChanged(m_nStatusMode, nStatusMode);
    if (pItemPath != nullptr) {
        if (m_strItemPath != *pItemPath) {
            m_strItemPath = *pItemPath;
        }
    } else if (!m_strItemPath.empty()) {
        m_strItemPath.clear();
    }
}

CKyError CAnalyticsItemUnix::SetSecurityInformation(bool bCollectOwner, bool bCollectSecurity) {
    if (bCollectOwner != IsCollectOwner() || bCollectSecurity != IsCollectSecurity()) {
        m_bProcessed = false;
    }
    return CAnalyticsItemInterface::SetSecurityInformation(bCollectOwner, bCollectSecurity);
}

CKyError CAnalyticsItemUnix::ProcessSecurityInformation() {
    // A deleted or failed item has no file to read; that is no error.
    if (IsItemDeleted() || IsItemFailed() || m_bStatusFailed) {
        return CKyError::Success();
    }
    if (m_bProcessed) {
        return m_processResult;
    }
    m_bProcessed = true;
    if (m_processResult.IsError() || m_processResult.Detail()) {
        m_processResult = CKyError::Success();
    }
    if (!IsCollectOwner() && !IsCollectSecurity()) {
        return m_processResult;
    }

    uid_t nUserId = m_nUserId;
    gid_t nGroupId = m_nGroupId;
    mode_t nMode = m_nStatusMode;
    if (!m_bHaveStatus) {
        if (m_strItemPath.empty()) {
            m_processResult = FXErrorUtil::ErrorWin32(FXLOC, kErrorInvalidParameter,
                                                      "The item has no path to read from");
            return m_processResult;
        }
        struct stat status;
        if (lstat(m_strItemPath.c_str(), &status) != 0) {
            m_processResult = FXErrorUtil::ErrorErrNo(
                FXLOC, -1, "Failed to read the security information of [%s]",
                m_strItemPath.c_str());
            return m_processResult;
        }
        nUserId = status.st_uid;
        nGroupId = status.st_gid;
        nMode = status.st_mode;
    }

    m_strOwnerName = UserName(nUserId);
    m_strOwnerId = std::to_string(nUserId);
    m_strPermissions = ModeText(nMode);
    m_mapSecurityFields.clear();
    if (IsCollectSecurity()) {
        m_mapSecurityFields["GroupName"] = GroupName(nGroupId);
        m_mapSecurityFields["GroupId"] = std::to_string(nGroupId);
        m_mapSecurityFields["Mode"] = FXFormat("%04o", static_cast<unsigned>(nMode & 07777));
    }
    // Unix permissions are set on each entry, never inherited from the folder.
    m_bInheritanceBroken = false;
    return m_processResult;
}
