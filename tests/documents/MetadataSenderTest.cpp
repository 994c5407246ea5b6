// The metadata sender over real HTTP against the engine stand-in, which parses every update body
// strictly: one request per batch, the documents it stores, CRC fields, the failures file,
// progress and totals, partial updates, and hostile names.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "documents/FieldSyntax.h"
#include "documents/FileCrc.h"
#include "foundation/Crc32.h"
#include "platform/ObjectGuid.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/VirtualClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/documents/DocumentTestSupport.h"
#include "tests/support/engine/EngineStub.h"
#include "tests/support/engine/EngineWorkerRig.h"
#include "transmitter/ItemBatch.h"
#include "transmitter/TransmitterCallback.h"

namespace {

using idxtest::EngineRoute;
using idxtest::FieldList;
// Ordered lists of text used for failure-file lines, field names and file names, compared whole
// with EXPECT_EQ.
typedef std::vector<std::string> Names;
// One progress report as (items, bytes, failed), in the argument order of UpdateProgress, so whole
// report vectors can be compared with one EXPECT_EQ.
typedef std::tuple<long long, long long, long long> Progress;

// Records every progress report: items, bytes, failures.
class ProgressCallback : public CSolrTransmitterCallback {
public:
    // Appends each report under the lock and returns Success, so the sender goes on as it would
    // with a real callback.
    CKyError UpdateProgress(long long llItems, long long llBytes, long long llFailed) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_vecReports.emplace_back(llItems, llBytes, llFailed);
        return CKyError::Success();
    }
    // Returns a copy taken under the lock, so the caller compares a snapshot even if reports come
    // from another thread.
    std::vector<Progress> Reports() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_vecReports;
    }

private:
    std::mutex m_lock;
    std::vector<Progress> m_vecReports;
};

// The document key the stub stores each document under: the GUID of the path with '/' as
// separator. Tests use it both to look documents up and to check the contentid field.
std::string Key(const std::string &strPath) {
    std::string strGuid;
    GetObjectGuid(strPath, false, '/', strGuid);
    return strGuid;
}

// Formats the CRC-32 as upper-case hex with %X and no zero padding, so leading zero digits are
// dropped. For example, a CRC of 0x0000ABCD gives "ABCD". Sixteen bytes hold the eight digits and
// the terminator.
std::string CrcText(const std::string &strContent) {
    CKyCRC32 crc;
    crc.UpdateCRC32(strContent.data(), static_cast<unsigned int>(strContent.size()));
    char szText[16];
    snprintf(szText, sizeof(szText), "%X", crc.GetCRC32());
    return szText;
}

class MetadataSenderTest : public ::testing::Test {
protected:
    // The order matters. The worker set is built first because Options() dereferences its options.
    // The subclient folder must exist before the failures file is opened inside it. Scan phase is
    // turned off because a scan-phase sender reports no progress (see ScanPhaseReportsNoProgress).
    // MakeTimers is called so the tests can count timer samples.
    void SetUp() override {
        m_set = idxtest::MakeDocumentWorker(true);
        idxtest::PointOptionsAtStub(Options(), m_stub);
        m_strSubClient = m_dir / "subclient";
        ASSERT_EQ(0, mkdir(m_strSubClient.c_str(), 0755));
        Options().SetSubClientDir(m_strSubClient);
        Options().SetScanPhase(false);
        m_ptrCallback = boost::make_shared<ProgressCallback>();
        Options().SetCallback(m_ptrCallback);
        ASSERT_FALSE(m_set.ptrState->OpenSolrFailuresFile().IsError());
        m_set.ptrWorker->MakeTimers();
    }

    CTransmitterOptions &Options() { return *m_set.ptrOptions; }
    idxtest::DocumentWorker &Worker() { return *m_set.ptrWorker; }

    // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
    // returns a value. A null item is still returned and the test goes on to fail later.
    CItemPtr Item(const std::string &strPath) {
        CItemPtr ptrItem = idxtest::MakePathItem(strPath, Options());
        EXPECT_TRUE(ptrItem);
        return ptrItem;
    }

    // mkdir fails on an existing path, so each folder name can be used only once per test.
    std::string Folder(const std::string &strName) {
        const std::string strPath = m_dir / strName;
        EXPECT_EQ(0, mkdir(strPath.c_str(), 0755));
        return strPath;
    }

    // The failures file's lines, after closing it so that everything written is on disk.
    Names FailureLines() {
        // Closing the file first makes sure buffered lines are on disk. Because it is closed, this
        // must be the last use of the failures file in a test.
        m_set.ptrState->CloseSolrFailuresFile();
        const std::string strText =
            idxtest::ReadWholeFile(m_strSubClient + "/SolrBackupFailures.tqf");
        Names vecLines;
        size_t nStart = 0;
        // Splits on newlines without adding an empty last entry. "a\nb\n" gives {"a","b"}, "a\nb"
        // gives the same, and an empty file gives no lines.
        while (nStart < strText.size()) {
            size_t nEnd = strText.find('\n', nStart);
            vecLines.push_back(strText.substr(nStart, nEnd - nStart));
            // When no newline remains, jumping to the end keeps the last unterminated line and
            // ends the loop.
            nStart = nEnd == std::string::npos ? strText.size() : nEnd + 1;
        }
        return vecLines;
    }

