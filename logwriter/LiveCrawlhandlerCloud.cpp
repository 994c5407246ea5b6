/*
 * Moves a cloud agent's record into the item's index metadata; both pointers are checked first, so
 * either failure leaves the record owned by the caller.
 */
#include "logwriter/LiveCrawlhandlerCloud.h"

#include <string>

#include "foundation/ErrorCodes.h"
#include "platform/LogWriter.h"

CKyError
CLiveCrawlHandlerCloudItem::ProcessAndPopulateItem(std::unique_ptr<CNMessageBase> &ptrAgentInstance,
                                                   CNMessageBase *pItemMetadata) {
    if (!ptrAgentInstance) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "[Error] NULL interface ");
    }
    if (pItemMetadata == nullptr) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure, "Invalid item metadata");
    }
    // The record is serialized only when level 3 logging is on, so the text is built just for that
    // case.
    if (g_ptrLogWriter && g_ptrLogWriter->IsLevelOn(3)) {
        std::string strXml;
        ptrAgentInstance->serialize(strXml, false);
        IDX_LOG_ERROR(" Cloud-Metadata XML [%s]", strXml.c_str());
    }
    // The item metadata keeps a copy of its own; the agent's record is ours from here on.
    pItemMetadata->setObjectAccessor(*ptrAgentInstance, 69, 69, 0x65F4850C, 0x001AB884);
    // Resetting through the reference frees the record and leaves the caller's owner empty, so the
    // caller sees that the record was taken over.
    ptrAgentInstance.reset();
    return CKyError::Success();
}
