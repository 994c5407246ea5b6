// How the path forms of the queueing calls find the item for a path: the network-path prefixes
// and the trailing "/" a job may give, the bare drive that has no item, the lookup itself, and
// what a failed lookup still queues.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/KyError.h"
#include "platform/Item.h"

namespace QueuedPathLookup {

// The path as the lookup takes it: a leading "/UNC-NT_" (when bSlashPrefix) or "UNC-NT_" stands
// for "\\\\", and one trailing "/" goes. A path that needs none of that, as most do, is used as it
// is; otherwise the changed copy is made in strScratch.
const std::string &LookupPath(const std::string &strPath, bool bSlashPrefix,
                              std::string &strScratch);

// Looks up the item to queue at strItemPath below strParentPath; a bare drive has no item to look
// up and is handled like a lookup that gave nothing back. bTwoPaths: the paths are the two of the
// caller (both are named in the log and the error, and both take the "/UNC-NT_" prefix);
// otherwise the one path stands for both. A lookup that failed but still gave an item queues it
// with the error number in its bag and in nErrorCode (0 when the lookup succeeded); a vanished
// path ending in "\\" leaves ptrItem empty with success, as there is nothing to queue. The item
// is made in ptrReusable when the lookup can (CBasicPathEnumerator::GetItemByPath).
CKyError LookUpItemToQueue(const std::string &strItemPath, const std::string &strParentPath,
                           bool bTwoPaths, CItemPtr &ptrItem, uint32_t &nErrorCode,
                           CItemPtr ptrReusable);

// The bag key of the error number a failed lookup leaves on the item it still made.
extern const char kErrorCodeKey[];

} // namespace QueuedPathLookup
