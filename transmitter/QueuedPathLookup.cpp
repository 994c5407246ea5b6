/*
 * Turns queued path strings into items. LookupPath rewrites a network-path prefix to a leading
 * double backslash and drops a trailing delimiter, copying into the caller's scratch string only
 * when something changes. LookUpItemToQueue resolves the item and its parent through the path
 * enumerator. A lookup error that still yields an item is stored in nErrorCode and the item's bag
 * under kErrorCodeKey, and the call succeeds. No item at all yields a general failure.
 */
#include "transmitter/QueuedPathLookup.h"

#include <strings.h>

#include "foundation/ErrorCodes.h"
#include "foundation/FileData.h"
#include "foundation/StringHelpers.h"
#include "platform/ItemLookup.h"
#include "platform/LogWriter.h"

namespace QueuedPathLookup {

const char kErrorCodeKey[] = "errorCode";

namespace {

const char kNetworkPathPrefix[] = "UNC-NT_";
const char kSlashNetworkPathPrefix[] = "/UNC-NT_";
const char kNetworkPathStart[] = "\\\\";

// "C:" and the like: a drive with no item under it to look up.
bool IsBareDriveDesignator(const std::string &strPath) {
    return strPath.size() == 2 && strPath[1] == ':';
}

// The lookup's "file gone" and "path gone" numbers.
bool IsVanished(const CKyError &error) {
    return FXErrorUtil::IsWin32(error, EIdxError::eFileNotFound) ||
           FXErrorUtil::IsWin32(error, EIdxError::ePathNotFound);
}

bool EndsWithBackslash(const std::string &strPath) {
    return !strPath.empty() && strPath.back() == '\\';
}

} // namespace

const std::string &LookupPath(const std::string &strPath, bool bSlashPrefix,
                              std::string &strScratch) {
    // Both prefixes start with "UNC" at a known place: a path without a "u" there, as almost
    // every path is, is told apart without comparing more.
    auto startsWith = [&strPath](const char *szPrefix, size_t nLength, size_t nLetter) {
        // The length test comes first, so the letter index is always in range: 0 for the plain
        // prefix, 1 for the slash form.
        return strPath.size() >= nLength && (strPath[nLetter] == 'U' || strPath[nLetter] == 'u') &&
               strncasecmp(strPath.c_str(), szPrefix, nLength) == 0;
    };
    // "unc-nt_srv/share/" needs a change, but "C:\dir" does not and is returned itself. The result
    // may refer to strPath or strScratch, so both must outlive it.
    const bool bChange = (bSlashPrefix && startsWith(kSlashNetworkPathPrefix,
                                                     sizeof(kSlashNetworkPathPrefix) - 1, 1)) ||
                         startsWith(kNetworkPathPrefix, sizeof(kNetworkPathPrefix) - 1, 0) ||
                         (!strPath.empty() && strPath.back() == '/');
    if (!bChange) {
        return strPath;
    }
    strScratch = strPath;
    if (bSlashPrefix) {
        FXString::ReplaceLeftNoCase(strScratch, kSlashNetworkPathPrefix, kNetworkPathStart);
    }
    FXString::ReplaceLeftNoCase(strScratch, kNetworkPathPrefix, kNetworkPathStart);
    FXPath::RemoveTrailingDelimiter(strScratch);
    return strScratch;
}

CKyError LookUpItemToQueue(const std::string &strItemPath, const std::string &strParentPath,
                           bool bTwoPaths, CItemPtr &ptrItem, uint32_t &nErrorCode,
                           CItemPtr ptrReusable) {
    nErrorCode = 0;
    std::string strItemScratch;
    std::string strParentScratch;
    const std::string &strItem = LookupPath(strItemPath, bTwoPaths, strItemScratch);
    // With one path, the parent and the item are looked up from the same string.
    const std::string &strParent =
        bTwoPaths ? LookupPath(strParentPath, true, strParentScratch) : strItem;

    // Reset first: a bare drive skips the lookup, leaves ptrItem empty and so ends in the general
    // failure below.
    ptrItem.reset();
    CKyError error;
    if (!IsBareDriveDesignator(strParent)) {
        CBasicPathEnumerator enumerator;
        error = enumerator.GetItemByPath(strParent, strItem, ptrItem, std::move(ptrReusable));
    }
    if (!error.IsError() && ptrItem) {
        return CKyError::Success();
    }
    if (error.IsError()) {
        if (bTwoPaths) {
            IDX_LOG_ERROR("Failed to get item by path, ItemName=[%s][%s], error=%s",
                          strItemPath.c_str(), strParentPath.c_str(), error.AsString().c_str());
        } else {
            IDX_LOG_ERROR("Failed to get item by path, ItemName=[%s], error=%s",
                          strItemPath.c_str(), error.AsString().c_str());
        }
    }
    // Any lookup error was logged above; without an item the caller always gets a failure,
    // whatever the lookup returned.
    if (!ptrItem) {
        if (bTwoPaths) {
            return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                           "Failed to obtain item, ItemName=[%s] [%s]",
                                           strItemPath.c_str(), strParentPath.c_str());
        }
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Failed to obtain item, ItemName=[%s]", strItemPath.c_str());
    }
    // Under a parent such as "C:\dir\", a file or path that vanished is not an error: success with
    // no item and nErrorCode 0.
    if (EndsWithBackslash(strParentPath) && IsVanished(error)) {
        ptrItem.reset();
        return CKyError::Success();
    }
    // Only reached with both an item and a lookup error, since success without an error returned
    // earlier.
    nErrorCode = FXErrorUtil::GetWin32(error);
    ptrItem->GetItemBag()->Write<uint32_t>(kErrorCodeKey, nErrorCode);
    return CKyError::Success();
}

} // namespace QueuedPathLookup
