// The stub detection of the path-queueing calls: the stub filter, set up once from the first path
// queued, and the stub driver's low-level context when the driver is loaded.
#include "foundation/ErrorCodes.h"
#include "foundation/Locks.h"
#include "foundation/MakeSharedNothrow.h"
#include "platform/LogWriter.h"
#include "platform/StubQueries.h"
#include "platform/XHSMLowLevel.h"
#include "transmitter/ExceptionBoundary.h"
#include "transmitter/SolrTransmitter.h"
#include "transmitter/SolrTransmitterPrivate.h"

namespace {

// Driver modes of the HSM low-level context.
const int32_t kArchiverDriverMode = 1;

} // namespace

CKyError CSolrTransmitter::GetStubFilter(const std::string &strPath,
                                         CStubbingFilterInterface *&pFilter) {
    // Before the start (and after a first one that failed) there is no filter to set up: the path
    // forms are refused as an append is, with 995 once the transmitter is aborted.
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    if (!state.Life().IsQueueCreated()) {
        return state.NotStartedRefusal();
    }
    // Once it is set up, the filter stays as long as the shared state: every later call takes
    // it without the lock.
    pFilter = state.m_pStubFilterReady.load(std::memory_order_acquire);
    if (pFilter != nullptr) {
        return CKyError::Success();
    }
    auto_lock lock(&state.m_lockStubFilters, true);
    if (state.m_pStubFilterReady.load(std::memory_order_acquire) == nullptr) {
        CKyError error = InitializeStubFilters(strPath);
        if (error.IsError()) {
            return error.Push(FXLOC);
        }
    }
    pFilter = state.m_pStubFilterReady.load(std::memory_order_acquire);
    return CKyError::Success();
}

CKyError CSolrTransmitter::InitializeStubFilters(const std::string &strPath) try {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    auto_lock lock(&state.m_lockStubFilters, true);

    boost::shared_ptr<CStubbingFilterUnix> ptrFilter =
        boost::make_shared_nothrow<CStubbingFilterUnix>(strPath);
    if (!ptrFilter) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
    }
    state.m_ptrStubFilter = ptrFilter;

    CKyError error = ptrFilter->Initialize();
    if (error.IsError()) {
        return error.Push(FXLOC);
    }

    const bool bDriverLoaded = CXHSMServiceHelper::IsFSFDriverLoaded();
    if (bDriverLoaded) {
        boost::shared_ptr<CXHSMLowLevelCtx> ptrContext =
            boost::make_shared_nothrow<CXHSMLowLevelCtx>(kArchiverDriverMode);
        if (!ptrContext) {
            return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
        }
        m_ptrHSMLowLevelCtx = ptrContext;
    }
    IDX_LOG(0, "LowLevelCtx Type - %s", bDriverLoaded ? "ARCHIVER_DRIVER" : "DRIVER_LESS");

    state.m_pStubFilterReady.store(ptrFilter.get(), std::memory_order_release);
    return CKyError::Success();
} catch (...) {
    return ErrorFromCaughtException(FXLOC);
}
