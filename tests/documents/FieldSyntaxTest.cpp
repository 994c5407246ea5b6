// Field syntax: the two field forms, CDATA splitting, the XML character filter, URL encoding,
// field rewriting, MD5 texts, extensions and the archive test.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "documents/DocumentKeys.h"
#include "documents/FieldSyntax.h"
#include "platform/WideStrings.h"
#include "platform/testing/LogCapture.h"
#include "tests/support/documents/DocumentTestSupport.h"

namespace {

using idxtest::DocumentField;
using idxtest::FieldList;

// The log text the XML filter writes when it changes a value. Tests look for it to tell whether
// the filter ran and changed something.
const std::string kFilterLine = "removing invalid character";

// A value and its expected result. It is reused by the CDATA, literal, MD5, extension and
// literal-rewrite tables, where strValue sometimes holds a field name instead.
struct CDataCase {
    std::string strValue;
    std::string strExpected;
};

// Each "]]>" in the value is split across two CDATA sections so that no section ends early. For
// example, "a]]>b" becomes a section holding "a]]" followed by a new section opening with ">b". A
// value filtered down to nothing, or an empty one, gives no section at all.
TEST(FieldSyntaxTest, GenerateCDataDividesEveryClosingSequence) {
    const std::vector<CDataCase> vecCases = {
        {"a.txt", "<![CDATA[a.txt]]>"},
        {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
        {"]]>", "<![CDATA[]]]]><![CDATA[>]]>"},
        {"x]]>", "<![CDATA[x]]]]><![CDATA[>]]>"},
        {"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
        {"a]]b>c]", "<![CDATA[a]]b>c]]]>"},
        // Filtering comes before the split: the removed byte must not leave a "]]>" behind.
        {"]]\x01>", "<![CDATA[]]]]><![CDATA[>]]>"},
        // So must a U+FFFE, and a byte dropped inside a UTF-8 sequence leaves the sequence whole.
        {"]]\xEF\xBF\xBE>", "<![CDATA[]]]]><![CDATA[>]]>"},
        {"a\xC3\x01\xA4", "<![CDATA[a\xC3\xA4]]>"},
        {"\x01\x7F", ""},
        {"", ""},
    };
    // The value goes into the failure message so that a case with control bytes can still be told
    // apart.
    for (const CDataCase &test : vecCases) {
        EXPECT_EQ(test.strExpected, IdxDocuments::GenerateCData(test.strValue))
            << "value: " << test.strValue;
    }
}

TEST(FieldSyntaxTest, AppendFieldAddsExactlyWhatCreateFieldReturns) {
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(true);
    // These names and values need escaping or filtering: quotes and "<" in a name, "]]>", control
    // and invalid bytes in a value, and "=" and "&" in a name for the literal form.
    const std::vector<std::pair<std::string, std::string>> vecFields = {
        {"contentid", "k"},
        {"FileName", "a]]>b\x01\xFF"},
        {"we\"ird<", "caf\xC3\xA9"},
        {"FileModifiedByTime", ""},
        {"a=b&c", "x y"},
    };
    // Values the builders vouch for as plain, under names of every kind: a fixed name worked
    // out once (CFieldName) writes exactly what the name given as text writes.
    const std::vector<std::pair<std::string, std::string>> vecPlainFields = {
        {"contentid", "5c0a1e2b-77aa-5d51-8f00-0123456789ab"},
        {"ModifiedTime", "2026-12-12T10:00:00Z"},
        {"FileModifiedByTime", "-42"},
        {"err", ""},
        {"we\"ird<", "16"},
        {"a=b&c", "0"},
    };
    // Both forms are checked against the same field list, since AppendField takes the form as a
    // parameter rather than from a worker.
    for (EFieldForm eForm : {EFieldForm::eXml, EFieldForm::eLiteral}) {
        // Into a text that already holds something, as the builders append into a body.
        std::string strAppended = "<add><doc>";
        // Three texts start from the same prefix, so any byte AppendField adds or drops shows up
        // as a difference.
        std::string strExpected = strAppended;
        std::string strNamed = strAppended;
        for (const auto &field : vecFields) {
            IdxDocuments::AppendField(strAppended, field.first, field.second, eForm);
            strExpected += IdxDocuments::CreateField(field.first, field.second, eForm);
            IdxDocuments::AppendField(strNamed, IdxDocuments::CFieldName(field.first), field.second,
                                      eForm);
        }
        EXPECT_EQ(strAppended, strExpected);
        EXPECT_EQ(strNamed, strExpected);

        // AppendPlainField must agree with CreateField when the values need no filtering. It is
        // given only such values, never the hostile ones above.
        std::string strPlain;
        std::string strPlainExpected;
        for (const auto &field : vecPlainFields) {
            IdxDocuments::AppendPlainField(strPlain, IdxDocuments::CFieldName(field.first),
                                           field.second, eForm);
            strPlainExpected += IdxDocuments::CreateField(field.first, field.second, eForm);
        }
        EXPECT_EQ(strPlain, strPlainExpected);
    }
}

TEST(FieldSyntaxTest, XmlFieldCarriesTheUpdateAttributeByName) {
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(true);
    // A plain name gets update="set" and a value without control bytes is wrapped in a single
    // CDATA section.
    EXPECT_EQ("<field name=\"FileName\" update=\"set\"><![CDATA[a.txt]]></field>",
              set.CreateField("FileName", "a.txt"));

    struct AttributeCase {
        std::string strName;
        bool bHasUpdate;
        std::string strUpdate;
    };
    // contentid in any letter case has no update attribute. The four accumulating names, in any
    // case, get "add". Every other name, including near misses such as "contentid2", gets "set".
    const std::vector<AttributeCase> vecCases = {
        {"contentid", false, ""},
        {"ContentId", false, ""},
        {"CONTENTID", false, ""},
        {"filemodifiedbytime", true, "add"},
        {"FileModifiedByTime", true, "add"},
        {"FileAccessedByTime", true, "add"},
        {"FileAccessedByUserName", true, "add"},
        {"FILEMODIFIEDBYUSERNAME", true, "add"},
        {"FileName", true, "set"},
        {"contentid2", true, "set"},
        {"cistate", true, "set"},
        // A name is compared up to its first zero byte; the byte itself is filtered out of the
        // written name.
        {std::string("contentid\0x", 11), false, ""},
        {std::string("ContentId\0", 10), false, ""},
        {std::string("FileAccessedByTime\0zz", 21), true, "add"},
        {std::string("contentid2\0", 11), true, "set"},
        {std::string("content\0id", 10), true, "set"},
        {std::string("\0contentid", 10), true, "set"},
    };
    for (const AttributeCase &test : vecCases) {
        FieldList fields;
        std::string strError;
        // Each written field is parsed back by the test support parser, so the check is on what a
        // reader of the XML would see.
        ASSERT_TRUE(
            idxtest::ParseDocumentFields(set.CreateField(test.strName, "v"), fields, strError))
            << strError;
        ASSERT_EQ(1u, fields.size());
        std::string strWritten = test.strName;
        // The expected name is the given one with every zero byte removed. For example,
        // "contentid\0x" is written as "contentidx" yet still lacks the update attribute, because
        // matching stopped at the zero byte.
        strWritten.erase(std::remove(strWritten.begin(), strWritten.end(), '\0'), strWritten.end());
        EXPECT_EQ(strWritten, fields[0].strName);
        EXPECT_EQ(test.bHasUpdate, fields[0].bHasUpdate) << test.strName;
        EXPECT_EQ(test.strUpdate, fields[0].strUpdate) << test.strName;
        EXPECT_EQ("v", fields[0].strValue);
    }
}

TEST(FieldSyntaxTest, XmlFieldIsTheOpeningTagTheCDataOfTheValueAndTheClosingTag) {
    // Plain names and values are written in one piece, all others through the filter: both must
    // give the same bytes, whatever the value holds.
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(true);
    // Each name is paired with the exact attribute text it must carry after its name attribute.
    const std::vector<std::pair<std::string, std::string>> vecNames = {
        {"FileName", " update=\"set\""},
        {"contentid", ""},
        {"FileModifiedByTime", " update=\"add\""}};
    // Short values, one per kind of byte the filter or the CDATA split treats specially.
    std::vector<std::string> vecValues = {"",    "a",           "a b\tc\r\n~", "x]y",     "a>b",
                                          "]]>", "caf\xC3\xA9", "\x01",        "bad\xFF", "a&<b\""};
    // Long values are looked at in blocks: each of those bytes at the start, the end and across
    // the edges of a block, and in what is left after the last block.
    for (const std::string_view svOdd :
         {"]]>", ">", "\x01", "\x7F", "\xC3\xA9", "\xFF", "\t", "\r\n"}) {
        // Each piece is placed at these offsets in a 41-byte value, and replace keeps the length
        // at 41. For example, the three-byte "]]>" at 38 fills the last three bytes, and "\r\n" at
        // 0 fills the first two.
        for (size_t nAt : {0, 14, 15, 16, 30, 31, 38}) {
            std::string strValue(41, 'v');
            strValue.replace(nAt, svOdd.size(), svOdd);
            vecValues.push_back(strValue);
        }
    }
    // A long value with no special byte at all, so the plain path is checked on its own.
    vecValues.push_back(std::string(48, 'p'));
    for (const auto &name : vecNames) {
        for (const std::string &strValue : vecValues) {
            // Expected output is built from GenerateCData, so this test checks the tag around the
            // CDATA and the update attribute, not the splitting itself.
            const std::string strExpected = "<field name=\"" + name.first + "\"" + name.second +
                                            ">" + IdxDocuments::GenerateCData(strValue) +
                                            "</field>";
            std::string strAppended = "<doc>";
            IdxDocuments::AppendField(strAppended, name.first, strValue, EFieldForm::eXml);
            EXPECT_EQ("<doc>" + strExpected, strAppended) << name.first << " [" << strValue << "]";
        }
        // An empty view, as the builders pass for an empty field, may hold no data at all.
        std::string strAppended;
        // A default-constructed string_view has a null data pointer. AppendField must write the
        // empty field without reading from it.
        IdxDocuments::AppendField(strAppended, name.first, std::string_view(), EFieldForm::eXml);
        EXPECT_EQ("<field name=\"" + name.first + "\"" + name.second + "></field>", strAppended);
    }
}

TEST(FieldSyntaxTest, LiteralFieldIsUrlEncodedAndUnfiltered) {
    // false builds a worker of the literal form: each field is "&literal." followed by the name,
    // "=" and the percent-encoded value.
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(false);
    const std::vector<CDataCase> vecCases = {
        {"a.txt", "&literal.FileName=a.txt"},
        {"a b&c", "&literal.FileName=a%20b%26c"},
        {"~-_.", "&literal.FileName=~-_."},
        {"/dir/f", "&literal.FileName=%2fdir%2ff"},
        {"\xC3\x9F", "&literal.FileName=%c3%9f"},
        {std::string("\x00\x7f", 2), "&literal.FileName=%00%7f"},
        {"]]>", "&literal.FileName=%5d%5d%3e"},
        {"", "&literal.FileName="},
    };
    // The capture spans all cases, so any single case reaching the XML filter fails the final
    // check.
    idxtest::LogCapture capture;
    for (const CDataCase &test : vecCases) {
        EXPECT_EQ(test.strExpected, set.CreateField("FileName", test.strValue));
    }
    // The literal form never goes through the XML filter.
    EXPECT_FALSE(capture.Contains(kFilterLine));
}

TEST(FieldSyntaxTest, UrlencodeKeepsOnlyUnreservedBytes) {
    // Every byte value, sixteen to a row: the row's first byte and the row's encoded text.
    const std::vector<std::pair<int, std::string>> vecRows = {
        {0x00, "%00%01%02%03%04%05%06%07%08%09%0a%0b%0c%0d%0e%0f"},
        {0x10, "%10%11%12%13%14%15%16%17%18%19%1a%1b%1c%1d%1e%1f"},
        {0x20, "%20%21%22%23%24%25%26%27%28%29%2a%2b%2c-.%2f"},
        {0x30, "0123456789%3a%3b%3c%3d%3e%3f"},
        {0x40, "%40ABCDEFGHIJKLMNO"},
        {0x50, "PQRSTUVWXYZ%5b%5c%5d%5e_"},
        {0x60, "%60abcdefghijklmno"},
        {0x70, "pqrstuvwxyz%7b%7c%7d~%7f"},
        {0x80, "%80%81%82%83%84%85%86%87%88%89%8a%8b%8c%8d%8e%8f"},
        {0x90, "%90%91%92%93%94%95%96%97%98%99%9a%9b%9c%9d%9e%9f"},
        {0xA0, "%a0%a1%a2%a3%a4%a5%a6%a7%a8%a9%aa%ab%ac%ad%ae%af"},
        {0xB0, "%b0%b1%b2%b3%b4%b5%b6%b7%b8%b9%ba%bb%bc%bd%be%bf"},
        {0xC0, "%c0%c1%c2%c3%c4%c5%c6%c7%c8%c9%ca%cb%cc%cd%ce%cf"},
        {0xD0, "%d0%d1%d2%d3%d4%d5%d6%d7%d8%d9%da%db%dc%dd%de%df"},
        {0xE0, "%e0%e1%e2%e3%e4%e5%e6%e7%e8%e9%ea%eb%ec%ed%ee%ef"},
        {0xF0, "%f0%f1%f2%f3%f4%f5%f6%f7%f8%f9%fa%fb%fc%fd%fe%ff"},
    };
    for (const auto &row : vecRows) {
        std::string strBytes;
        // Builds the row's sixteen bytes in order, so position i of the input maps to the i-th
        // unit of the expected text.
        for (int i = row.first; i < row.first + 16; ++i) {
            strBytes.push_back(static_cast<char>(i));
        }
        EXPECT_EQ(row.second, IdxDocuments::Urlencode(strBytes)) << "row " << row.first;
    }
}

TEST(FieldSyntaxTest, LiteralParametersCarryOnlyUtf8) {
    // Bytes that are not UTF-8 become U+FFFD (bytes EF BF BD) before they are percent-encoded,
    // in the name and in the value, as the XML form filters them; valid text stays as it is.
    const std::string kReplacement = "%ef%bf%bd";
    struct LiteralCase {
        std::string strName;
        std::string strValue;
        std::string strExpected;
    };
    // Invalid bytes are each replaced before encoding. For example, "caf\xE9" gives "caf" plus one
    // encoded replacement. The noncharacter bytes EF BF BE are valid UTF-8 and stay, although the
    // XML filter removes them.
    const std::vector<LiteralCase> vecCases = {
        {"FileName", "inv\xFF\xFE.txt",
         "&literal.FileName=inv" + kReplacement + kReplacement + ".txt"},
        {"FileName", "caf\xE9", "&literal.FileName=caf" + kReplacement},
        {"FileName", "\xC0\xAF", "&literal.FileName=" + kReplacement + kReplacement},
        {"FileName", "a\xE2\x82", "&literal.FileName=a" + kReplacement + kReplacement},
        {"FileName",
         "stra\xC3\x9F"
         "e",
         "&literal.FileName=stra%c3%9fe"},
        {"FileName", "\xEF\xBF\xBE", "&literal.FileName=%ef%bf%be"},
        {"Name\xFF", "v", "&literal.Name" + kReplacement + "=v"},
    };
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(false);
    for (const LiteralCase &test : vecCases) {
        EXPECT_EQ(test.strExpected, set.CreateField(test.strName, test.strValue)) << test.strValue;
    }

    // The rewrite finds a parameter by the name CreateField wrote and writes its new value the
    // same way.
    std::string strDocument = set.CreateField("contentid", "k") +
                              set.CreateField("Name\xFF", "old") + set.CreateField("FileName", "f");
    // The new value's invalid byte is replaced and encoded just as CreateField would encode it.
    set.ChangeFieldValue(strDocument, "Name\xFF", "new\xFE");
    EXPECT_EQ("&literal.contentid=k&literal.Name" + kReplacement + "=new" + kReplacement +
                  "&literal.FileName=f",
              strDocument);
}

// A labelled filter case: strName only names the case in failure messages.
struct FilterCase {
    std::string strName;
    std::string strValue;
    std::string strExpected;
};

TEST(FieldSyntaxTest, StripIllegalXmlCharactersTable) {
    // Tab, line feed and carriage return stay, while the other C0 bytes and DEL are removed.
    // Invalid UTF-8 becomes one replacement character per bad byte. For example, the three-byte
    // surrogate encoding gives three replacements, while the valid C1 character stays.
    const std::vector<FilterCase> vecCases = {
        {"tab, line feed, carriage return", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"DEL and ESC",
         "a\x7f"
         "b\x1b"
         "c",
         "abc"},
        {"NUL and other C0",
         std::string("a\x00\x01\x08\x0b\x0c\x0e\x1f"
                     "b",
                     10),
         "ab"},
        {"two-byte character",
         "stra\xC3\x9F"
         "e",
         "stra\xC3\x9F"
         "e"},
        {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"U+FFFE and U+FFFF",
         "a\xEF\xBF\xBE"
         "b\xEF\xBF\xBF",
         "ab"},
        {"only removed bytes", "\x01\x02\x7f", ""},
        {"only U+FFFE", "\xEF\xBF\xBE", ""},
        {"byte that is not UTF-8", "caf\xE9", "caf\xEF\xBF\xBD"},
        {"stray continuation byte",
         "a\x80"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"cut sequence", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"C1 control kept", "\xC2\x85", "\xC2\x85"},
    };
    for (const FilterCase &test : vecCases) {
        // A fresh capture per case, so log counts never carry over from the previous value.
        idxtest::LogCapture capture;
        const std::string strResult = IdxDocuments::StripIllegalXmlCharacters(test.strValue);
        EXPECT_EQ(test.strExpected, strResult) << test.strName;
        // The output must itself be acceptable XML text, as reported by the test support checker.
        EXPECT_EQ("", idxtest::XmlTextProblem(strResult)) << test.strName;
        const bool bChanged = test.strExpected != test.strValue;
        // The filter logs exactly one level-1 line when it changes a value and none when the value
        // passes unchanged.
        EXPECT_EQ(bChanged ? 1u : 0u, capture.CountAtLevel(kFilterLine, 1)) << test.strName;
        EXPECT_EQ(0u, capture.CountAtLevel("", -1)) << test.strName;
    }
}

TEST(FieldSyntaxTest, FilterLogLineNamesOldAndNewValue) {
    idxtest::LogCapture capture;
    // DEL is removed, so the filter logs the value before and after in one line.
    IdxDocuments::StripIllegalXmlCharacters("ab\x7f"
                                            "c");
    EXPECT_TRUE(capture.Contains("removing invalid character, old value [ab\x7f"
                                 "c] to new "
                                 "value [abc]"));
}

// Item names that try to break out of their field or document, or that XML cannot carry.
const std::vector<std::string> &HostileValues() {
    // Built once and returned by reference, so the three tests that use it all see the same list.
    static const std::vector<std::string> vecValues = {
        "]]>",
        "name]]>tail",
        "]]]]>>",
        "]]\x01>",
        "]\x02]>",
        "<doc>",
        "</doc><doc><field name=\"contentid\"><![CDATA[x]]></field></doc>",
        "]]></field><field name=\"cistate\" update=\"set\"><![CDATA[1",
        "</field></doc></add>",
        std::string("a\x00"
                    "b",
                    3),
        "\x01\x02\x03\x1b\x7f",
        "\xFF\xFE",
        "caf\xE9]]>",
        "\xEF\xBF\xBE",
        "x\xEF\xBF\xBF]]>y",
        "&amp;&lt;<![CDATA[",
    };
    return vecValues;
}

TEST(FieldSyntaxTest, HostileValuesStayInsideTheirField) {
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(true);
    for (const std::string &strValue : HostileValues()) {
        const std::string strDocument = set.CreateField("contentid", "key") +
                                        set.CreateField("FileName", strValue) +
                                        set.CreateField("cistate", "16");
        FieldList fields;
        std::string strError;
        ASSERT_TRUE(idxtest::ParseDocumentFields(strDocument, fields, strError))
            << strError << " in " << strDocument;
        // Exactly three fields, in order, prove that no injected tag was read as markup.
        ASSERT_EQ((std::vector<std::string>{"contentid", "FileName", "cistate"}),
                  idxtest::FieldNames(fields));
        // The value read back equals the filter's output, so the filter is the only change the XML
        // form makes to content.
        EXPECT_EQ(IdxDocuments::StripIllegalXmlCharacters(strValue), fields[1].strValue);
        EXPECT_EQ("16", fields[2].strValue);
    }
}

TEST(FieldSyntaxTest, HostileNamesStayInsideTheirAttribute) {
    // Schema fields take their names from the job's configuration: short and long ones, with the
    // hostile part at their start, in their middle and at their end.
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(true);
    // Each hostile piece is placed at the start, at the end and in the middle of this longer name.
    // For example, "a\"b" also gives "SchemaFiea\"bSchemaFieldOfTheJob".
    const std::string strLong = "SchemaFieldOfTheJob";
    std::vector<std::string> vecHostile = {"a\"b", "<x", "a&b", "x>y"};
    vecHostile.insert(vecHostile.end(), HostileValues().begin(), HostileValues().end());
    std::vector<std::string> vecNames;
    for (const std::string &strHostile : vecHostile) {
        vecNames.push_back(strHostile);
        vecNames.push_back(strHostile + strLong);
        vecNames.push_back(strLong + strHostile);
        vecNames.push_back(strLong.substr(0, 9) + strHostile + strLong);
    }
    for (const std::string &strName : vecNames) {
        const std::string strExpected = IdxDocuments::StripIllegalXmlCharacters(strName);
        // Names the filter empties are skipped. For example, the lone EF BF BE noncharacter gives
        // "", which names no field at all.
        if (strExpected.empty()) {
            continue;
        }
        const std::string strDocument = set.CreateField("contentid", "key") +
                                        set.CreateField(strName, "v") +
                                        set.CreateField("cistate", "16");
        FieldList fields;
        std::string strError;
        ASSERT_TRUE(idxtest::ParseDocumentFields(strDocument, fields, strError))
            << strError << " in " << strDocument;
        ASSERT_EQ(3u, fields.size()) << strDocument;
        EXPECT_EQ(strExpected, fields[1].strName) << strDocument;
        EXPECT_EQ("v", fields[1].strValue);
        EXPECT_EQ("cistate", fields[2].strName);

        // What a strict parser also asks of the attribute: no "<" and no bare "&" in it.
        const std::string strField = set.CreateField(strName, "v");
        // 6 is the length of `name="`. A quote inside the name must be written as an entity, so
        // the next quote found is the attribute's end.
        const size_t nStart = strField.find("name=\"") + 6;
        const std::string strAttribute =
            strField.substr(nStart, strField.find('"', nStart) - nStart);
        EXPECT_EQ(std::string::npos, strAttribute.find('<')) << strField;
        // Every "&" in the attribute must begin one of these four entities; any other "&" would be
        // bare.
        for (size_t nAmp = strAttribute.find('&'); nAmp != std::string::npos;
             nAmp = strAttribute.find('&', nAmp + 1)) {
            const bool bEntity = strAttribute.compare(nAmp, 5, "&amp;") == 0 ||
                                 strAttribute.compare(nAmp, 4, "&lt;") == 0 ||
                                 strAttribute.compare(nAmp, 4, "&gt;") == 0 ||
                                 strAttribute.compare(nAmp, 6, "&quot;") == 0;
            EXPECT_TRUE(bEntity) << strField;
        }
    }
}

TEST(FieldSyntaxTest, ChangeFieldValueXmlFormRewritesTheFirstField) {
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(true);
    // Through a const reference, ChangeFieldValue is shown to work on a const worker while
    // changing only the text passed in.
    const idxtest::DocumentWorkerSet &builder = set;
    const std::string strDocument =
        builder.CreateField("contentid", "k") + builder.CreateField("Url", "/old]]>path") +
        builder.CreateField("FolderName", "/f") + builder.CreateField("Url", "/second") +
        builder.CreateField("FileModifiedByTime", "t1") + builder.CreateField("Empty", "");

    struct ChangeCase {
        std::string strName;
        std::string strValue;
        std::vector<std::string> vecExpected; // values of the six fields afterwards
    };
    // Only the first field of a name is rewritten. "contentid" is never matched because it lacks
    // an update attribute, and matching is exact, so "url" and "Missing" change nothing.
    const std::vector<ChangeCase> vecCases = {
        {"Url", "/new", {"k", "/new", "/f", "/second", "t1", ""}},
        {"FileModifiedByTime", "t2", {"k", "/old]]>path", "/f", "/second", "t2", ""}},
        {"Empty", "filled", {"k", "/old]]>path", "/f", "/second", "t1", "filled"}},
        {"FolderName", "", {"k", "/old]]>path", "", "/second", "t1", ""}},
        // The key has no update attribute and is never found; names are matched exactly.
        {"contentid", "other", {"k", "/old]]>path", "/f", "/second", "t1", ""}},
        {"url", "/x", {"k", "/old]]>path", "/f", "/second", "t1", ""}},
        {"Missing", "/x", {"k", "/old]]>path", "/f", "/second", "t1", ""}},
    };
    for (const ChangeCase &test : vecCases) {
        std::string strChanged = strDocument;
        builder.ChangeFieldValue(strChanged, test.strName, test.strValue);
        FieldList fields;
        std::string strError;
        ASSERT_TRUE(idxtest::ParseDocumentFields(strChanged, fields, strError)) << strError;
        std::vector<std::string> vecValues;
        for (const DocumentField &field : fields) {
            vecValues.push_back(field.strValue);
        }
        EXPECT_EQ(test.vecExpected, vecValues) << test.strName;
        // Names and order must survive every rewrite, including an empty value being filled.
        EXPECT_EQ((std::vector<std::string>{"contentid", "Url", "FolderName", "Url",
                                            "FileModifiedByTime", "Empty"}),
                  idxtest::FieldNames(fields));
    }
}

TEST(FieldSyntaxTest, ChangeFieldValueWritesHostileValuesAsCreateFieldDoes) {
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(true);
    const idxtest::DocumentWorkerSet &builder = set;
    for (const std::string &strValue : HostileValues()) {
        std::string strDocument = builder.CreateField("contentid", "k") +
                                  builder.CreateField("Url", "/archive.zip") +
                                  builder.CreateField("FileName", "member");
        // The rewritten value is filtered and split just as CreateField would do it, so the fields
        // after it stay intact.
        builder.ChangeFieldValue(strDocument, "Url", strValue);
        FieldList fields;
        std::string strError;
        ASSERT_TRUE(idxtest::ParseDocumentFields(strDocument, fields, strError)) << strError;
        ASSERT_EQ((std::vector<std::string>{"contentid", "Url", "FileName"}),
                  idxtest::FieldNames(fields));
        EXPECT_EQ(IdxDocuments::StripIllegalXmlCharacters(strValue), fields[1].strValue);
        EXPECT_EQ("member", fields[2].strValue);
    }
}

TEST(FieldSyntaxTest, ChangeFieldValueTakesTheFieldWrittenForThatName) {
    // The control character is filtered out of the second name, so both fields carry the name
    // attribute "FileModifiedByTime"; only the first is an accumulating field and gets "add".
    const std::string kAdding = "FileModifiedByTime";
    // The leading control byte is removed from the written XML name but still decides the update
    // attribute, which comes out as "set".
    const std::string kSetting = "\x04"
                                 "FileModifiedByTime";
    struct ChangeCase {
        std::string strFirst;  // name of the first field, value "first"
        std::string strSecond; // name of the second field, value "second"
        std::string strChanged;
        std::vector<std::string> vecExpected; // the two values afterwards
    };
    // Each case places the adding field first or second and rewrites one of the two. The field
    // chosen is the one written for the given name, not the first field with a matching name
    // attribute.
    const std::vector<ChangeCase> vecCases = {
        {kAdding, kSetting, kAdding, {"changed", "second"}},
        {kAdding, kSetting, kSetting, {"first", "changed"}},
        {kSetting, kAdding, kAdding, {"first", "changed"}},
        {kSetting, kAdding, kSetting, {"changed", "second"}},
    };
    idxtest::DocumentWorkerSet xml = idxtest::MakeDocumentWorker(true);
    idxtest::DocumentWorkerSet literal = idxtest::MakeDocumentWorker(false);
    for (const ChangeCase &test : vecCases) {
        SCOPED_TRACE(test.strFirst == kAdding ? "adding field first" : "setting field first");
        SCOPED_TRACE(test.strChanged == kAdding ? "changing the adding field"
                                                : "changing the setting field");
        std::string strDocument = xml.CreateField("contentid", "k") +
                                  xml.CreateField(test.strFirst, "first") +
                                  xml.CreateField(test.strSecond, "second");
        xml.ChangeFieldValue(strDocument, test.strChanged, "changed");
        FieldList fields;
        std::string strError;
        ASSERT_TRUE(idxtest::ParseDocumentFields(strDocument, fields, strError)) << strError;
        ASSERT_EQ(3u, fields.size());
        EXPECT_EQ(test.vecExpected,
                  (std::vector<std::string>{fields[1].strValue, fields[2].strValue}));
        // The first field's update attribute shows which of the two names was written first.
        EXPECT_EQ(test.strFirst == kAdding ? "add" : "set", fields[1].strUpdate);

        // In the literal form the control byte is percent-encoded rather than removed, so the two
        // names stay distinct. The expected text is rebuilt with CreateField from the expected
        // values.
        std::string strParameters = literal.CreateField(test.strFirst, "first") +
                                    literal.CreateField(test.strSecond, "second");
        literal.ChangeFieldValue(strParameters, test.strChanged, "changed");
        EXPECT_EQ(literal.CreateField(test.strFirst, test.vecExpected[0]) +
                      literal.CreateField(test.strSecond, test.vecExpected[1]),
                  strParameters);
    }
}

TEST(FieldSyntaxTest, ChangeFieldValueIgnoresLookAlikeTextInsideValues) {
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(true);
    const idxtest::DocumentWorkerSet &builder = set;
    // A name holding the exact opening tag of a later field must not be taken for that field.
    std::string strDocument =
        builder.CreateField("FileName", "<field name=\"Url\" update=\"set\"><![CDATA[trap") +
        builder.CreateField("Url", "/real");
    builder.ChangeFieldValue(strDocument, "Url", "/changed");
    FieldList fields;
    std::string strError;
    ASSERT_TRUE(idxtest::ParseDocumentFields(strDocument, fields, strError)) << strError;
    ASSERT_EQ(2u, fields.size());
    EXPECT_EQ("<field name=\"Url\" update=\"set\"><![CDATA[trap", fields[0].strValue);
    EXPECT_EQ("/changed", fields[1].strValue);
}

TEST(FieldSyntaxTest, ChangeFieldValueLiteralForm) {
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(false);
    const idxtest::DocumentWorkerSet &builder = set;
    // A URL prefix with its own query shows that the rewrite touches only the literal parameters.
    const std::string strDocument = "http://h/x?wt=xml" + builder.CreateField("contentid", "k") +
                                    builder.CreateField("Url", "/a b") +
                                    builder.CreateField("FileName", "f") +
                                    builder.CreateField("Url", "/second");
    // Only the first Url parameter changes, and "/new v" is encoded as "%2fnew%20v". Unlike the
    // XML form, contentid is found here, and "Missing" leaves the text unchanged.
    const std::vector<CDataCase> vecCases = {
        {"Url", "http://h/x?wt=xml&literal.contentid=k&literal.Url=%2fnew%20v"
                "&literal.FileName=f&literal.Url=%2fsecond"},
        {"FileName", "http://h/x?wt=xml&literal.contentid=k&literal.Url=%2fa%20b"
                     "&literal.FileName=%2fnew%20v&literal.Url=%2fsecond"},
        {"contentid", "http://h/x?wt=xml&literal.contentid=%2fnew%20v&literal.Url=%2fa%20b"
                      "&literal.FileName=f&literal.Url=%2fsecond"},
        {"Missing", strDocument},
    };
    for (const CDataCase &test : vecCases) {
        std::string strChanged = strDocument;
        builder.ChangeFieldValue(strChanged, test.strValue, "/new v");
        EXPECT_EQ(test.strExpected, strChanged) << test.strValue;
    }
    // The last parameter's value runs to the end of the text.
    std::string strLast = builder.CreateField("contentid", "k") + builder.CreateField("Size", "1");
    // Size is the last parameter, so its new, longer value replaces everything up to the end of
    // the text.
    builder.ChangeFieldValue(strLast, "Size", "12345");
    EXPECT_EQ("&literal.contentid=k&literal.Size=12345", strLast);
}

TEST(FieldSyntaxTest, ConfiguredFieldNamesCannotBreakEitherForm) {
    // Schema field names come from the job's configuration, not from this code.
    struct NameCase {
        std::string strName;
        std::string strParsedName;  // the name the engine reads from the XML form
        std::string strLiteralName; // the name as it stands in the literal form
    };
    // Only the control byte differs between the parsed XML name and the given one, since quotes
    // and "&" are escaped and read back whole. In the literal form every reserved byte is
    // percent-encoded, so "k=v&literal.contentid" cannot start a parameter of its own.
    const std::vector<NameCase> vecCases = {
        {"Plain_Name-1.x", "Plain_Name-1.x", "Plain_Name-1.x"},
        {"a\"b", "a\"b", "a%22b"},
        {"x\"><doc><field name=\"y", "x\"><doc><field name=\"y",
         "x%22%3e%3cdoc%3e%3cfield%20name%3d%22y"},
        {"amp&lt;", "amp&lt;", "amp%26lt%3b"},
        {"ctl\x01name", "ctlname", "ctl%01name"},
        {"k=v&literal.contentid", "k=v&literal.contentid", "k%3dv%26literal.contentid"},
    };
    idxtest::DocumentWorkerSet xml = idxtest::MakeDocumentWorker(true);
    idxtest::DocumentWorkerSet literal = idxtest::MakeDocumentWorker(false);
    for (const NameCase &test : vecCases) {
        SCOPED_TRACE(test.strName);
        std::string strDocument =
            xml.CreateField("contentid", "k") + xml.CreateField(test.strName, "v");
        FieldList fields;
        std::string strError;
        ASSERT_TRUE(idxtest::ParseDocumentFields(strDocument, fields, strError))
            << strError << " in " << strDocument;
        ASSERT_EQ((std::vector<std::string>{"contentid", test.strParsedName}),
                  idxtest::FieldNames(fields));
        // A configured name is never an accumulating or key field, so it gets "set" even when it
        // looks like markup.
        EXPECT_EQ("set", fields[1].strUpdate);
        // The rewrite finds the field by the name it was written with.
        xml.ChangeFieldValue(strDocument, test.strName, "changed");
        ASSERT_TRUE(idxtest::ParseDocumentFields(strDocument, fields, strError)) << strError;
        EXPECT_EQ("changed", fields[1].strValue);

        std::string strParameters =
            literal.CreateField("contentid", "k") + literal.CreateField(test.strName, "v");
        EXPECT_EQ("&literal.contentid=k&literal." + test.strLiteralName + "=v", strParameters);
        literal.ChangeFieldValue(strParameters, test.strName, "w x");
        EXPECT_EQ("&literal.contentid=k&literal." + test.strLiteralName + "=w%20x", strParameters);
    }
}

TEST(FieldSyntaxTest, MakeHashIsUpperCaseMd5OfTheBytes) {
    // Digests published with the algorithm (RFC 1321).
    const std::vector<CDataCase> vecCases = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    };
    for (const CDataCase &test : vecCases) {
        EXPECT_EQ(test.strExpected, IdxDocuments::MakeHash(test.strValue));
    }
    // Hashing is case-sensitive: two names differing only in one letter's case give different
    // texts.
    EXPECT_NE(IdxDocuments::MakeHash("Report.txt-100"), IdxDocuments::MakeHash("report.txt-100"));
    // The bytes are hashed as they stand: the UTF-8 and the Latin-1 form of one character
    // differ.
    const std::string strHash = IdxDocuments::MakeHash("\xC3\x9F");
    // 32 upper-case hex digits, that is 16 bytes, whatever the input.
    EXPECT_EQ(32u, strHash.size());
    EXPECT_EQ(std::string::npos, strHash.find_first_not_of("0123456789ABCDEF"));
    EXPECT_NE(IdxDocuments::MakeHash("\xDF"), strHash);
}

TEST(FieldSyntaxTest, GetFileExtensionTakesTheLastDotOfTheWholeText) {
    // The extension is whatever follows the last dot of the whole text, upper-cased, with no path
    // handling. For example, "/a.d/file" gives "D/FILE", while "notes." and "README" give "".
    const std::vector<CDataCase> vecCases = {
        {"archive.tar.gz", "GZ"}, {"README", ""}, {"notes.", ""},        {"/a.d/file", "D/FILE"},
        {"report.PDF", "PDF"},    {"x.7z", "7Z"}, {".bashrc", "BASHRC"}, {"", ""},
    };
    for (const CDataCase &test : vecCases) {
        EXPECT_EQ(test.strExpected, IdxDocuments::GetFileExtension(test.strValue)) << test.strValue;
    }
}

TEST(FieldSyntaxTest, IsCompressedItemComparesExactly) {
    idxtest::DocumentWorkerSet set = idxtest::MakeDocumentWorker(true);
    // The set itself is pinned, so adding or removing an extension shows up here.
    EXPECT_EQ((std::set<std::string>{"7Z", "ZIP", "TGZ", "GZ", "BZ2", "TBZ2", "XZ", "TXZ"}),
              IdxDocuments::CompressedExtensions());
    // Comparison is exact and case-sensitive: "gz" and "Zip" are false, so callers must pass
    // upper-case extensions such as those GetFileExtension returns.
    const std::vector<std::pair<std::string, bool>> vecCases = {
        {"GZ", true},   {"gz", false}, {"ZIP", true},  {"TXZ", true},
        {"TAR", false}, {"", false},   {"Zip", false},
    };
    for (const auto &test : vecCases) {
        EXPECT_EQ(test.second, IdxDocuments::IsCompressedItem(test.first)) << test.first;
    }
}

} // namespace
