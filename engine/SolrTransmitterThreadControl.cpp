// The control requests an index-engine worker makes of the engine besides its document batches:
// commit, ping, folder statistics, audit prune and sync, data-source delete. Each goes through the
// worker's exchange, so it gets the handle set-up, the failure policy and the push-failed flag,
// and a failure reason that names the request and its URL.
#include "engine/SolrTransmitterThread.h"

#include <cstring>

#include "foundation/ErrorCodes.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "platform/LogWriter.h"
#include "transmitter/TransmitterOptions.h"

namespace {

const char *const kFormHeaderLine = "Content-Type: application/x-www-form-urlencoded";

// Values placed inside the XML of a delete query: escaped so that a name can never close the
// query element or add an element of its own.
std::string XmlEscape(const std::string &strValue) {
    return CTextEncoding::XmlEscape(strValue, CTextEncoding::eXmlMarkupAndQuotes);
}

// Characters of the engine's query syntax: bare in a term, each would end it, join it to another
// clause, widen it (a wildcard, a range) or make the whole query unparseable.
const char kQuerySyntax[] = "+-&|!(){}[]^\"~*?:\\/";

// White space, ASCII and Unicode, as the engine's query parser or its runtime may take it: to
// escape more than the parser needs is harmless, as an escaped character stands for itself.
bool IsWhiteSpace(uint32_t nCodePoint) {
    return (nCodePoint >= 0x09 && nCodePoint <= 0x0D) ||
           (nCodePoint >= 0x1C && nCodePoint <= 0x20) || nCodePoint == 0x85 || nCodePoint == 0xA0 ||
           nCodePoint == 0x1680 || (nCodePoint >= 0x2000 && nCodePoint <= 0x200A) ||
           nCodePoint == 0x2028 || nCodePoint == 0x2029 || nCodePoint == 0x202F ||
           nCodePoint == 0x205F || nCodePoint == 0x3000;
}

// The length of the character that starts at nPos and its code point: a UTF-8 sequence as a
// whole, any other byte on its own (as a code point that no test below takes for white space).
size_t CharacterAt(const std::string &strText, size_t nPos, uint32_t &nCodePoint) {
    const unsigned char bLead = static_cast<unsigned char>(strText[nPos]);
    nCodePoint = bLead < 0x80 ? bLead : 0xFFFD;
    size_t nLength = 0;
    uint32_t nValue = 0;
    uint32_t nMinimum = 0;
    if (!CTextEncoding::Utf8Lead(bLead, nLength, nValue, nMinimum) ||
        nPos + nLength > strText.size()) {
        return 1;
    }
    for (size_t i = 1; i < nLength; ++i) {
        const unsigned char bNext = static_cast<unsigned char>(strText[nPos + i]);
        if ((bNext & 0xC0) != 0x80) {
            return 1;
        }
        nValue = (nValue << 6) | (bNext & 0x3Fu);
    }
    if (nValue >= nMinimum) {
        nCodePoint = nValue;
    }
    return nLength;
}

// The query parser's operator words, in capitals only ("or" is a word): a term that is one of them
// alone is read as the operator, and "data_source:OR" cannot be parsed.
bool IsQueryOperatorWord(const std::string &strValue) {
    return strValue == "OR" || strValue == "AND" || strValue == "NOT";
}

// A value as one term of a query: a backslash before every character of the query syntax and
// every white space, so that no name can reach beyond its own documents ("x OR DocumentType:1")
// or make the query unparseable ("My Source"); an operator word alone gets one before its first
// letter, which the parser reads as the letter ("\OR" is the word OR). A value without them is
// left as it is.
std::string EscapeQueryTerm(const std::string &strValue) {
    if (IsQueryOperatorWord(strValue)) {
        return "\\" + strValue;
    }
    std::string strEscaped;
    strEscaped.reserve(strValue.size() * 2);
    for (size_t nPos = 0; nPos < strValue.size();) {
        uint32_t nCodePoint = 0;
        const size_t nLength = CharacterAt(strValue, nPos, nCodePoint);
        if (IsWhiteSpace(nCodePoint) ||
            (nCodePoint != 0 && nCodePoint < 0x80 &&
             std::strchr(kQuerySyntax, static_cast<int>(nCodePoint)) != nullptr)) {
            strEscaped.push_back('\\');
        }
        strEscaped.append(strValue, nPos, nLength);
        nPos += nLength;
    }
    return strEscaped;
}

// Form encoding of one value: everything but the unreserved characters as %XX, so that the "&"
// and "=" of a URL's query cannot split the form.
std::string FormEncode(const std::string &strValue) {
    return CTextEncoding::PercentEncode(strValue, CTextEncoding::kUnreservedMarks,
                                        CTextEncoding::eUpperHex);
}

// The folder-statistics URL of an update URL: "/solr" becomes "/solr/rest" and everything from
// "/update" on becomes "/computefolderstats". Only the part after the host is rewritten: a host
// whose name begins with "solr" must stay as it is.
std::string MakeFolderStatsUrl(const std::string &strUpdateUrl) {
    size_t nPathStart = 0;
    const size_t nScheme = strUpdateUrl.find("://");
    if (nScheme != std::string::npos) {
        nPathStart = strUpdateUrl.find('/', nScheme + 3);
        if (nPathStart == std::string::npos) {
            nPathStart = strUpdateUrl.size();
        }
    }
    std::string strPath = strUpdateUrl.substr(nPathStart);
    // Every "/solr", also inside a longer segment, left to right without rescanning.
    FXString::Replace(strPath, "/solr", "/solr/rest");
    const size_t nUpdate = strPath.find("/update");
    if (nUpdate != std::string::npos) {
        strPath.replace(nUpdate, std::string::npos, "/computefolderstats");
    }
    return strUpdateUrl.substr(0, nPathStart) + strPath;
}

} // namespace