    // Only update requests are returned, so other routes the sender or transmitter may call do not
    // count towards the request totals.
    std::vector<idxtest::EngineRequest> Updates() { return m_stub.Requests(EngineRoute::Update); }

    // Members are destroyed in reverse order, so the stub and the temporary folder outlive the
    // worker set that uses them.
    idxtest::EngineStub m_stub;
    idxtest::TempDir m_dir;
    std::string m_strSubClient;
    idxtest::DocumentWorkerSet m_set;
    boost::shared_ptr<ProgressCallback> m_ptrCallback;
};

// Three kinds of item in one batch: a regular file, a folder, and a deleted path that never
// existed on disk.
TEST_F(MetadataSenderTest, BatchIsOneXmlPostWithOneDocumentPerItem) {
    const std::string strFile = m_dir.WriteFile("a.txt", "alpha");
    const std::string strFolder = Folder("sub");
    const std::string strGone = m_dir / "gone.txt";
    std::list<CItemPtr> lstItems = {Item(strFile), Item(strFolder),
                                    idxtest::MakeDeletedItem(strGone, Options())};
    ASSERT_FALSE(m_set.SendItems(lstItems).IsError());
    // SendItems consumes the list. There is one send-timer sample for the batch and one
    // build-timer sample per item.
    EXPECT_TRUE(lstItems.empty());
    EXPECT_EQ(1u, Worker().m_ptrSendItemsTimer->GetTotalSamples());
    EXPECT_EQ(3u, Worker().m_ptrBuildItemsTimer->GetTotalSamples());

    const std::vector<idxtest::EngineRequest> vecUpdates = Updates();
    ASSERT_EQ(1u, vecUpdates.size());
    EXPECT_EQ(200, vecUpdates[0].nStatus);
    EXPECT_EQ("POST", vecUpdates[0].strMethod);
    EXPECT_EQ("text/xml", vecUpdates[0].Header("Content-Type"));
    const std::string &strBody = vecUpdates[0].strBody;
    // The body opens with the add and doc elements and the contentid field as the first field.
    // "</doc></add>" is 12 characters, so finding it at size minus 12 proves those closing tags
    // end the body.
    EXPECT_EQ(0u, strBody.find("<add><doc><field name=\"contentid\">"));
    EXPECT_EQ(strBody.size() - 12, strBody.rfind("</doc></add>"));

    std::vector<FieldList> vecDocs;
    std::string strError;
    ASSERT_TRUE(idxtest::ParseUpdateBody(strBody, vecDocs, strError)) << strError;
    ASSERT_EQ(3u, vecDocs.size());
    // Each document is exactly the builder's.
    const std::vector<CItemPtr> vecSame = {Item(strFile), Item(strFolder),
                                           idxtest::MakeDeletedItem(strGone, Options())};
    for (size_t i = 0; i < vecSame.size(); ++i) {
        std::string strDocument;
        m_set.BuildItemDataAnalytics(vecSame[i], strDocument);
        FieldList expected;
        ASSERT_TRUE(idxtest::ParseDocumentFields(strDocument, expected, strError));
        EXPECT_EQ(idxtest::FieldNames(expected), idxtest::FieldNames(vecDocs[i])) << i;
    }

    ASSERT_EQ(3u, m_stub.DocumentCount());
    EXPECT_EQ("1", m_stub.Document(Key(strFile))->Value("DocumentType"));
    EXPECT_FALSE(m_stub.Document(Key(strFile))->bExtracted);
    EXPECT_EQ("4", m_stub.Document(Key(strFolder))->Value("DocumentType"));
    EXPECT_EQ("3334", m_stub.Document(Key(strGone))->Value("cistate"));

    EXPECT_EQ(3, Worker().m_llTransmittedItems.load());
    EXPECT_EQ(1, Worker().m_llTransmittedPackets.load());
    // Exactly one report is made for the batch: three items, zero bytes and no failures.
    EXPECT_EQ((std::vector<Progress>{Progress(3, 0, 0)}), m_ptrCallback->Reports());
    EXPECT_TRUE(FailureLines().empty());
}

