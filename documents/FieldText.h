// The text filters under the field syntax (FieldSyntax.h): which bytes are plain text, written as
// they are; the filter that leaves a name or value only what XML 1.0 can carry, as UTF-8; and
// the UTF-8 repair and percent-encoding of an "&literal." parameter. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace IdxDocuments {

// What a CDATA section starts and ends with. The XML filter writes them when it divides a "]]>"
// of a value between two sections.
inline constexpr char kCDataOpen[] = "<![CDATA[";
inline constexpr char kCDataClose[] = "]]>";
inline constexpr size_t kCDataOpenLength = sizeof(kCDataOpen) - 1;
inline constexpr size_t kCDataCloseLength = sizeof(kCDataClose) - 1;

// The bytes of plain text: ASCII that the XML filter keeps and that plays no part in a "]]>"
// (kPlainValue), and, for the name attribute, printable ASCII that can neither end the attribute
// nor start markup (kPlainName).
enum EPlainByte : unsigned char { kPlainValue = 1, kPlainName = 2 };

// True when every byte of the text is plain of the given kind.
bool IsPlainText(std::string_view svText, EPlainByte eKind);

// Drops what XML 1.0 cannot carry (C0 controls but tab, line feed and carriage return; DEL;
// U+FFFE, U+FFFF) and turns bytes that are not UTF-8 into U+FFFD, so the result is always valid
// UTF-8. Every change is logged.
std::string StripIllegalXmlCharacters(const std::string &strValue);
// The value as StripIllegalXmlCharacters returns it, appended to strOut in one pass and not
// logged. With bDivideCDataClose, every "]]>" of the filtered text is written as "]]", the end of
// the CDATA section, the start of the next one and ">"; what was dropped counts as never there,
// so dropping it can never leave a "]]>" in one section. True when the filter changed the value.
bool AppendXmlText(std::string &strOut, std::string_view svValue, bool bDivideCDataClose);
// The log line of a value the filter changed: the value as it was and as it is sent.
void LogFilteredValue(std::string_view svValue);

// Percent-encodes every byte but letters, digits and "-_.~" (lower-case hexadecimal).
std::string Urlencode(const std::string &strValue);
// Appends a name or value as it stands in a literal parameter: bytes that are not UTF-8 become
// U+FFFD, then every byte but letters, digits and "-_.~" is percent-encoded.
void AppendLiteralText(std::string &strOut, std::string_view svText);

} // namespace IdxDocuments