CKyError CSolrTransmitterThread::SendCommit() {
    if (m_ptrOptions->IsVMContentIndexing() || m_ptrOptions->IsSPContentIndexing()) {
        return CKyError::Success();
    }
    const std::string &strUrl = m_ptrOptions->IsAuditingContext()
                                    ? m_ptrOptions->GetAuditSolrUrl()
                                    : m_ptrOptions->GetCompleteSolrUrl();
    CKyError error = m_exchange.PostControlRequest("commit", strUrl, "<commit />",
                                                   CEngineExchange::kXmlHeaderLine);
    if (error.IsError()) {
        IDX_LOG_ERROR("Failed to send commit to solr, error=%s", error.AsString().c_str());
    }
    return CKyError::Success();
}

bool CSolrTransmitterThread::IsIdxEngineRunning() {
    return !PingIdxEngine().IsError();
}

CKyError CSolrTransmitterThread::PingIdxEngine() {
    // The base URL ends with "/": nothing is added between it and the handler's name.
    const std::string strUrl = m_ptrOptions->GetBaseSolrUrl() + "admin/ping";
    const CKyError error = m_exchange.Ping(strUrl);
    if (error.IsError()) {
        const std::string strReason = error.AsString();
        IDX_LOG_ERROR("Solr ping request to server failed, URL[%s], error=%s", strUrl.c_str(),
                      strReason.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eEnginePingFailed,
                                       "Solr ping request to server failed, URL[%s], error=%s",
                                       strUrl.c_str(), strReason.c_str());
    }
    IDX_LOG(0, "Solr engine is up and running");
    return CKyError::Success();
}

// The one control request whose failure its caller learns: a clear that did not happen must not
// pass for one (a re-analysis would index over the old documents).
CKyError CSolrTransmitterThread::SendDeleteDataSourceContent(const std::string &strDataSource) {
    std::string strBody = "<delete><query>DocumentType:(1 OR 4)</query></delete>";
    if (!strDataSource.empty()) {
        // The name is one query term, then XML text; a carriage return goes as a reference, as
        // the engine's XML reader would turn a bare one into a line feed.
        std::string strTerm = XmlEscape(EscapeQueryTerm(strDataSource));
        FXString::Replace(strTerm, "\r", "&#13;");
        strBody = "<delete><query>data_source:" + strTerm + "</query></delete>";
    }
    CKyError error = m_exchange.PostControlRequest("clear", m_ptrOptions->GetCompleteSolrUrl(),
                                                   strBody, CEngineExchange::kXmlHeaderLine);
    if (error.IsError()) {
        IDX_LOG_ERROR("Failed to delete data source content, error=%s", error.AsString().c_str());
        return error.Push(FXLOC);
    }
    return CKyError::Success();
}

CKyError CSolrTransmitterThread::PruneAuditCore(const std::string &strEventTime,
                                                const std::string &strAppId) {
    std::string strBody = "<delete><query>ApplicationId:" + XmlEscape(strAppId);
    if (!strEventTime.empty()) {
        strBody += " AND EventTime:[* TO " + XmlEscape(strEventTime) + "]</query></delete>";
    } else {
        strBody += " </query></delete>";
    }
    IDX_LOG(1, "PruneAuditCore QUERY:%s", strBody.c_str());
    CKyError error = m_exchange.PostControlRequest("prune", m_ptrOptions->GetAuditSolrUrl(),
                                                   strBody, CEngineExchange::kXmlHeaderLine);
    if (error.IsError()) {
        IDX_LOG_ERROR("Failed to PruneAuditCore, error=%s", error.AsString().c_str());
    }
    return CKyError::Success();
}

CKyError CSolrTransmitterThread::SendComputeFolderStats() {
    const std::string strUrl = MakeFolderStatsUrl(m_ptrOptions->GetCompleteSolrUrl());
    IDX_LOG(0, "Sending request to [%s] compute folder statistics", strUrl.c_str());
    CKyError error = m_exchange.PostControlRequest("folder statistics", strUrl, std::string(),
                                                   CEngineExchange::kXmlHeaderLine);
    if (error.IsError()) {
        IDX_LOG_ERROR("Failed to send computefolderstats to solr, error=%s",
                      error.AsString().c_str());
    }
    return CKyError::Success();
}

CKyError CSolrTransmitterThread::SyncAuditAndMainCore(int32_t nEventBits,
                                                      const std::string &strAppId) {
    if (strAppId.empty()) {
        IDX_LOG_ERROR("PruneAuditAndMainCore not called as ApplicationId is 0");
        return CKyError::Success();
    }
    const std::string strUrl =
        m_ptrOptions->GetRestAPISolrUrl() + "/rest/monitoring/sync/" + strAppId;
    const std::string strBody = "eventBits=" + std::to_string(static_cast<uint32_t>(nEventBits)) +
                                "&sourceUrl=" + FormEncode(m_ptrOptions->GetAuditSolrUrl()) +
                                "&targetUrl=" + FormEncode(m_ptrOptions->GetCompleteSolrUrl());
    IDX_LOG(1, "SyncAuditAndMainCore QUERY:%s appId:%s, strURL:%s", strBody.c_str(),
            strAppId.c_str(), strUrl.c_str());
    CKyError error = m_exchange.PostControlRequest("sync", strUrl, strBody, kFormHeaderLine);
    if (error.IsError()) {
        IDX_LOG_ERROR("Failed to SyncAuditAndMainCore, error=%s", error.AsString().c_str());
    }
    return CKyError::Success();
}