TEST_F(MetadataSenderTest, TheReusedBodyHoldsExactlyTheBatchItSends) {
    // The sender keeps one body for all its requests. A batch whose document is far larger than
    // the body's first reserve, then small batches: each small body is byte for byte what a
    // fresh sender sends for the same batch, with nothing left over from the large one.
    const std::string strFile = m_dir.WriteFile("a.txt", "alpha");
    const std::string strOther = m_dir.WriteFile("b.txt", "beta");
    Options().SetSchemaFieldsMap({{"Large", std::string(600 * 1024, 'v')}});
    std::list<CItemPtr> lstLarge = {Item(strFile), Item(strOther)};
    ASSERT_FALSE(m_set.SendItems(lstLarge).IsError());
    // The map is cleared so the small batches carry no Large field. Any Large field found later
    // could only be left over from the large body.
    Options().SetSchemaFieldsMap({});
    for (int i = 0; i < 2; ++i) {
        std::list<CItemPtr> lstSmall = {Item(strFile)};
        ASSERT_FALSE(m_set.SendItems(lstSmall).IsError());
    }
    CMetadataSender fresh(Worker());
    std::list<CItemPtr> lstFresh = {Item(strFile)};
    ASSERT_FALSE(idxtest::SendAsBatch(fresh, *m_set.ptrState, lstFresh).IsError());

    const std::vector<idxtest::EngineRequest> vecUpdates = Updates();
    ASSERT_EQ(4u, vecUpdates.size());
    EXPECT_GT(vecUpdates[0].strBody.size(), 2 * 600 * 1024u);
    const std::string &strFreshBody = vecUpdates[3].strBody;
    // The reference body is small, so equal bodies can't hide a large leftover tail.
    EXPECT_LT(strFreshBody.size(), 64 * 1024u);
    EXPECT_TRUE(vecUpdates[1].strBody == strFreshBody);
    EXPECT_TRUE(vecUpdates[2].strBody == strFreshBody);
    std::vector<FieldList> vecDocs;
    std::string strError;
    ASSERT_TRUE(idxtest::ParseUpdateBody(strFreshBody, vecDocs, strError)) << strError;
    ASSERT_EQ(1u, vecDocs.size());
    EXPECT_EQ(nullptr, idxtest::FindField(vecDocs[0], "Large"));
}

// A live send and then a deleted send for the same path. Both have the same key, so the stub
// replaces the document instead of adding a second one.
TEST_F(MetadataSenderTest, DeletedPathTurnsTheLiveDocumentIntoADeletedOne) {
    const std::string strFile = m_dir.WriteFile("doomed.txt", "x");
    std::list<CItemPtr> lstLive = {Item(strFile)};
    ASSERT_FALSE(m_set.SendItems(lstLive).IsError());
    EXPECT_EQ("1", m_stub.Document(Key(strFile))->Value("cistate"));

    ASSERT_EQ(0, unlink(strFile.c_str()));
    std::list<CItemPtr> lstDeleted = {idxtest::MakeDeletedItem(strFile, Options())};
    ASSERT_FALSE(m_set.SendItems(lstDeleted).IsError());
    ASSERT_EQ(1u, m_stub.DocumentCount());
    EXPECT_EQ("3334", m_stub.Document(Key(strFile))->Value("cistate"));
    // The deleted document carries an empty err value, and each send counts as its own packet.
    EXPECT_EQ("", m_stub.Document(Key(strFile))->Value("err"));
    EXPECT_EQ(2, Worker().m_llTransmittedPackets.load());
}

TEST_F(MetadataSenderTest, IdentifiersTheHostDidNotSetGoOutAsZero) {
    // The engine's schema holds these as integers and refuses an empty text; the stand-in too.
    const std::string strFile = m_dir.WriteFile("ids.txt", "x");
    std::list<CItemPtr> lstItems = {Item(strFile)};
    ASSERT_FALSE(m_set.SendItems(lstItems).IsError());
    ASSERT_EQ(1u, Updates().size());
    EXPECT_EQ(200, Updates()[0].nStatus) << Updates()[0].strBody;
    auto document = m_stub.Document(Key(strFile));
    ASSERT_TRUE(document);
    // Each of the three identifier fields holds exactly one value, "0".
    for (const char *szField : {"ClientId", "ApplicationId", "JobId"}) {
        EXPECT_EQ((std::vector<std::string>{"0"}), document->Values(szField)) << szField;
    }
    EXPECT_TRUE(FailureLines().empty());
}

// An empty list still posts one request with an empty add element. It counts as a packet with no
// items, and a zero progress report is still made.
TEST_F(MetadataSenderTest, EmptyBatchPostsAnEmptyAdd) {
    std::list<CItemPtr> lstItems;
    ASSERT_FALSE(m_set.SendItems(lstItems).IsError());
    ASSERT_EQ(1u, Updates().size());
    EXPECT_EQ("<add></add>", Updates()[0].strBody);
    EXPECT_EQ(0, Worker().m_llTransmittedItems.load());
    EXPECT_EQ(1, Worker().m_llTransmittedPackets.load());
    EXPECT_EQ((std::vector<Progress>{Progress(0, 0, 0)}), m_ptrCallback->Reports());
}

