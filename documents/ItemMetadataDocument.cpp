// The metadata document of one file, folder or deleted item (and the change-event document of a
// permission or owner change), written field by field through AppendField in the form the sender
// gives.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string_view>

#include "documents/ItemMetadataDocument.h"

#include "documents/DocumentKeys.h"
#include "documents/FieldSyntax.h"
#include "foundation/StringHelpers.h"
#include "platform/Clock.h"
#include "platform/ItemLookup.h"
#include "platform/LogWriter.h"
#include "platform/ObjectGuid.h"
#include "platform/StringFormat.h"
#include "transmitter/TransmitterOptions.h"

namespace {

const char kUncPrefix[] = "\\\\UNC\\";
const char kNetworkPrefix[] = "\\\\";
const char kNetworkKeyPrefix[] = "UNC-NT_";

const char kDocumentTypeFile[] = "1";
const char kDocumentTypeFolder[] = "4";
const char kDocumentTypeChangeEvent[] = "16";

const char kStateIndexed[] = "1";
const char kStateFailed[] = "16";
const char kStateDeleted[] = "3334";

const char kNoSecurityInformation[] = "Failed to get security information of the item";

// The fields' names, each worked out once (IdxDocuments::CFieldName). Those with two names have
// the cloud one second.
using IdxDocuments::CFieldName;
const CFieldName kContentId("contentid");
const CFieldName kAccessTime("AccessTime");
const CFieldName kClientId("ClientId");
const CFieldName kApplicationId("ApplicationId");
const CFieldName kCreatedTime("CreatedTime");
const CFieldName kVersionKey[] = {CFieldName("tqturboguid"), CFieldName("TQTurboGUID")};
const CFieldName kDocumentType("DocumentType");
const CFieldName kFileExtension("FileExtension");
const CFieldName kFileName("FileName");
const CFieldName kFileNameModifiedTimeHash("FileNameModifiedTimeHash");
const CFieldName kFolderName("FolderName");
const CFieldName kJobId("JobId");
const CFieldName kModifiedTime("ModifiedTime");
const CFieldName kModifiedTimeAsStr("ModifiedTimeAsStr");
const CFieldName kChangeTimeAsInt("ChangeTimeAsInt");
const CFieldName kSize("Size");
const CFieldName kSizeOnDisk("SizeOnDisk");
const CFieldName kFileNameModifiedTimeSizeHash("FileNameModifiedTimeSizeHash");
const CFieldName kSource("Source");
const CFieldName kShareName("ShareName");
const CFieldName kPath[] = {CFieldName("Url"), CFieldName("FilePath")};
const CFieldName kNotQualifiedForArchiving("NotQualifiedForArchiving");
const CFieldName kIsStub("IsStub");
const CFieldName kCollectId("CollectId");
const CFieldName kCollectOffset("CollectOffset");
const CFieldName kOwnerName("OwnerName");
const CFieldName kOwnerId[] = {CFieldName("OwnerSID"), CFieldName("OwnerID")};
const CFieldName kPermissionsBeforeChange("PermissionsBeforeChange");
const CFieldName kPermissionsAfterChange("PermissionsAfterChange");
const CFieldName kPermissionChangeRequested("PermissionChangeRequested");
const CFieldName kOwnerBeforeChange("OwnerBeforeChange");
const CFieldName kOwnerChangeRequested("OwnerChangeRequested");
const CFieldName kPermissions("Permissions");
const CFieldName kIsPermissionsBroken("IsPermissionsBroken_b");
const CFieldName kState[] = {CFieldName("cistate"), CFieldName("ContentIndexingStatus")};
const CFieldName kError[] = {CFieldName("err"), CFieldName("Err")};

bool IsNetworkPath(const std::string &strPath) {
    return FXString::MatchLeft(strPath, kNetworkPrefix);
}

CCalendarTime::CText CalendarText(const CTimeStamp &stamp) {
    return CCalendarTime(stamp).AsText(BCalendarTimeOutputFormat::ZONE_LOCAL |
                                       BCalendarTimeOutputFormat::FORMAT_ISO8601);
}

std::string UnsignedText(unsigned long long ullValue) {
    return std::string(CNumberText(ullValue).View());
}

// The system's text for the numbers the item lookup reports. Those numbers are Windows-style
// (2 file not found, 3 path not found, 5 access denied, ...), so they are translated to the
// matching errno before the text is asked for; the raw number would name an unrelated error.
std::string ItemErrorText(uint32_t nErrorCode) {
    int nErrNo = 0;
    switch (nErrorCode) {
    case 2: // file not found
    case 3: // path not found
        nErrNo = ENOENT;
        break;
    case 5: // access denied
        nErrNo = EACCES;
        break;
    case 8:  // not enough memory
    case 14: // out of memory
        nErrNo = ENOMEM;
        break;
    case 31:   // device not functioning
    case 1117: // I/O device error
        nErrNo = EIO;
        break;
    case 32: // sharing violation
        nErrNo = EBUSY;
        break;
    case 87: // invalid parameter
        nErrNo = EINVAL;
        break;
    case 206: // file name too long
        nErrNo = ENAMETOOLONG;
        break;
    case 267: // directory name invalid
        nErrNo = ENOTDIR;
        break;
    case 1921: // name cannot be resolved (too many links)
        nErrNo = ELOOP;
        break;
    default:
        return FXFormat("Unknown error %u", nErrorCode);
    }
    char szBuffer[256];
    return strerror_r(nErrNo, szBuffer, sizeof(szBuffer));
}

} // namespace

