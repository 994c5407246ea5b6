// The text filters under the field syntax: the check for plain text, the XML filter of names and
// values, and the literal parameter's UTF-8 repair and percent-encoding.
#include "documents/FieldText.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/TextEncoding.h"
#include "platform/LogWriter.h"

namespace IdxDocuments {

namespace {

// The literal text of the U+FFFD replacement character, in the XML form and as a literal
// parameter.
const char kReplacementUtf8[] = "\xEF\xBF\xBD";
const char kReplacementLiteral[] = "%ef%bf%bd";

bool IsIllegalXmlByte(unsigned char ch) {
    return (ch < 0x20 && ch != 0x09 && ch != 0x0A && ch != 0x0D) || ch == 0x7F;
}

// The kinds of plain text each byte belongs to, worked out when the library is compiled.
struct CPlainBytes {
    unsigned char abKinds[256] = {};
    constexpr CPlainBytes() {
        for (int ch = 0; ch < 256; ++ch) {
            const bool bPrintable = ch >= 0x20 && ch < 0x7F;
            if ((bPrintable && ch != ']' && ch != '>') || ch == 0x09 || ch == 0x0A || ch == 0x0D) {
                abKinds[ch] |= kPlainValue;
            }
            if (bPrintable && ch != '"' && ch != '<' && ch != '>' && ch != '&') {
                abKinds[ch] |= kPlainName;
            }
        }
    }
};
constexpr CPlainBytes kPlainBytes;

bool IsPlainByte(unsigned char ch, EPlainByte eKind) {
    return (kPlainBytes.abKinds[ch] & eKind) != 0;
}

bool IsPlainBytes(const unsigned char *pBytes, size_t nCount, EPlainByte eKind) {
    for (size_t i = 0; i < nCount; ++i) {
        if (!IsPlainByte(pBytes[i], eKind)) {
            return false;
        }
    }
    return true;
}

#if defined(__SSE2__)
// The bytes of a block of sixteen that may not be plain of the kind, as the bits of a mask: every
// byte outside printable ASCII, and the printable ones the kind excludes. For values that takes
// in the tab and the line ends, which are plain all the same: a block with any of them set is
// looked at byte by byte.
int MaybeOtherBytes(const unsigned char *pBlock, EPlainByte eKind) {
    const __m128i vBlock = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pBlock));
    auto Is = [&vBlock](char ch) { return _mm_cmpeq_epi8(vBlock, _mm_set1_epi8(ch)); };
    // A signed comparison: the bytes from 0x80 up come out below the space as well.
    __m128i vOther = _mm_or_si128(_mm_cmplt_epi8(vBlock, _mm_set1_epi8(0x20)), Is(0x7F));
    if (eKind == kPlainValue) {
        vOther = _mm_or_si128(vOther, _mm_or_si128(Is(']'), Is('>')));
    } else {
        vOther = _mm_or_si128(_mm_or_si128(vOther, _mm_or_si128(Is('"'), Is('<'))),
                              _mm_or_si128(Is('>'), Is('&')));
    }
    return _mm_movemask_epi8(vOther);
}
#endif

// Decodes the UTF-8 sequence whose lead byte is at nPos as FXWideString decodes it. With
// bSkipIllegal, the bytes the XML filter removes are left out between its bytes, as if they had
// been removed first. On success abSequence holds its nLength bytes and nEnd is the position
// after its last byte; false when the lead byte starts no valid sequence.
bool DecodeSequence(const unsigned char *pBytes, size_t nSize, size_t nPos, bool bSkipIllegal,
                    unsigned char abSequence[4], size_t &nLength, uint32_t &nCodePoint,
                    size_t &nEnd) {
    const unsigned char bLead = pBytes[nPos];
    uint32_t nValue = 0;
    uint32_t nMinimum = 0;
    if (!CTextEncoding::Utf8Lead(bLead, nLength, nValue, nMinimum)) {
        return false;
    }
    abSequence[0] = bLead;
    size_t nNext = nPos + 1;
    for (size_t i = 1; i < nLength; ++i, ++nNext) {
        while (bSkipIllegal && nNext < nSize && IsIllegalXmlByte(pBytes[nNext])) {
            ++nNext;
        }
        if (nNext >= nSize || (pBytes[nNext] & 0xC0u) != 0x80u) {
            return false;
        }
        abSequence[i] = pBytes[nNext];
        nValue = (nValue << 6) | (pBytes[nNext] & 0x3Fu);
    }
    if (nValue < nMinimum || nValue > 0x10FFFF || (nValue >= 0xD800 && nValue <= 0xDFFF)) {
        return false;
    }
    nCodePoint = nValue;
    nEnd = nNext;
    return true;
}

// The value filtered as StripIllegalXmlCharacters filters it, without its log line.
std::string FilteredXmlText(std::string_view svValue, bool &bChanged) {
    std::string strResult;
    strResult.reserve(svValue.size());
    bChanged = AppendXmlText(strResult, svValue, false);
    return strResult;
}

} // namespace

// The texts are nearly every byte of a document, so from sixteen bytes on they are looked at
// sixteen at a time, the last block overlapping the one before it; only a block with a byte that
// may not be plain is looked at byte by byte.
bool IsPlainText(std::string_view svText, EPlainByte eKind) {
    const unsigned char *pBytes = reinterpret_cast<const unsigned char *>(svText.data());
    const size_t nSize = svText.size();
#if defined(__SSE2__)
    const size_t kBlock = 16;
    if (nSize >= kBlock) {
        for (size_t nPos = 0;; nPos += kBlock) {
            // Never past the end: the last block is the text's last sixteen bytes.
            const size_t nStart = nPos + kBlock <= nSize ? nPos : nSize - kBlock;
            if (MaybeOtherBytes(pBytes + nStart, eKind) != 0 &&
                !IsPlainBytes(pBytes + nStart, kBlock, eKind)) {
                return false;
            }
            if (nStart + kBlock == nSize) {
                return true;
            }
        }
    }
#endif
    return IsPlainBytes(pBytes, nSize, eKind);
}