TEST_F(MetadataSenderTest, CrcModeAddsTheContentHashToFiles) {
    Options().SetPushMetaDataWithCRC(true);
    // Content whose CRC-32 has leading zero digits, which are not written.
    std::string strShortCrcContent;
    // Tries "content-0", "content-1" and so on until the CRC text is shorter than 8 characters,
    // meaning its top hex digit was zero. The empty() test forces at least one try, since the
    // empty string's CRC is 0 and its text "0" would otherwise end the loop at once.
    for (int i = 0; CrcText(strShortCrcContent).size() == 8 || strShortCrcContent.empty(); ++i) {
        strShortCrcContent = "content-" + std::to_string(i);
    }
    struct CrcCase {
        std::string strName;
        std::string strContent;
        std::string strExpected;
    };
    // "123456789" has the standard CRC-32 check value. Empty content must give "0", not eight
    // zeros. The short case expects the same unpadded text CrcText makes.
    const std::vector<CrcCase> vecCases = {
        {"digits.txt", "123456789", "CBF43926"},
        {"empty.txt", "", "0"},
        {"short.txt", strShortCrcContent, CrcText(strShortCrcContent)},
    };
    std::list<CItemPtr> lstItems;
    for (const CrcCase &test : vecCases) {
        lstItems.push_back(Item(m_dir.WriteFile(test.strName, test.strContent)));
    }
    const std::string strFolder = Folder("plain-folder");
    // A folder named like an archive is still a folder: an ordinary document, no hash.
    const std::string strZipFolder = Folder("pack.zip");
    lstItems.push_back(Item(strFolder));
    lstItems.push_back(Item(strZipFolder));

    ASSERT_FALSE(m_set.SendItems(lstItems).IsError());
    for (const CrcCase &test : vecCases) {
        auto doc = m_stub.Document(Key(m_dir / test.strName));
        ASSERT_TRUE(doc) << test.strName;
        EXPECT_EQ(test.strExpected, doc->Value("FileContentHash")) << test.strName;
    }
    EXPECT_LT(CrcText(strShortCrcContent).size(), 8u);
    EXPECT_FALSE(m_stub.Document(Key(strFolder))->Has("FileContentHash"));
    auto zipFolder = m_stub.Document(Key(strZipFolder));
    ASSERT_TRUE(zipFolder);
    EXPECT_EQ("4", zipFolder->Value("DocumentType"));
    EXPECT_FALSE(zipFolder->Has("FileContentHash"));
    EXPECT_EQ(5u, m_stub.DocumentCount());
    // The CRC timer is sampled only for the three regular files, not for either folder.
    EXPECT_EQ(3u, Worker().m_ptrGenerateCRC32Timer->GetTotalSamples());
}

TEST_F(MetadataSenderTest, UnreadableContentIsLoggedAndSentWithoutHash) {
    Options().SetPushMetaDataWithCRC(true);
    // The items are built while the file exists, and the file is unlinked afterwards. Opening it
    // for the CRC then fails. The FIFO is refused as not a regular file rather than opened.
    const std::string strVanished = m_dir.WriteFile("vanished.txt", "x");
    const std::string strFifo = m_dir / "pipe";
    ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0644));
    std::list<CItemPtr> lstItems = {Item(strVanished), Item(strFifo)};
    ASSERT_EQ(0, unlink(strVanished.c_str()));

    idxtest::LogCapture capture;
    ASSERT_FALSE(m_set.SendItems(lstItems).IsError());
    // Both failures are logged at level -1 with the same prefix. Neither stops the batch: both
    // documents are stored, just without a hash.
    EXPECT_EQ(2u, capture.CountAtLevel("Failed to calculate CRC, error=", -1));
    EXPECT_TRUE(capture.Contains("Failed to open file [" + strVanished + "] for reading"));
    EXPECT_TRUE(capture.Contains("[" + strFifo + "] is not a regular file"));
    ASSERT_EQ(2u, m_stub.DocumentCount());
    EXPECT_FALSE(m_stub.Document(Key(strVanished))->Has("FileContentHash"));
    EXPECT_FALSE(m_stub.Document(Key(strFifo))->Has("FileContentHash"));
}

TEST_F(MetadataSenderTest, WithoutCrcModeArchivesAreOrdinaryFiles) {
    const std::string strZip = m_dir.WriteFile("bundle.zip", "PK not really");
    std::string strCrc = "untouched";
    // With CRC mode off, GetCRC32 leaves the output as it was and reports no error.
    ASSERT_FALSE(IdxDocuments::GetCRC32(*m_set.ptrContext, strZip, strCrc).IsError());
    EXPECT_EQ("untouched", strCrc);

    std::list<CItemPtr> lstItems = {Item(strZip)};
    ASSERT_FALSE(m_set.SendItems(lstItems).IsError());
    ASSERT_EQ(1u, m_stub.DocumentCount());
    auto doc = m_stub.Document(Key(strZip));
    ASSERT_TRUE(doc);
    // The .zip file is an ordinary document, type "1", with its extension recorded and no compound
    // marker.
    EXPECT_EQ("1", doc->Value("DocumentType"));
    EXPECT_EQ("zip", doc->Value("FileExtension"));
    EXPECT_FALSE(doc->Has("FileContentHash"));
    EXPECT_FALSE(doc->Has("IsCompound"));
}

TEST_F(MetadataSenderTest, FailedPostPutsEveryItemNameIntoTheFailuresFile) {
    const std::string strFile = m_dir.WriteFile("f.txt", "x");
    const std::string strFolder = Folder("d");
    const std::string strGone = m_dir / "gone.txt";
    std::list<CItemPtr> lstItems = {Item(strFile), Item(strFolder),
                                    idxtest::MakeDeletedItem(strGone, Options())};
    // The stub answers only the next update request with 400, so this batch's single request
    // fails.
    m_stub.FailNext(EngineRoute::Update, 1, 400);

    idxtest::LogCapture capture;
    CKyError error = m_set.SendItems(lstItems);
    ASSERT_TRUE(error.IsError());
    // The HTTP status comes back as the error's Win32 code. The list is still consumed.
    EXPECT_EQ(400u, FXErrorUtil::GetWin32(error));
    EXPECT_TRUE(lstItems.empty());
    // Every item name goes to the failures file in batch order, including the folder and the
    // deleted path.
    EXPECT_EQ((Names{strFile, strFolder, strGone}), FailureLines());
    EXPECT_EQ((std::vector<Progress>{Progress(0, 0, 3)}), m_ptrCallback->Reports());
    // Progress reports three failures and no items, while the worker's transmitted count still
    // includes all three items sent. The state records that the push failed.
    EXPECT_EQ(3, Worker().m_llTransmittedItems.load());
    EXPECT_EQ(1, Worker().m_llTransmittedPackets.load());
    EXPECT_TRUE(m_set.ptrState->IfPushDataToSolrFailed());
    EXPECT_EQ(0u, m_stub.DocumentCount());
}