namespace IdxDocuments {

CAnalyticsItemInterface *GetAnalyticsItem(const CItemPtr &ptrItem) {
    if (!ptrItem) {
        return nullptr;
    }
    CAnalyticsItemInterface *pAnalytics = CAnalyticsItemInterface::FromItem(*ptrItem);
    if (pAnalytics == nullptr) {
        return nullptr;
    }
    CKyError error = pAnalytics->ProcessSecurityInformation();
    if (error.IsError()) {
        IDX_LOG_ERROR("Failed to process security information of Windows analytics object, "
                      "ItemName=[%s], error=%s",
                      ptrItem->GetPath().c_str(), error.AsString().c_str());
    }
    return pAnalytics;
}

CKyError BuildItemDataAnalytics(const CDocumentContext &context, const CItemPtr &ptrItem,
                                EFieldForm eForm, std::string &strDocument) {
    // Every field is written straight into the document. A value made here of plain bytes only
    // (numbers, keys, hashes, times, marks) goes in as it is; any other is looked at (Field).
    const auto Field = [eForm, &strDocument](const CFieldName &name, std::string_view svValue) {
        AppendField(strDocument, name, svValue, eForm);
    };
    const auto PlainField = [eForm, &strDocument](const CFieldName &name,
                                                  std::string_view svValue) {
        AppendPlainField(strDocument, name, svValue, eForm);
    };
    // A name that comes from the job or the file system (schema and security fields).
    const auto ConfiguredField = [eForm, &strDocument](std::string_view svName,
                                                       std::string_view svValue) {
        AppendField(strDocument, svName, svValue, eForm);
    };
    CAutoTimeCounter buildTimer(context.Timer(CSolrTransmitterThread::ETimer::eBuildItems));
    const CTransmitterOptions &options = context.Options();
    const CItem &item = *ptrItem;
    const bool bFolder = item.IsFolder();
    const bool bCollectSecurity = options.IsCollectSecurityInfo();
    const bool bCollectOwner = options.IsCollectOwnerInfo();

    const std::string strSize = bFolder ? std::string("0") : UnsignedText(item.GetSize());
    std::string strKeyScratch;
    const std::string &strKeyPath = KeyPathOf(item.GetPath(), strKeyScratch);
    std::string strFolderScratch;
    const std::string &strFolder = WithPrefixReplaced(
        item.GetParentPath(), {kUncPrefix, kNetworkKeyPrefix}, kNetworkPrefix, strFolderScratch);
    CAnalyticsItemInterface *pAnalytics = GetAnalyticsItem(ptrItem);
    const std::string strSizeOnDisk =
        bFolder ? std::string("0") : UnsignedText(item.GetSizeOnDisk());

    CAnalyticsItemAddInfoPtr ptrAddInfo;
    if ((bCollectSecurity || bCollectOwner) && pAnalytics != nullptr) {
        ptrAddInfo = pAnalytics->GetAdditionalInfo();
    }
    const bool bChangeEvent = static_cast<bool>(ptrAddInfo);

    // A change event is a record of its own beside the item's document, so it gets a key of its
    // own; everything else is keyed by its path, which a deletion or a partial update of the same
    // item computes the same way.
    // The two keys are kept per thread, so that a document's keys allocate nothing; each is
    // emptied first, as a key that cannot be made stays empty.
    thread_local std::string t_strContentId;
    thread_local std::string t_strVersionKey;
    std::string &strContentId = t_strContentId;
    strContentId.clear();
    if (bChangeEvent) {
        strContentId = GenerateRandomGuid();
    } else {
        GetObjectGuid(strKeyPath, false, '/', strContentId);
    }

    static const std::string kNoAppGuid;
    const std::string &strAppGuid = pAnalytics != nullptr ? pAnalytics->GetAppGUID() : kNoAppGuid;
    uint32_t nVersionFlags = 0;
    if (pAnalytics != nullptr) {
        if (pAnalytics->IsStub()) {
            nVersionFlags |= 1;
        }
        if (bCollectSecurity) {
            nVersionFlags |= 2;
        }
    }

    const int64_t llModificationTime = item.GetModificationTime().AsUnixTime();
    std::string &strVersionKey = t_strVersionKey;
    strVersionKey.clear();
    {
        CAutoTimeCounter changeTimer(context.Timer(CSolrTransmitterThread::ETimer::eChangeTime));
        GetVersionGuid(strKeyPath, strAppGuid, llModificationTime,
                       item.GetChangeTime().AsUnixTime(), item.GetSize(), nVersionFlags, false, '/',
                       strVersionKey, 0);
    }

    std::string strPathScratch;
    const std::string &strPathText =
        WithPrefixReplaced(strKeyPath, {kNetworkKeyPrefix}, kNetworkPrefix, strPathScratch);

    // The server of a network path; for a local one the client's own name, as the options hold
    // it.
    std::string strSource;
    std::string strShare;
    std::string_view svSource;
    if (IsNetworkPath(strPathText)) {
        // "\\server\share\..." splits into "", "", server, share, ...
        const std::vector<std::string> vecPieces = FXString::Split(strPathText, "\\");
        if (vecPieces.size() > 3) {
            strSource = vecPieces[2];
            strShare = vecPieces[3];
        } else if (vecPieces.size() == 3) {
            strSource = vecPieces[2];
        }
        svSource = strSource;
    } else {
        svSource = options.GetClientName();
    }

    std::string strExtension;
    if (!bFolder) {
        const std::string &strName = item.GetName();
        size_t nDot = strName.rfind('.');
        if (nDot != std::string::npos) {
            strExtension = strName.substr(nDot + 1);
        }
    }
    const std::string strModificationTime =
        UnsignedText(static_cast<unsigned long long>(llModificationTime));

    const size_t nCloud = options.IsCloudMode() ? 1 : 0;
    const CFieldName &versionKeyField = kVersionKey[nCloud];
    const CFieldName &ownerIdField = kOwnerId[nCloud];
    const CFieldName &errorField = kError[nCloud];
    const CFieldName &pathField = kPath[nCloud];
    const CFieldName &stateField = kState[nCloud];

    const char *szDocumentType = bChangeEvent ? kDocumentTypeChangeEvent
                                 : bFolder    ? kDocumentTypeFolder
                                              : kDocumentTypeFile;
    const std::string &strName = item.GetName();

    PlainField(kContentId, strContentId);
    PlainField(kAccessTime, CalendarText(item.GetAccessTime()).View());
    PlainField(kClientId, options.GetClientIdString());
    PlainField(kApplicationId, options.GetApplicationNumberString());
    PlainField(kCreatedTime, CalendarText(item.GetCreationTime()).View());
    PlainField(versionKeyField, strVersionKey);
    PlainField(kDocumentType, szDocumentType);
    Field(kFileExtension, strExtension);
    Field(kFileName, strName);
    char achHash[kHashDigits];
    MakeHashOfParts({strName, "-", strModificationTime}, achHash);
    PlainField(kFileNameModifiedTimeHash, std::string_view(achHash, sizeof(achHash)));
    Field(kFolderName, strFolder);
    PlainField(kJobId, options.GetJobIdString());
    PlainField(kModifiedTime, CalendarText(item.GetModificationTime()).View());
    PlainField(kModifiedTimeAsStr, strModificationTime);
    PlainField(kChangeTimeAsInt, CNumberText(item.GetCreationTime().AsUnixTime()).View());
    PlainField(kSize, strSize);
    PlainField(kSizeOnDisk, strSizeOnDisk);
    MakeHashOfParts({strName, "-", strModificationTime, "-", strSize}, achHash);
    PlainField(kFileNameModifiedTimeSizeHash, std::string_view(achHash, sizeof(achHash)));
    Field(kSource, svSource);
    Field(kShareName, strShare);
    Field(pathField, strPathText);

    if (pAnalytics != nullptr) {
        PlainField(kNotQualifiedForArchiving, pAnalytics->IsSkippedForArchiving() ? "1" : "0");
        PlainField(kIsStub, pAnalytics->IsStub() ? "1" : "0");
        if (!options.IsPushOnlyMetaData() && !options.IsScanPhase()) {
            PlainField(kCollectId, CNumberText(pAnalytics->GetCollectID()).View());
            PlainField(kCollectOffset, CNumberText(pAnalytics->GetCollectOffset()).View());
        }
    }

    if ((bCollectSecurity || bCollectOwner) && pAnalytics != nullptr &&
        !pAnalytics->IsItemDeleted()) {
        CAutoTimeCounter ownerTimer(context.Timer(CSolrTransmitterThread::ETimer::eOwnerAndAcl));
        Field(kOwnerName, bChangeEvent ? ptrAddInfo->GetOwnerName() : pAnalytics->GetOwnerName());
        Field(ownerIdField,
              bChangeEvent ? std::string_view() : std::string_view(pAnalytics->GetOwnerId()));
        if (bCollectSecurity) {
            for (const auto &field : pAnalytics->GetSecurityFields()) {
                ConfiguredField(field.first, field.second);
            }
        }
        if (bChangeEvent) {
            if (!ptrAddInfo->GetPermissionsBeforeChange().empty()) {
                Field(kPermissionsBeforeChange, ptrAddInfo->GetPermissionsBeforeChange());
                Field(kPermissionsAfterChange, pAnalytics->GetPermissions());
                Field(kPermissionChangeRequested, ptrAddInfo->GetPermissionChangeRequest());
            }
            if (!ptrAddInfo->GetOwnerBeforeChange().empty()) {
                Field(kOwnerBeforeChange, ptrAddInfo->GetOwnerBeforeChange());
                Field(kOwnerChangeRequested, ptrAddInfo->GetOwnerChangeRequest());
            }
        } else {
            IDX_LOG(4, "File [%s] security info  [ %s ]", item.GetFullyQualifiedItemName().c_str(),
                    pAnalytics->GetPermissions().c_str());
            Field(kPermissions, pAnalytics->GetPermissions());
        }
        if (bFolder) {
            const bool bBroken = pAnalytics->IsPermissionsInheritanceBroken();
            IDX_LOG(4, "File [%s], IsPermissionsBroken_b = %d",
                    item.GetFullyQualifiedItemName().c_str(), bBroken ? 1 : 0);
            PlainField(kIsPermissionsBroken, bBroken ? "1" : "0");
        }
    }

    // Exactly one status per document. An item without an analytics record cannot give the
    // owner and security information the job asked for, which makes its document incomplete.
    if (pAnalytics != nullptr && pAnalytics->IsItemDeleted()) {
        PlainField(stateField, kStateDeleted);
        PlainField(errorField, std::string_view());
    } else if (pAnalytics != nullptr && pAnalytics->IsItemFailed()) {
        PlainField(stateField, kStateFailed);
        Field(errorField, ItemErrorText(pAnalytics->GetErrorCode()));
    } else if (bChangeEvent && !ptrAddInfo->GetErrorText().empty()) {
        Field(errorField, ptrAddInfo->GetErrorText());
    } else if (pAnalytics == nullptr && (bCollectSecurity || bCollectOwner)) {
        PlainField(stateField, kStateFailed);
        PlainField(errorField, kNoSecurityInformation);
    } else {
        PlainField(stateField, kStateIndexed);
        PlainField(errorField, std::string_view());
    }

    for (const auto &field : options.GetSchemaFieldsMap()) {
        ConfiguredField(field.first, field.second);
    }
    return CKyError::Success();
}

} // namespace IdxDocuments
