/*
 * Stubs of the platform's filter and driver queries that answer from the process-wide script tests
 * fill in CStubQueriesStore; each stub reads or records under the store's lock through With, so
 * tests can script answers and later check what the stubs saw.
 */
#include "platform/StubQueries.h"

#include "platform/StubQueriesStore.h"

// A function-local static, so it is made on first use and every caller shares one store.
CStubQueriesStore &CStubQueriesStore::Instance() {
    static CStubQueriesStore s_store;
    return s_store;
}

CStubbingFilterUnix::CStubbingFilterUnix(const std::string &strPath) : m_strPath(strPath) {
    CStubQueriesStore::Instance().With(
        [&](CStubScript &script) { script.vecFilterPaths.push_back(strPath); });
}

CKyError CStubbingFilterUnix::Initialize() {
    // Each call is counted; with nInitializeFailuresLeft at 2, the first two calls fail and the
    // third succeeds.
    bool bFail = CStubQueriesStore::Instance().With([](CStubScript &script) {
        ++script.nInitializeCalls;
        if (script.nInitializeFailuresLeft > 0) {
            --script.nInitializeFailuresLeft;
            return true;
        }
        return false;
    });
    if (bFail) {
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failed to initialize the stub filter for [%s]",
                                       m_strPath.c_str());
    }
    return CKyError::Success();
}

bool CStubbingFilterUnix::IsItemToBeSkipped(const CItemPtr &ptrItem, std::string &strReason) {
    if (!ptrItem) {
        return false;
    }
    CStubQueriesStore &store = CStubQueriesStore::Instance();
    // Without any scripted skip, answers without taking the lock.
    if (!store.AnySkipped()) {
        return false;
    }
    const std::string &strPath = ptrItem->GetPath();
    return store.With([&](CStubScript &script) {
        // Exact path match; strReason changes only when the item is found.
        auto it = script.mapSkipped.find(strPath);
        if (it == script.mapSkipped.end()) {
            return false;
        }
        strReason = it->second;
        return true;
    });
}

bool CXHSMServiceHelper::IsFSFDriverLoaded() {
    return CStubQueriesStore::Instance().With(
        [](CStubScript &script) { return script.bDriverLoaded; });
}