// A final 595: the engine took the request but says that part of it failed without naming
// which. Every item of the request is failed, so the job's progress must count them as failed, not
// as indexed, or the job would report items indexed that are listed in the failures file.
TEST_F(MetadataSenderTest, AFinal595ReportsEveryItemOfTheRequestAsFailedToTheJob) {
    const std::string strFile = m_dir.WriteFile("f.txt", "x");
    const std::string strFolder = Folder("d");
    std::list<CItemPtr> lstItems = {Item(strFile), Item(strFolder)};
    // The answer body names one failed document, but the test expects both items to be failed,
    // since the body does not say which.
    m_stub.FailNext(EngineRoute::Update, 1, 595,
                    idxtest::EngineStub::ErrorAnswer(595, "1 document failed"));

    // The engine took the request: the send itself succeeds.
    ASSERT_FALSE(m_set.SendItems(lstItems).IsError());
    const std::vector<idxtest::EngineRequest> vecUpdates = Updates();
    ASSERT_EQ(1u, vecUpdates.size());
    // The stub records the 595 status. Progress, the failures file and the state flag all treat
    // both items as failed.
    EXPECT_EQ(595, vecUpdates[0].nStatus);
    EXPECT_EQ((std::vector<Progress>{Progress(0, 0, 2)}), m_ptrCallback->Reports());
    EXPECT_EQ((Names{strFile, strFolder}), FailureLines());
    EXPECT_TRUE(m_set.ptrState->IfPushDataToSolrFailed());
}

TEST_F(MetadataSenderTest, ScanPhaseReportsNoProgress) {
    // With scan phase on, neither a successful batch nor a batch failed with 400 makes any
    // progress report. Packets are still counted for both.
    Options().SetScanPhase(true);
    std::list<CItemPtr> lstOk = {Item(m_dir.WriteFile("s.txt", "x"))};
    ASSERT_FALSE(m_set.SendItems(lstOk).IsError());
    m_stub.FailNext(EngineRoute::Update, 1, 400);
    std::list<CItemPtr> lstFailed = {Item(m_dir.WriteFile("t.txt", "x"))};
    ASSERT_TRUE(m_set.SendItems(lstFailed).IsError());
    EXPECT_TRUE(m_ptrCallback->Reports().empty());
    EXPECT_EQ(2, Worker().m_llTransmittedPackets.load());
}

TEST_F(MetadataSenderTest, HostileNamesGiveBodiesTheEngineAccepts) {
    // File names with XML markup, CDATA terminators and bytes that are not valid in XML. The last
    // one tries to close a section and open a new document with its own contentid.
    const Names vecNames = {"a]]>b.txt",
                            "<doc>.txt",
                            "ctl\x01\x1b\x7f.txt",
                            "latin\xE9.txt",
                            "\xFF\xFE",
                            "bom\xEF\xBF\xBE.txt",
                            "x]]\x01>y.txt",
                            "]]><doc><field name=\"contentid\">k"};
    std::list<CItemPtr> lstItems;
    for (const std::string &strName : vecNames) {
        lstItems.push_back(Item(m_dir.WriteFile(strName, "data")));
    }
    ASSERT_FALSE(m_set.SendItems(lstItems).IsError());
    // A single request is accepted and yields exactly one document per name, so no name opened an
    // extra document.
    ASSERT_EQ(1u, Updates().size());
    EXPECT_EQ(200, Updates()[0].nStatus);
    ASSERT_EQ(vecNames.size(), m_stub.DocumentCount());
    for (const std::string &strName : vecNames) {
        auto doc = m_stub.Document(Key(m_dir / strName));
        ASSERT_TRUE(doc) << strName;
        // The stored name and Url equal the library's stripped form. Illegal characters are
        // removed, and markup characters come back unchanged after the stub's XML parsing.
        EXPECT_EQ(IdxDocuments::StripIllegalXmlCharacters(strName), doc->Value("FileName"));
        EXPECT_EQ(IdxDocuments::StripIllegalXmlCharacters(m_dir / strName), doc->Value("Url"));
    }
}

