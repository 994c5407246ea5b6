// The keys and hashes of documents (see DocumentKeys.h).
#include "documents/DocumentKeys.h"

#include <set>

#include "foundation/Crc32.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "platform/ObjectGuid.h"

namespace {

const char kUncPrefix[] = "\\\\UNC\\";
const char kNetworkPrefix[] = "\\\\";
const char kNetworkKeyPrefix[] = "UNC-NT_";

} // namespace

namespace IdxDocuments {

// Fills a fixed 32-character buffer and copies exactly that many characters, so no terminating
// zero is needed.
std::string MakeHash(const std::string &strText) {
    char achHex[kHashDigits];
    MakeHashOfParts({strText}, achHex);
    return std::string(achHex, sizeof(achHex));
}

void MakeHashOfParts(std::initializer_list<std::string_view> parts, char achHex[kHashDigits]) {
    // One digest per thread, started over after each use: nothing is allocated per hash.
    thread_local CMd5 md5;
    for (std::string_view svPart : parts) {
        md5.Update(svPart.data(), svPart.size());
    }
    unsigned char abDigest[CMd5::kDigestLength];
    md5.Final(abDigest);
    static_assert(2 * CMd5::kDigestLength == kHashDigits, "two digits per byte");
    // Each digest byte gives two upper-case digits, the high four bits first, so the 16 bytes fill
    // all 32 places.
    for (size_t i = 0; i < sizeof(abDigest); ++i) {
        achHex[2 * i] = CTextEncoding::HexDigit(abDigest[i] >> 4, CTextEncoding::eUpperHex);
        achHex[2 * i + 1] = CTextEncoding::HexDigit(abDigest[i], CTextEncoding::eUpperHex);
    }
}

// The search runs over the whole text, so "a.tar.gz" gives "GZ", a trailing "." gives an empty
// extension, and a dot in a folder name counts too: "dir.v2/file" gives "V2/FILE".
std::string GetFileExtension(const std::string &strText) {
    size_t nDot = strText.rfind('.');
    if (nDot == std::string::npos) {
        return std::string();
    }
    return FXString::ToUpper(strText.substr(nDot + 1));
}

const std::set<std::string> &CompressedExtensions() {
    static const std::set<std::string> kCompressedExtensions = {"7Z",  "ZIP",  "TGZ", "GZ",
                                                                "BZ2", "TBZ2", "XZ",  "TXZ"};
    return kCompressedExtensions;
}

bool IsCompressedItem(const std::string &strExtension) {
    return CompressedExtensions().count(strExtension) != 0;
}

// The result is copied out, whether it came from the scratch string or from the path itself.
std::string MakeKeyPath(const std::string &strPath) {
    std::string strScratch;
    return KeyPathOf(strPath, strScratch);
}

const std::string &KeyPathOf(const std::string &strPath, std::string &strScratch) {
    // The "\\UNC\" prefix is tried first because "\\" also begins it; in the other order
    // "\\UNC\srv" would become "UNC-NT_UNC\srv".
    return WithPrefixReplaced(strPath, {kUncPrefix, kNetworkPrefix}, kNetworkKeyPrefix, strScratch);
}

const std::string &WithPrefixReplaced(const std::string &strText,
                                      std::initializer_list<std::string_view> prefixes,
                                      std::string_view svReplacement, std::string &strScratch) {
    for (std::string_view svPrefix : prefixes) {
        // A text shorter than the prefix compares unequal, so it never matches.
        if (strText.compare(0, svPrefix.size(), svPrefix) == 0) {
            strScratch = strText;
            strScratch.replace(0, svPrefix.size(), svReplacement);
            return strScratch;
        }
    }
    // The reference is to the caller's own text, so it stays valid only as long as strText does.
    return strText;
}

void GetContentIdForVMFile(const std::string &strPath, bool bIgnoreCase, char chDelimiter,
                           const std::string &strAppGuid, const std::string &strVMGuid,
                           std::string &strOutput) {
    std::string strObjectGuid;
    GetObjectGuid(strPath, bIgnoreCase, chDelimiter, strObjectGuid);
    // The object GUID and the application GUID are hashed as one joined text.
    strOutput = strVMGuid + "!" + MakeHash(strObjectGuid + strAppGuid);
}

void GetContentIdForSPFile(const std::string &strFirst, const std::string &strSecond,
                           const std::string &strThird, std::string &strOutput) {
    // Joined as they are: a part that already ends with a backslash gives two in a row.
    GetObjectGuid(strFirst + "\\" + strSecond + "\\" + strThird, true, '\\', strOutput);
}

} // namespace IdxDocuments