// One pass over the value: runs of plain bytes are copied whole; of the rest, the bytes XML
// cannot carry are dropped, bytes that are not UTF-8 become U+FFFD, U+FFFE and U+FFFF are dropped,
// and the brackets before a ">" are counted for the division of a "]]>" (see GenerateCData).
bool AppendXmlText(std::string &strOut, std::string_view svValue, bool bDivideCDataClose) {
    const unsigned char *pBytes = reinterpret_cast<const unsigned char *>(svValue.data());
    const size_t nSize = svValue.size();
    bool bChanged = false;
    size_t nBrackets = 0; // "]" written in a row just before
    size_t nPos = 0;
    while (nPos < nSize) {
        size_t nPlain = nPos;
        while (nPlain < nSize && IsPlainByte(pBytes[nPlain], kPlainValue)) {
            ++nPlain;
        }
        if (nPlain > nPos) {
            strOut.append(svValue.data() + nPos, nPlain - nPos);
            nBrackets = 0;
            nPos = nPlain;
            if (nPos == nSize) {
                break;
            }
        }
        const unsigned char bByte = pBytes[nPos];
        if (bByte == ']') {
            strOut.push_back(']');
            ++nBrackets;
            ++nPos;
            continue;
        }
        if (bByte == '>') {
            if (bDivideCDataClose && nBrackets >= 2) {
                strOut.append(kCDataClose, kCDataCloseLength);
                strOut.append(kCDataOpen, kCDataOpenLength);
            }
            strOut.push_back('>');
            nBrackets = 0;
            ++nPos;
            continue;
        }
        if (bByte < 0x80) {
            // The ASCII left that is not a plain value: the bytes the filter drops.
            bChanged = true;
            ++nPos;
            continue;
        }
        unsigned char abSequence[4];
        size_t nLength = 0;
        uint32_t nCodePoint = 0;
        size_t nEnd = 0;
        if (!DecodeSequence(pBytes, nSize, nPos, true, abSequence, nLength, nCodePoint, nEnd)) {
            strOut.append(kReplacementUtf8, sizeof(kReplacementUtf8) - 1);
            nBrackets = 0;
            bChanged = true;
            ++nPos;
            continue;
        }
        if (nEnd != nPos + nLength) {
            bChanged = true; // dropped bytes stood between the sequence's own
        }
        if (nCodePoint == 0xFFFE || nCodePoint == 0xFFFF) {
            bChanged = true;
        } else {
            strOut.append(reinterpret_cast<const char *>(abSequence), nLength);
            nBrackets = 0;
        }
        nPos = nEnd;
    }
    return bChanged;
}

void LogFilteredValue(std::string_view svValue) {
    // The value is still sent, cleaned: nothing failed, so this is no error line.
    if (g_ptrLogWriter && g_ptrLogWriter->IsLevelOn(1)) {
        bool bChanged = false;
        const std::string strOld(svValue);
        const std::string strNew = FilteredXmlText(svValue, bChanged);
        IDX_LOG(1, "removing invalid character, old value [%s] to new value [%s]", strOld.c_str(),
                strNew.c_str());
    }
}

std::string StripIllegalXmlCharacters(const std::string &strValue) {
    bool bChanged = false;
    std::string strResult = FilteredXmlText(strValue, bChanged);
    if (bChanged) {
        LogFilteredValue(strValue);
    }
    return strResult;
}

std::string Urlencode(const std::string &strValue) {
    return CTextEncoding::PercentEncode(strValue, CTextEncoding::kUnreservedMarks,
                                        CTextEncoding::eLowerHex);
}

// The engine decodes parameters as UTF-8 and refuses the whole request when one does not decode,
// which would leave the item without even its metadata: bytes that are not UTF-8 become U+FFFD
// first, as in the XML form.
void AppendLiteralText(std::string &strOut, std::string_view svText) {
    const unsigned char *pBytes = reinterpret_cast<const unsigned char *>(svText.data());
    const size_t nSize = svText.size();
    size_t nPos = 0;
    while (nPos < nSize) {
        size_t nAscii = nPos;
        while (nAscii < nSize && pBytes[nAscii] < 0x80) {
            ++nAscii;
        }
        CTextEncoding::AppendPercentEncoded(strOut, svText.data() + nPos, nAscii - nPos,
                                            CTextEncoding::kUnreservedMarks,
                                            CTextEncoding::eLowerHex);
        nPos = nAscii;
        if (nPos == nSize) {
            break;
        }
        unsigned char abSequence[4];
        size_t nLength = 0;
        uint32_t nCodePoint = 0;
        size_t nEnd = 0;
        if (DecodeSequence(pBytes, nSize, nPos, false, abSequence, nLength, nCodePoint, nEnd)) {
            CTextEncoding::AppendPercentEncoded(strOut, svText.data() + nPos, nLength,
                                                CTextEncoding::kUnreservedMarks,
                                                CTextEncoding::eLowerHex);
            nPos = nEnd;
        } else {
            strOut.append(kReplacementLiteral, sizeof(kReplacementLiteral) - 1);
            ++nPos;
        }
    }
}

} // namespace IdxDocuments