TEST_F(MetadataSenderTest, PartialUpdateChangesOnlyTheNamedGroups) {
    const std::string strFile = m_dir.WriteFile("p.txt", "x");
    std::list<CItemPtr> lstFull = {Item(strFile)};
    ASSERT_FALSE(m_set.SendItems(lstFull).IsError());
    // A full send first, to record how many fields the stored document has.
    const size_t nFullFields = m_stub.Document(Key(strFile))->mapFields.size();

    // This SetUp() is the state's settings accessor, not the fixture's. With partial mode on and
    // only DocumentType named, the next body carries just the key and that group.
    m_set.ptrState->SetUp().m_bSendPartialData = true;
    m_set.ptrState->SetUp().m_vecFieldsToPush = {"DocumentType"};
    std::list<CItemPtr> lstPartial = {Item(strFile)};
    ASSERT_FALSE(m_set.SendItems(lstPartial).IsError());

    std::vector<FieldList> vecDocs;
    std::string strError;
    ASSERT_TRUE(idxtest::ParseUpdateBody(Updates().back().strBody, vecDocs, strError));
    ASSERT_EQ(1u, vecDocs.size());
    EXPECT_EQ((Names{"contentid", "DocumentType"}), idxtest::FieldNames(vecDocs[0]));
    auto doc = m_stub.Document(Key(strFile));
    ASSERT_TRUE(doc);
    // The stub merges the partial update, so the field count and untouched values such as FileName
    // stay as the full send left them.
    EXPECT_EQ(nFullFields, doc->mapFields.size());
    EXPECT_EQ("p.txt", doc->Value("FileName"));
    EXPECT_EQ(1u, m_stub.DocumentCount());
}

TEST_F(MetadataSenderTest, BodyIsLoggedOnlyAtLevelSeven) {
    const std::string strFile = m_dir.WriteFile("logged.txt", "x");
    {
        // The first capture runs at level 6 and ends with its block, before the level-7 capture
        // starts. The body, logged with the "Out: " prefix, must appear only in the second, and
        // exactly once.
        idxtest::LogCapture capture(6);
        std::list<CItemPtr> lstItems = {Item(strFile)};
        ASSERT_FALSE(m_set.SendItems(lstItems).IsError());
        EXPECT_FALSE(capture.Contains("Out: <add>"));
    }
    idxtest::LogCapture capture(7);
    std::list<CItemPtr> lstItems = {Item(strFile)};
    ASSERT_FALSE(m_set.SendItems(lstItems).IsError());
    EXPECT_EQ(1u, capture.CountAtLevel("Out: <add><doc>", 7));
}

TEST_F(MetadataSenderTest, QueuedItemsReachTheEngineThroughTheTransmitter) {
    const std::string strFile = m_dir.WriteFile("queued.txt", "x");
    const std::string strFolder = Folder("queued-folder");
    const std::string strMissing = m_dir / "missing.txt";
    const std::string strDeleted = m_dir / "deleted.txt";

    // The end of the job waits in steps of a second or more; the virtual clock makes them free.
    idxtest::VirtualClock clock;
    // This runs the full queue-and-transmit path instead of calling the sender directly.
    // Metadata-only mode and two sending threads are set before Start.
    idxtest::EngineTransmitter transmitter;
    idxtest::PointOptionsAtStub(transmitter.Options(), m_stub);
    transmitter.Options().SetSubClientDir(m_strSubClient);
    transmitter.Options().SetScanPhase(false);
    transmitter.Options().SetPushOnlyMetaData(true);
    transmitter.State().SetUp().m_nDisableSolrPerfThread = 1;
    ASSERT_FALSE(transmitter.SetNumberofTransmitterThreads(2).IsError());
    ASSERT_FALSE(transmitter.Start().IsError());
    ASSERT_FALSE(transmitter.BuildAndAddToQueue(strFile, 2, 4096, false, true).IsError());
    ASSERT_FALSE(transmitter.BuildAndAddToQueue(strFolder, 2, 8192, false, true).IsError());
    // A path that doesn't exist is still queued without error, and it reaches the engine as a
    // document of its own.
    ASSERT_FALSE(transmitter.BuildAndAddToQueue(strMissing, 2, 9000, false, true).IsError());
    ASSERT_FALSE(transmitter.BuildAndAddDeletedItemsToQueue(strDeleted).IsError());
    // The threads send in the background, so the test waits until all four documents are stored
    // before stopping the transmitter.
    ASSERT_TRUE(idxtest::WaitUntil([&] { return m_stub.DocumentCount() == 4; }));
    EXPECT_FALSE(transmitter.Stop().IsError());

    // There may be more than one update request; each one must have been accepted.
    for (const auto &request : Updates()) {
        EXPECT_EQ(200, request.nStatus);
    }
    auto file = m_stub.Document(Key(strFile));
    ASSERT_TRUE(file);
    EXPECT_EQ("1", file->Value("cistate"));
    // Push-only mode: no collect position.
    EXPECT_FALSE(file->Has("CollectId"));
    EXPECT_EQ("4", m_stub.Document(Key(strFolder))->Value("DocumentType"));
    auto missing = m_stub.Document(Key(strMissing));
    ASSERT_TRUE(missing);
    // The missing path is stored with cistate "16" and the system's error text in err.
    EXPECT_EQ("16", missing->Value("cistate"));
    EXPECT_EQ("No such file or directory", missing->Value("err"));
    EXPECT_EQ("3334", m_stub.Document(Key(strDeleted))->Value("cistate"));
}

