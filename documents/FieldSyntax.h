// Field syntax of the documents the index-engine worker sends: one field written as an XML field
// element (atomic-update attribute, CDATA value) for the update handler, or as an "&literal."
// parameter of the extract URL. The text filters both forms rest on are in FieldText.h. Pure
// functions.
#pragma once

#include <string>
#include <string_view>

#include "documents/FieldText.h"

// How a document's fields are written: XML field elements for the update handler, or the extract
// handler's "&literal." parameters. Each sender knows the form of what it posts and passes it to
// the builders.
enum class EFieldForm { eXml, eLiteral };

namespace IdxDocuments {

// One field in the form given: a field element whose value is filtered and wrapped in CDATA
// sections that no value can close, or an "&literal." parameter whose name and value have bytes
// that are not UTF-8 turned into U+FFFD and are then percent-encoded. Plain names are written as
// they are; a name holding markup characters is escaped in the XML form and encoded in the
// literal form, so no name can break a document either.
std::string CreateField(const std::string &strName, const std::string &strValue, EFieldForm eForm);
// CreateField appended to strOut, written straight into it: the builders write every field this
// way, so that no text is made per field.
void AppendField(std::string &strOut, std::string_view svName, std::string_view svValue,
                 EFieldForm eForm);
// A field name fixed in the code, with what writing a field needs of it worked out once: whether
// it is plain text and its atomic-update attribute. The name is viewed, not copied: it must be a
// literal (or outlive every use).
class CFieldName {
public:
    explicit CFieldName(std::string_view svName);

    std::string_view Name() const { return m_svName; }
    // Whether the name goes into the name attribute as it is.
    bool IsPlain() const { return m_bPlain; }
    // The atomic-update attribute with its leading space; empty for the key.
    std::string_view Attribute() const { return m_svAttribute; }

private:
    std::string_view m_svName;
    std::string_view m_svAttribute;
    bool m_bPlain;
};
// AppendField for a name fixed in the code.
void AppendField(std::string &strOut, const CFieldName &name, std::string_view svValue,
                 EFieldForm eForm);
// The same for a value the caller made of plain bytes only (digits, hexadecimal, the calendar
// text, the fixed marks), which is written without being looked at again. Most of a metadata
// document's values are such.
void AppendPlainField(std::string &strOut, const CFieldName &name, std::string_view svPlainValue,
                      EFieldForm eForm);
// Filters first, then divides every "]]>" between two sections. An empty value gives "".
std::string GenerateCData(const std::string &strValue);
// GenerateCData appended to strOut; the filter writes straight into it.
void AppendCData(std::string &strOut, std::string_view svValue);
// Rewrites the value of the first field CreateField wrote for exactly that name in that form;
// the new value is written as CreateField writes values. A document without the field stays as
// it is.
void ChangeFieldValue(std::string &strDocument, const std::string &strName, std::string strValue,
                      EFieldForm eForm);

} // namespace IdxDocuments
