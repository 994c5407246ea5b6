// Field syntax of the index-engine worker: how one field of a document is written (an XML field
// element with an atomic-update attribute and CDATA value, or an "&literal." parameter of the
// extract URL). The text filters it writes names and values through are in FieldText.cpp.
#include <strings.h>

#include <cassert>
#include <cstring>
#include <string_view>

#include "documents/FieldSyntax.h"
#include "documents/FieldText.h"
#include "foundation/TextEncoding.h"

namespace IdxDocuments {

namespace {

const char kLiteralPrefix[] = "&literal.";

// What the XML form of a field starts and ends with.
constexpr std::string_view kFieldOpen = "<field name=\"";
constexpr std::string_view kFieldClose = "</field>";

constexpr std::string_view kAttributeSet = " update=\"set\"";
constexpr std::string_view kAttributeAdd = " update=\"add\"";

// Fields whose values accumulate in the engine instead of replacing each other.
constexpr std::string_view kAccumulatingFields[] = {
    "FileAccessedByUserName", "FileModifiedByUserName", "FileAccessedByTime", "FileModifiedByTime"};
constexpr std::string_view kKeyField = "contentid";

// Whether a name, compared as a zero-terminated text (what follows a zero byte does not count),
// is svOther in any case. svOther holds no zero byte, so the name matches when its first bytes
// match svOther and the name ends, or has its zero byte, right after them: nothing else of the
// name is read.
bool MatchesNoCase(std::string_view svName, std::string_view svOther) {
    return svName.size() >= svOther.size() &&
           (svName.size() == svOther.size() || svName[svOther.size()] == '\0') &&
           strncasecmp(svName.data(), svOther.data(), svOther.size()) == 0;
}

// The atomic-update attribute of a field, with its leading space; empty for the key.
std::string_view UpdateAttribute(std::string_view svName) {
    if (MatchesNoCase(svName, kKeyField)) {
        return std::string_view();
    }
    for (std::string_view svAccumulating : kAccumulatingFields) {
        if (MatchesNoCase(svName, svAccumulating)) {
            return kAttributeAdd;
        }
    }
    return kAttributeSet;
}

std::string LiteralText(std::string_view svText) {
    std::string strText;
    AppendLiteralText(strText, svText);
    return strText;
}

// What CreateField writes in front of the value of a literal parameter.
void AppendLiteralParameter(std::string &strOut, std::string_view svName) {
    strOut += kLiteralPrefix;
    AppendLiteralText(strOut, svName);
    strOut += '=';
}

std::string LiteralParameter(std::string_view svName) {
    std::string strParameter;
    AppendLiteralParameter(strParameter, svName);
    return strParameter;
}

// The field name as the value of the name attribute. Most names are fixed, but schema fields
// take theirs from the job's configuration: a quote, "<" or "&" in one must neither end the
// attribute nor start markup, and what XML cannot carry is filtered as values are.
void AppendNameAttributeValue(std::string &strOut, std::string_view svName) {
    if (IsPlainText(svName, kPlainName)) {
        strOut.append(svName.data(), svName.size());
        return;
    }
    strOut += CTextEncoding::XmlEscape(IdxDocuments::StripIllegalXmlCharacters(std::string(svName)),
                                       CTextEncoding::eXmlMarkupAndQuote);
}

// The opening tag CreateField writes for a field with the given attribute.
void AppendOpeningTag(std::string &strOut, std::string_view svName, std::string_view svAttribute) {
    strOut += kFieldOpen;
    AppendNameAttributeValue(strOut, svName);
    strOut += '"';
    strOut += svAttribute;
    strOut += '>';
}

std::string OpeningTag(std::string_view svName, std::string_view svAttribute) {
    std::string strTag;
    AppendOpeningTag(strTag, svName, svAttribute);
    return strTag;
}

// Writes the piece at pOut; returns the end. An empty piece may have no data at all (an empty
// view), which memcpy must never be given.
char *Put(char *pOut, std::string_view svPiece) {
    if (!svPiece.empty()) {
        memcpy(pOut, svPiece.data(), svPiece.size());
    }
    return pOut + svPiece.size();
}

// The XML form of a field whose name and value are plain text, as AppendPlainXmlField writes it,
// once both are known to be.
void AppendCheckedXmlField(std::string &strOut, std::string_view svName,
                           std::string_view svAttribute, std::string_view svValue);

// The XML form of a field whose name and value are plain text (nearly every field): the same
// bytes as the opening tag, AppendCData and the closing tag write, sized once and copied in
// place. False, with nothing written, for any other field.
bool AppendPlainXmlField(std::string &strOut, std::string_view svName, std::string_view svAttribute,
                         std::string_view svValue) {
    if (!IsPlainText(svName, kPlainName) || !IsPlainText(svValue, kPlainValue)) {
        return false;
    }
    AppendCheckedXmlField(strOut, svName, svAttribute, svValue);
    return true;
}

void AppendCheckedXmlField(std::string &strOut, std::string_view svName,
                           std::string_view svAttribute, std::string_view svValue) {
    const std::string_view svCDataOpen(kCDataOpen, kCDataOpenLength);
    const std::string_view svCDataClose(kCDataClose, kCDataCloseLength);
    // A value that is empty gives no CDATA section, as in AppendCData.
    const size_t nCData = svValue.empty() ? 0 : kCDataOpenLength + kCDataCloseLength;
    const size_t nLength = kFieldOpen.size() + svName.size() + 1 + svAttribute.size() + 1 + nCData +
                           svValue.size() + kFieldClose.size();
    const size_t nStart = strOut.size();
    strOut.resize(nStart + nLength);
    char *pOut = &strOut[nStart];
    pOut = Put(pOut, kFieldOpen);
    pOut = Put(pOut, svName);
    *pOut++ = '"';
    pOut = Put(pOut, svAttribute);
    *pOut++ = '>';
    if (!svValue.empty()) {
        pOut = Put(pOut, svCDataOpen);
        pOut = Put(pOut, svValue);
        pOut = Put(pOut, svCDataClose);
    }
    Put(pOut, kFieldClose);
}

// Position after the CDATA sections that start at nPos (the value of a field), or npos when a
// section is not closed. Each section's content holds no "]]>", so its first "]]>" ends it.
size_t SkipCDataSections(const std::string &strDocument, size_t nPos) {
    while (strDocument.compare(nPos, kCDataOpenLength, kCDataOpen) == 0) {
        size_t nClose = strDocument.find(kCDataClose, nPos + kCDataOpenLength);
        if (nClose == std::string::npos) {
            return std::string::npos;
        }
        nPos = nClose + kCDataCloseLength;
    }
    return nPos;
}

// Finds strTag in the markup of a document, never inside a CDATA section: a value may hold any
// text, also one that looks like the tag, and must not be taken for it.
size_t FindTagOutsideCData(const std::string &strDocument, const std::string &strTag) {
    size_t nPos = 0;
    for (;;) {
        size_t nTag = strDocument.find(strTag, nPos);
        size_t nCData = strDocument.find(kCDataOpen, nPos);
        if (nTag == std::string::npos) {
            return std::string::npos;
        }
        if (nCData == std::string::npos || nTag < nCData) {
            return nTag;
        }
        size_t nClose = strDocument.find(kCDataClose, nCData + kCDataOpenLength);
        if (nClose == std::string::npos) {
            return std::string::npos;
        }
        nPos = nClose + kCDataCloseLength;
    }
}

} // namespace

std::string CreateField(const std::string &strName, const std::string &strValue, EFieldForm eForm) {
    std::string strField;
    AppendField(strField, strName, strValue, eForm);
    return strField;
}

void AppendField(std::string &strOut, std::string_view svName, std::string_view svValue,
                 EFieldForm eForm) {
    if (eForm == EFieldForm::eLiteral) {
        // The name is encoded like the value: a "&" or "=" in a configured name must not split
        // the parameter. Plain names stay as they are.
        AppendLiteralParameter(strOut, svName);
        AppendLiteralText(strOut, svValue);
        return;
    }
    const std::string_view svAttribute = UpdateAttribute(svName);
    if (AppendPlainXmlField(strOut, svName, svAttribute, svValue)) {
        return;
    }
    AppendOpeningTag(strOut, svName, svAttribute);
    AppendCData(strOut, svValue);
    strOut += kFieldClose;
}

CFieldName::CFieldName(std::string_view svName)
    : m_svName(svName), m_svAttribute(UpdateAttribute(svName)),
      m_bPlain(IsPlainText(svName, kPlainName)) {}

void AppendField(std::string &strOut, const CFieldName &name, std::string_view svValue,
                 EFieldForm eForm) {
    if (eForm == EFieldForm::eXml && name.IsPlain() && IsPlainText(svValue, kPlainValue)) {
        AppendCheckedXmlField(strOut, name.Name(), name.Attribute(), svValue);
        return;
    }
    AppendField(strOut, name.Name(), svValue, eForm);
}

void AppendPlainField(std::string &strOut, const CFieldName &name, std::string_view svPlainValue,
                      EFieldForm eForm) {
    assert(IsPlainText(svPlainValue, kPlainValue));
    if (eForm == EFieldForm::eXml && name.IsPlain()) {
        AppendCheckedXmlField(strOut, name.Name(), name.Attribute(), svPlainValue);
        return;
    }
    AppendField(strOut, name.Name(), svPlainValue, eForm);
}

std::string GenerateCData(const std::string &strValue) {
    std::string strResult;
    AppendCData(strResult, strValue);
    return strResult;
}

void AppendCData(std::string &strOut, std::string_view svValue) {
    // Filtering comes first: removing a character between "]]" and ">" must not be able to
    // create a "]]>" after the value was split. A value that filters to nothing gives nothing.
    const size_t nStart = strOut.size();
    strOut.append(kCDataOpen, kCDataOpenLength);
    const bool bChanged = AppendXmlText(strOut, svValue, true);
    if (strOut.size() == nStart + kCDataOpenLength) {
        strOut.resize(nStart);
    } else {
        strOut.append(kCDataClose, kCDataCloseLength);
    }
    if (bChanged) {
        LogFilteredValue(svValue);
    }
}

void ChangeFieldValue(std::string &strDocument, const std::string &strName, std::string strValue,
                      EFieldForm eForm) {
    if (eForm == EFieldForm::eXml) {
        // Only the tag CreateField writes for this very name: two names can share the text of
        // the name attribute (a control character is filtered out of one) and differ in their
        // attribute, and the other one's field is not this one. The key has no attribute and is
        // never rewritten.
        const std::string_view svAttribute = UpdateAttribute(strName);
        if (svAttribute.empty()) {
            return;
        }
        const std::string strTag = OpeningTag(strName, svAttribute);
        const size_t nTag = FindTagOutsideCData(strDocument, strTag);
        if (nTag == std::string::npos) {
            return;
        }
        // The old value is every CDATA section up to the closing tag; the new one is written as
        // CreateField writes values, so it can neither end the field nor add markup.
        const size_t nValueStart = nTag + strTag.size();
        const size_t nValueEnd = SkipCDataSections(strDocument, nValueStart);
        if (nValueEnd == std::string::npos) {
            return;
        }
        strDocument.replace(nValueStart, nValueEnd - nValueStart, GenerateCData(strValue));
        return;
    }

    const std::string strParameter = LiteralParameter(strName);
    size_t nFound = strDocument.find(strParameter);
    if (nFound == std::string::npos) {
        return;
    }
    const size_t nValueStart = nFound + strParameter.size();
    size_t nValueEnd = strDocument.find("&literal", nFound + 1);
    if (nValueEnd == std::string::npos) {
        nValueEnd = strDocument.size();
    }
    strDocument.replace(nValueStart, nValueEnd - nValueStart, LiteralText(strValue));
}

} // namespace IdxDocuments