TEST_F(MetadataSenderTest, QueuedDocumentsReachTheEngineFieldByField) {
    const std::string strFile = m_dir.WriteFile("plain.txt", "plain content");
    // The mode is fixed so the Mode and Permissions fields don't depend on the umask.
    ASSERT_EQ(0, chmod(strFile.c_str(), 0644));
    const std::string strChanged = m_dir.WriteFile("changed.txt", "x");
    const Names vecHostile = {"a]]>b.txt",
                              "<doc>.txt",
                              "ctl\x01\x1b\x7f.txt",
                              "latin\xE9.txt",
                              "\xFF\xFE",
                              "bom\xEF\xBF\xBE.txt",
                              "]]><doc><field name=\"contentid\">k"};
    for (const std::string &strName : vecHostile) {
        m_dir.WriteFile(strName, "data");
    }
    // The change details given with the second file make it go out as a change-event document.
    CAnalyticsItemAddInfoPtr ptrAddInfo = boost::make_shared<CAnalyticsItemAddInfo>();
    ptrAddInfo->SetPermissionsBeforeChange("-rwxrwxrwx");
    ptrAddInfo->SetPermissionChangeRequest("chmod 644");

    idxtest::VirtualClock clock;
    idxtest::EngineTransmitter transmitter;
    CTransmitterOptions &options = transmitter.Options();
    idxtest::PointOptionsAtStub(options, m_stub);
    options.SetSubClientDir(m_strSubClient);
    options.SetScanPhase(false);
    options.SetPushOnlyMetaData(true);
    options.SetCollectOwnerInfo(true);
    options.SetCollectSecurityInfo(true);
    // A configured field whose name holds markup still stays one field.
    options.SetSchemaFieldsMap({{"Dept", "finance"}, {"x\"><doc>", "v"}});
    transmitter.State().SetUp().m_nDisableSolrPerfThread = 1;
    ASSERT_FALSE(transmitter.SetNumberofTransmitterThreads(2).IsError());
    ASSERT_FALSE(transmitter.Start().IsError());
    ASSERT_FALSE(transmitter.BuildAndAddToQueue(strFile, 2, 4096, false, false).IsError());
    ASSERT_FALSE(transmitter.BuildAndAddToQueue(strChanged, ptrAddInfo, false).IsError());
    for (const std::string &strName : vecHostile) {
        ASSERT_FALSE(transmitter.BuildAndAddToQueue(m_dir / strName, 2, 0, false, false).IsError());
    }
    const size_t nExpectedDocs = 2 + vecHostile.size();
    ASSERT_TRUE(idxtest::WaitUntil([&] { return m_stub.DocumentCount() == nExpectedDocs; }));
    EXPECT_FALSE(transmitter.Stop().IsError());

    std::vector<FieldList> vecDocs;
    // The documents are gathered from every request, since the threads may split them across
    // several.
    for (const idxtest::EngineRequest &request : Updates()) {
        EXPECT_EQ(200, request.nStatus);
        EXPECT_EQ("text/xml", request.Header("Content-Type"));
        std::vector<FieldList> vecRequestDocs;
        std::string strError;
        ASSERT_TRUE(idxtest::ParseUpdateBody(request.strBody, vecRequestDocs, strError))
            << strError;
        vecDocs.insert(vecDocs.end(), vecRequestDocs.begin(), vecRequestDocs.end());
    }
    ASSERT_EQ(nExpectedDocs, vecDocs.size());

    // The exact field list, in order, for every non-event document. Both configured fields come
    // last, and the markup-named one stays a single field.
    const Names vecPlainNames = {"contentid",
                                 "AccessTime",
                                 "ClientId",
                                 "ApplicationId",
                                 "CreatedTime",
                                 "tqturboguid",
                                 "DocumentType",
                                 "FileExtension",
                                 "FileName",
                                 "FileNameModifiedTimeHash",
                                 "FolderName",
                                 "JobId",
                                 "ModifiedTime",
                                 "ModifiedTimeAsStr",
                                 "ChangeTimeAsInt",
                                 "Size",
                                 "SizeOnDisk",
                                 "FileNameModifiedTimeSizeHash",
                                 "Source",
                                 "ShareName",
                                 "Url",
                                 "NotQualifiedForArchiving",
                                 "IsStub",
                                 "OwnerName",
                                 "OwnerSID",
                                 "GroupId",
                                 "GroupName",
                                 "Mode",
                                 "Permissions",
                                 "cistate",
                                 "err",
                                 "Dept",
                                 "x\"><doc>"};
    size_t nPlain = 0;
    size_t nChangeEvents = 0;
    Names vecFileNames;
    // In each document the key is first and has no update attribute, and every other field is sent
    // as an atomic "set" update.
    for (const FieldList &fields : vecDocs) {
        ASSERT_FALSE(fields.empty());
        EXPECT_EQ("contentid", fields[0].strName);
        EXPECT_FALSE(fields[0].bHasUpdate);
        for (size_t i = 1; i < fields.size(); ++i) {
            EXPECT_EQ("set", fields[i].strUpdate) << fields[i].strName;
        }
        const idxtest::DocumentField *pUrl = idxtest::FindField(fields, "Url");
        ASSERT_NE(nullptr, pUrl);
        const std::string strType = idxtest::FindField(fields, "DocumentType")->strValue;
        if (pUrl->strValue == strFile) {
            ++nPlain;
            // Metadata mode: no collect position, even though the item was queued with one.
            EXPECT_EQ(vecPlainNames, idxtest::FieldNames(fields));
            EXPECT_EQ(Key(strFile), fields[0].strValue);
            EXPECT_EQ("1", strType);
            EXPECT_EQ("1", idxtest::FindField(fields, "cistate")->strValue);
            EXPECT_EQ("finance", idxtest::FindField(fields, "Dept")->strValue);
        } else if (pUrl->strValue == strChanged && strType == "16") {
            ++nChangeEvents;
            EXPECT_NE(Key(strChanged), fields[0].strValue);
            EXPECT_EQ("-rwxrwxrwx",
                      idxtest::FindField(fields, "PermissionsBeforeChange")->strValue);
            EXPECT_EQ("chmod 644",
                      idxtest::FindField(fields, "PermissionChangeRequested")->strValue);
            EXPECT_EQ(0u, idxtest::CountFields(fields, "Permissions"));
        } else {
            EXPECT_EQ(vecPlainNames, idxtest::FieldNames(fields)) << pUrl->strValue;
            vecFileNames.push_back(idxtest::FindField(fields, "FileName")->strValue);
        }
    }
    EXPECT_EQ(1u, nPlain);
    EXPECT_EQ(1u, nChangeEvents);
    Names vecExpectedNames;
    for (const std::string &strName : vecHostile) {
        vecExpectedNames.push_back(IdxDocuments::StripIllegalXmlCharacters(strName));
    }
    // Both lists are sorted because the threads may send documents in any order.
    std::sort(vecFileNames.begin(), vecFileNames.end());
    std::sort(vecExpectedNames.begin(), vecExpectedNames.end());
    EXPECT_EQ(vecExpectedNames, vecFileNames);
    EXPECT_EQ(0, transmitter.GetFailedItemCount());
}

TEST_F(MetadataSenderTest, PartialUpdatesThroughTheTransmitterCarryTheKeyAndTheNamedGroups) {
    const std::string strFile = m_dir.WriteFile("partial.txt", "x");
    const std::string strFolder = Folder("partial-folder");

    idxtest::VirtualClock clock;
    idxtest::EngineTransmitter transmitter;
    CTransmitterOptions &options = transmitter.Options();
    idxtest::PointOptionsAtStub(options, m_stub);
    options.SetSubClientDir(m_strSubClient);
    options.SetPushOnlyMetaData(true);
    options.SetCollectOwnerInfo(true);
    transmitter.State().SetUp().m_nDisableSolrPerfThread = 1;
    // Partial mode is given three groups. The stored documents end up with exactly the key,
    // DocumentType and the two owner fields from SecurityInfo; Size adds no field.
    transmitter.SendPartialData(true);
    transmitter.PopulateFieldsToPush({"DocumentType", "SecurityInfo", "Size"});
    ASSERT_FALSE(transmitter.SetNumberofTransmitterThreads(1).IsError());
    ASSERT_FALSE(transmitter.Start().IsError());
    ASSERT_FALSE(transmitter.BuildAndAddToQueue(strFile, 2, 0, false, false).IsError());
    ASSERT_FALSE(transmitter.BuildAndAddToQueue(strFolder, 2, 0, false, false).IsError());
    ASSERT_TRUE(idxtest::WaitUntil([&] { return m_stub.DocumentCount() == 2; }));
    EXPECT_FALSE(transmitter.Stop().IsError());

    // Documents are keyed by contentid, so a later request for the same key replaces an earlier
    // one.
    std::map<std::string, FieldList> mapByKey;
    for (const idxtest::EngineRequest &request : Updates()) {
        std::vector<FieldList> vecDocs;
        std::string strError;
        ASSERT_TRUE(idxtest::ParseUpdateBody(request.strBody, vecDocs, strError)) << strError;
        for (const FieldList &fields : vecDocs) {
            mapByKey[fields[0].strValue] = fields;
        }
    }
    ASSERT_EQ(2u, mapByKey.size());
    for (const std::string &strPath : {strFile, strFolder}) {
        SCOPED_TRACE(strPath);
        ASSERT_EQ(1u, mapByKey.count(Key(strPath)));
        const FieldList &fields = mapByKey[Key(strPath)];
        EXPECT_EQ((Names{"contentid", "DocumentType", "OwnerName", "OwnerSID"}),
                  idxtest::FieldNames(fields));
        EXPECT_EQ(strPath == strFolder ? "4" : "1", fields[1].strValue);
        // With owner collection on, OwnerSID holds the numeric uid of the process that wrote the
        // file, which is this test.
        EXPECT_EQ(std::to_string(getuid()), fields[3].strValue);
    }
}

TEST_F(MetadataSenderTest, AuditSenderSendsNothingAndFailsNothing) {
    CItemBatch batch(*m_set.ptrState);
    batch.Add(Item(m_dir.WriteFile("a1.txt", "x")));
    batch.Add(Item(m_dir.WriteFile("a2.txt", "x")));
    // The audit sender marks both items as sent, none as failed, and sends no request of any kind
    // to the stub.
    CAuditSender sender;
    EXPECT_FALSE(sender.Send(batch).IsError());
    EXPECT_EQ(2, batch.GetSentCount());
    EXPECT_EQ(0, batch.GetFailedCount());
    EXPECT_EQ(0u, m_stub.RequestCount());
}

} // namespace
