// The index-log writer of types 1 to 4 against the stand-in index server: the calls from start to
// the backup-done flag, the file header byte by byte, the metadata message and its identifiers,
// and what a refused call or an exception does to the item, the transmitter and the job.
#include "logwriter/IdxLogWriterThread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "logwriter/IdxLogWriterThreadBlkLvl.h"
#include "logwriter/IdxLogWriterThreadFSDirect.h"
#include "logwriter/IdxLogWriterThreadVSA.h"
#include "platform/FileNameHash.h"
#include "platform/JobClients.h"
#include "platform/testing/IndexServer.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/VirtualClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/logwriter/LogWriterTestSupport.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::FileItemSpec;
using idxtest::HeaderU32;
using idxtest::HeaderU64;
using idxtest::IndexServerCall;
using idxtest::LogWriterTransmitter;
using idxtest::WaitUntil;

namespace {

// Reference time put into the options by MakeTransmitter; the metadata cases expect it wherever an
// item has no time of its own to pass to the identifier generator.
const int64_t kRefTime = 1600000000;

// True when strText occurs anywhere in the error's string form, so a reason can be checked without
// matching the whole message.
bool HasText(const CKyError &error, const std::string &strText) {
    return error.AsString().find(strText) != std::string::npos;
}

// An item of the walk whose attributes cannot be read: the job's item object throws while the
// worker builds the item's header.
class ThrowingFileItem : public CItem {
public:
    explicit ThrowingFileItem(const std::string &strPath) { SetPath(strPath); }
    // Every call throws, so the item fails while its header is being built, before any header for
    // it can reach the index server.
    uint32_t GetAttributes() const override { throw std::runtime_error("item refused"); }
};

// Each test gets its own temporary directory, index server view, virtual clock and progress
// callback. Tests that read a failures file point the transmitter at a directory of their own.
class IdxLogWriterThreadTest : public ::testing::Test {
protected:
    // Every option set here shows up again in the recorded calls. For example, fleet 2,
    // application 7, app type 33, backup type 1 and ullFlags become initialize's numbers {2, 7,
    // 33, 1, flags}. The checks use EXPECT rather than ASSERT because the helper returns a value,
    // so a failed setter is recorded and the transmitter is still handed back.
    std::unique_ptr<LogWriterTransmitter>
    MakeTransmitter(eIDX_Transmitter_Type eType, int nWorkers = 1, uint64_t ullFlags = 0x80) {
        auto ptrTransmitter = std::make_unique<LogWriterTransmitter>(eType);
        CTransmitterOptions &options = ptrTransmitter->Options();
        // The failures file SolrScanFailures.tqf is written under this directory.
        options.SetSubClientDir(m_dir.Path());
        options.SetFleetId(2);
        options.SetApplicationNumber(7);
        options.SetAppType(33);
        options.SetBackupType(1);
        options.SetJobToken("job-token");
        options.SetIndexingServerMangledName("idx-mangled");
        options.SetIndexingServerClientName("idx-client");
        options.SetIndexingConnectionFlags(ullFlags);
        options.SetSnapJobId(12);
        options.SetSnapArchiveFileID(40);
        options.SetArchiveFileFlags(0x214);
        options.SetClientOSId(210);
        options.SetRefTime(kRefTime);
        options.SetAppGUID("app-guid");
        options.SetVSACatalogBackupSetGUID("backup-set-guid");
        EXPECT_FALSE(ptrTransmitter->SetNumberofTransmitterThreads(nWorkers).IsError());
        EXPECT_FALSE(ptrTransmitter->SetCallback(m_ptrCallback).IsError());
        return ptrTransmitter;
    }

    // Queues the items and waits until the index server has taken nHeaders headers.
    void QueueAndWait(LogWriterTransmitter &transmitter, const std::vector<CItemPtr> &vecItems,
                      size_t nHeaders) {
        // An ASSERT inside this void helper only leaves the helper, so the calling test goes on
        // after a failed queue or wait.
        for (const CItemPtr &ptrItem : vecItems) {
            ASSERT_FALSE(transmitter.AddToQueue(ptrItem).IsError());
        }
        // Counts accepted headers over every connection and all earlier items. Callers that queue
        // in steps therefore pass the running total, for example 1 and then 2.
        ASSERT_TRUE(WaitUntil([&] { return AcceptedHeaders().size() >= nHeaders; }));
    }

    // Keeps only sendFileInfo calls the server answered with 0, from all connections, in the order
    // the server returns them. Refused headers are left out.
    std::vector<IndexServerCall> AcceptedHeaders() {
        std::vector<IndexServerCall> vecHeaders;
        for (const IndexServerCall &call : m_server.CallsNamed("sendFileInfo")) {
            if (call.nResult == 0) {
                vecHeaders.push_back(call);
            }
        }
        return vecHeaders;
    }

    // The accepted header of the item whose stored name is strName.
    CXFileHeader HeaderNamed(const std::string &strName) {
        for (const IndexServerCall &call : AcceptedHeaders()) {
            if (strName == call.header.szName) {
                return call.header;
            }
        }
        ADD_FAILURE() << "no header named " << strName;
        return CXFileHeader();
    }

    idxtest::TempDir m_dir;
    idxtest::IndexServer m_server;
    idxtest::VirtualClock m_clock;
    // Handed to each transmitter through SetCallback; a test that builds several transmitters
    // replaces it first, so the totals of one case start from zero.
    boost::shared_ptr<idxtest::JobProgressCallback> m_ptrCallback =
        boost::make_shared<idxtest::JobProgressCallback>();
};

// The identifiers the generator gives for what the writer should have handed it.
std::vector<std::string> ExpectedIds(const std::string &strPath, const std::string &strParent,
                                     int64_t llFirst, int64_t llSecond, uint64_t ullSize,
                                     uint32_t nAttributes) {
    // Sized to four before the addresses of its elements are taken below. Growing it afterwards
    // could move the strings and leave the pointers dangling.
    std::vector<std::string> vecIds(4);
    CFileNameHash::GetValuesArgs args;
    args.strPath = strPath;
    args.strParentPath = strParent;
    args.llFirstTime = llFirst;
    args.llSecondTime = llSecond;
    args.ullSize = ullSize;
    args.nAttributes = nAttributes;
    args.pFileId1 = &vecIds[0];
    args.pFileId2 = &vecIds[1];
    args.pFileId3 = &vecIds[2];
    args.pFileId4 = &vecIds[3];
    // Seeded with the same GUID as SetAppGUID, so the identifiers match only if the writer seeds
    // its generator with the application GUID from the options.
    CFileNameHash hash("app-guid");
    EXPECT_FALSE(hash.GetValues(args).IsError());
    return vecIds;
}

// The four identifiers and the time that a metadata message carries, in the order 1 to 4.
struct MessageIds {
    std::vector<std::string> vecIds;
    int64_t llTime = 0;
    std::string strViewId;
    std::string strBackupSet;
};

// Reads identifier 1 and 2 from the record at (1, 1), identifier 3 from the record at (11, 11),
// and identifier 4 from the record nested in the first at (12, 15). The view id and backup set
// also come from that nested record.
MessageIds IdsOf(const CNMessageBase &message) {
    MessageIds ids;
    const CNMessageBase *pIndexing = message.getObject(1, 1);
    const CNMessageBase *pAging = message.getObject(11, 11);
    const CNMessageBase *pDbInfo = pIndexing ? pIndexing->getObject(12, 15) : nullptr;
    // If any nested record is missing, the result has no identifiers, so a comparison with
    // ExpectedIds' four strings fails instead of dereferencing null.
    if (!pIndexing || !pAging || !pDbInfo) {
        ADD_FAILURE() << "nested record missing";
        return ids;
    }
    ids.vecIds = {pIndexing->getstring(13, 16), pIndexing->getstring(14, 20),
                  pAging->getstring(1, 1), pDbInfo->getstring(3, 9)};
    ids.llTime = pIndexing->getint64(32);
    ids.strViewId = pDbInfo->getstring(2, 5);
    ids.strBackupSet = pDbInfo->getstring(1, 1);
    return ids;
}

} // namespace

// The same two items go through each of the four writer types. The sequence of calls on connection
// 1 and their arguments must match for all of them; only the view id and the connection flags
// differ per type.
TEST_F(IdxLogWriterThreadTest, EachTypeCallsTheIndexServerInOrderFromStartToBackupDone) {
    struct Case {
        eIDX_Transmitter_Type eType;
        uint64_t ullFlags;
        const char *szViewId;
    };
    const Case cases[] = {
        {eIDX_Transmitter_LogWriter, 0x80, "default"},
        {eIDX_Transmitter_VSA, 0x80, "VSAFILEVIEW"},
        {eIDX_Transmitter_BlkLvl, 0x90, "default"},
        {eIDX_Transmitter_FSDirect, 1, "default"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.eType);
        // Clears the server's recorded calls and scripts, so Calls(1) and ConnectionsMade count
        // only this case.
        idxtest::IndexServer::Reset();
        // A fresh callback keeps Totals at this case's two items rather than adding up across
        // cases.
        m_ptrCallback = boost::make_shared<idxtest::JobProgressCallback>();
        auto ptrTransmitter = MakeTransmitter(c.eType, 1, c.ullFlags);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        // These writers take one item at a time, so one item is a full batch to the queue, which
        // wakes a worker for each (the job's MaxItemsPerTransaction is not theirs).
        EXPECT_EQ(1u, ptrTransmitter->State().Queue().GetBatchSizeForTest());
        QueueAndWait(*ptrTransmitter,
                     {idxtest::MakeFileItem({"/d/a.txt", "", false, 3}),
                      idxtest::MakeFileItem({"/d/sub", "", true})},
                     2);
        ASSERT_FALSE(ptrTransmitter->Stop().IsError());

        EXPECT_EQ(1, m_server.ConnectionsMade());
        // Start opens the job (initialize, setStreamJobId, first sendAfileInfo). Each item then
        // sends its metadata before its header. Stop ends the job with a second sendAfileInfo and
        // backupDone.
        EXPECT_EQ((std::vector<std::string>{"initialize", "setStreamJobId", "sendAfileInfo",
                                            "sendMetaDataInfo", "sendFileInfo", "sendMetaDataInfo",
                                            "sendFileInfo", "sendAfileInfo", "backupDone"}),
                  m_server.CallNames(1));
        const std::vector<IndexServerCall> vecCalls = m_server.Calls(1);
        for (const IndexServerCall &call : vecCalls) {
            EXPECT_EQ(0, call.nResult) << call.strCall;
        }
        // The numbers follow the options from MakeTransmitter: fleet 2, application 7, app type
        // 33, backup type 1, then this case's connection flags.
        EXPECT_EQ((std::vector<uint64_t>{2, 7, 33, 1, c.ullFlags}), vecCalls[0].vecNumbers);
        EXPECT_EQ((std::vector<std::string>{"job-token", "idx-mangled", "idx-client"}),
                  vecCalls[0].vecTexts);
        // setStreamJobId carries the snapshot job id 12 from the options.
        EXPECT_EQ(12u, vecCalls[1].vecNumbers[0]);
        // Fleet, the archive manager's identifier (its default: the id itself), the archive
        // file, final flag, reply value, flags, application number, snapshot job, 0.
        EXPECT_EQ((std::vector<uint64_t>{2, 40, 40, 0, 0, 0x214, 7, 12, 0}),
                  vecCalls[2].vecNumbers);
        // The closing sendAfileInfo differs from the opening one only in its fourth number, 1
        // instead of 0.
        EXPECT_EQ((std::vector<uint64_t>{2, 40, 40, 1, 0, 0x214, 7, 12, 0}),
                  vecCalls[7].vecNumbers);
        // Each header carries a running number on its connection: 0 for a.txt, 1 for sub.
        EXPECT_EQ(0u, vecCalls[4].vecNumbers[0]);
        EXPECT_EQ(1u, vecCalls[6].vecNumbers[0]);
        EXPECT_EQ(1u, vecCalls[8].vecNumbers[0]);
        ASSERT_TRUE(vecCalls[3].ptrRecord);
        // The first metadata message carries the view id of the writer type; only the VSA type
        // uses VSAFILEVIEW.
        EXPECT_EQ(c.szViewId, IdsOf(*vecCalls[3].ptrRecord).strViewId);
        // The archive manager was asked at the start and at the end.
        const std::vector<IndexServerCall> vecAsked = m_server.Calls(0);
        ASSERT_EQ(2u, vecAsked.size());
        // The last query's numbers are 40, 0 and 2; 40 and 2 equal the archive file and fleet set
        // in MakeTransmitter.
        EXPECT_EQ((std::vector<uint64_t>{40, 0, 2}), vecAsked[1].vecNumbers);
        EXPECT_EQ(2, m_ptrCallback->Totals().llItems);
        EXPECT_EQ(0, ptrTransmitter->GetFailedItemCount());
    }
}

// Seven items of different kinds go through one worker. Each header is then read field by field,
// with the name starting at byte 132. Running them all through the same header buffer is what lets
// the tail check below catch bytes left over from an earlier item.
TEST_F(IdxLogWriterThreadTest, TheHeaderHoldsEachFieldAtItsOffset) {
    struct Case {
        const char *szName;
        CItemPtr ptrItem;
        const char *szStoredName;
        // Offsets 8, 16, 44, 48, 56, 64, 72, 104, 108, 112, 124.
        uint32_t nDeleted;
        uint64_t ullMode;
        uint32_t nAttributes;
        uint64_t ullFlags;
        uint64_t ullSize;
        int64_t llModified;
        int64_t llChanged;
        uint32_t nChangedRest;
        uint32_t nFlags2;
        uint32_t nModifiedRest;
        uint32_t nAccessed;
    };
    // Offsets 104 and 112 hold the change and modification times modulo 1000: 1700000456 gives 456
    // and 1700000123 gives 123. Forward slashes become backslashes, except for the deleted item,
    // which keeps its path as given. The deleted item also drops its size, attributes and times.
    // The network path loses its two leading backslashes.
    const Case cases[] = {
        {"live file",
         idxtest::MakeFileItem(
             {"/home/a/f.txt", "", false, 5, 0x20, 1700000123, 1700000456, 1700000789}),
         "\\home\\a\\f.txt", 0, 0x8000, 0x20, 0, 5, 1700000123, 1700000456, 456, 0x10, 123,
         1700000789},
        {"folder", idxtest::MakeFileItem({"/home/a", "", true, 0, 0x10, 1700000000}), "\\home\\a",
         0, 0x4000, 0x10, 0, 0, 1700000000, 0, 0, 0x10, 0, 0},
        {"hidden file", idxtest::MakeFileItem({"/home/.h", "", false, 1, 0x2, 99}), "\\home\\.h", 0,
         0x8000, 0x2, 0x8000000000ull, 1, 99, 0, 0, 0x10010, 99, 0},
        {"deleted item",
         idxtest::MakeDeletedItem({"/home/a/g.txt", "", false, 8, 0x2, 1700000123, 1700000456}),
         "/home/a/g.txt", 1, 0x4000, 0, 0x20000000000ull, 0, 0, 0, 0, 0x200, 0, 0},
        {"hidden drive root", idxtest::MakeFileItem({"C:", "", true, 0, 0x12, 5}), "C:", 0, 0x4000,
         0x12, 0x100000000000ull, 0, 5, 0, 0, 0x10, 5, 0},
        {"hidden share root in stand-in form",
         idxtest::MakeFileItem({"UNC-NT_srv\\share", "", true, 0, 0x12}), "UNC-NT_srv\\share", 0,
         0x4000, 0x12, 0, 0, 0, 0, 0, 0x10, 0, 0},
        {"network path", idxtest::MakeFileItem({"\\\\srv\\share\\f", "\\\\srv\\share"}),
         "srv\\share\\f", 0, 0x8000, 0, 0, 0, 0, 0, 0, 0x10, 0, 0},
    };
    auto ptrTransmitter = MakeTransmitter(eIDX_Transmitter_LogWriter);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    std::vector<CItemPtr> vecItems;
    for (const Case &c : cases) {
        vecItems.push_back(c.ptrItem);
    }
    // All seven headers must be accepted before Stop, so every field is read from calls the server
    // actually took.
    QueueAndWait(*ptrTransmitter, vecItems, vecItems.size());
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());

    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        const CXFileHeader header = HeaderNamed(c.szStoredName);
        EXPECT_EQ(3u, HeaderU32(header, 0));
        EXPECT_EQ(0x50C0u, HeaderU32(header, 4));
        EXPECT_EQ(c.nDeleted, HeaderU32(header, 8));
        // Name length plus its terminator. For example, "\\home\\a" is 8 characters, so the field
        // holds 9.
        EXPECT_EQ(strlen(c.szStoredName) + 1, HeaderU32(header, 12));
        EXPECT_EQ(c.ullMode, HeaderU64(header, 16));
        EXPECT_EQ(0u, HeaderU64(header, 24));
        EXPECT_EQ(1u, HeaderU64(header, 32));
        EXPECT_EQ(0u, HeaderU32(header, 40));
        EXPECT_EQ(c.nAttributes, HeaderU32(header, 44));
        EXPECT_EQ(c.ullFlags, HeaderU64(header, 48));
        EXPECT_EQ(c.ullSize, HeaderU64(header, 56));
        EXPECT_EQ(static_cast<uint64_t>(c.llModified), HeaderU64(header, 64));
        EXPECT_EQ(static_cast<uint64_t>(c.llChanged), HeaderU64(header, 72));
        EXPECT_EQ(0u, HeaderU64(header, 80));
        EXPECT_EQ(0u, HeaderU64(header, 88));
        EXPECT_EQ(47u, HeaderU32(header, 96));
        EXPECT_EQ(0xC0000000u, HeaderU32(header, 100));
        EXPECT_EQ(c.nChangedRest, HeaderU32(header, 104));
        EXPECT_EQ(c.nFlags2, HeaderU32(header, 108));
        EXPECT_EQ(c.nModifiedRest, HeaderU32(header, 112));
        EXPECT_EQ(0u, HeaderU32(header, 116));
        EXPECT_EQ(0u, HeaderU32(header, 120));
        EXPECT_EQ(c.nAccessed, HeaderU32(header, 124));
        EXPECT_EQ(210u, HeaderU32(header, 128));
        EXPECT_STREQ(c.szStoredName, reinterpret_cast<const char *>(&header) + 132);
        // Nothing of an earlier item is left behind the name.
        const char *pAfter = reinterpret_cast<const char *>(&header) + 132 + strlen(c.szStoredName);
        // From the end of the name up to byte 132 + 1028, everything must be zero, terminator
        // included. This fails if the buffer kept bytes from a longer name sent earlier.
        EXPECT_EQ(std::string(1028 - strlen(c.szStoredName), '\0'),
                  std::string(pAfter, 1028 - strlen(c.szStoredName)));
    }
}

TEST_F(IdxLogWriterThreadTest, ALongPathIsCutToFitTheName) {
    auto ptrTransmitter = MakeTransmitter(eIDX_Transmitter_LogWriter);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // A path of 1501 characters, longer than the name field can hold.
    const std::string strPath = "/" + std::string(1500, 'x');
    QueueAndWait(*ptrTransmitter, {idxtest::MakeFileItem({strPath})}, 1);
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());

    const CXFileHeader header = AcceptedHeaders().at(0).header;
    // The name keeps its first 1027 characters (the backslash and 1026 x's) plus a terminator.
    // That is 1028 bytes, which offset 12 reports below.
    EXPECT_EQ("\\" + std::string(1026, 'x'), std::string(header.szName));
    EXPECT_EQ(1028u, HeaderU32(header, 12));
}

// Each case sends one item and recomputes the four identifiers from what the writer should have
// given the generator. It then compares them with the ones in the metadata message, together with
// its time, view id, backup set and record family and type.
TEST_F(IdxLogWriterThreadTest, TheMetadataCarriesTheIdentifiersOfWhatTheGeneratorWasGiven) {
    struct Case {
        const char *szName;
        CItemPtr ptrItem;
        int nBackupType;
        // What the generator should have been given.
        const char *szHashedPath;
        const char *szHashedParent;
        int64_t llFirst;
        int64_t llSecond;
        uint64_t ullSize;
        uint32_t nAttributes;
    };
    // Traced from the cases. The item's second time goes first and its first time second: 300, 400
    // becomes 400, 300. A missing time becomes kRefTime. Folders, deleted items and drive roots
    // get a trailing backslash. Drive roots are passed with size 0 and attributes 0x10 whatever
    // the item holds. Their first time is 0 under backup type 1 and kRefTime under type 2.
    const Case cases[] = {
        {"file", idxtest::MakeFileItem({"/home/a/f.txt", "", false, 5, 0x20, 300, 400}), 1,
         "\\home\\a\\f.txt", "\\home\\a", 400, 300, 5, 0x20},
        {"folder gets a trailing delimiter",
         idxtest::MakeFileItem({"/home/a", "", true, 0, 0x10, 7, 8}), 1, "\\home\\a\\", "\\home", 8,
         7, 0, 0x10},
        {"no change time: the reference time",
         idxtest::MakeFileItem({"/home/b", "", false, 1, 0, 9}), 1, "\\home\\b", "\\home", kRefTime,
         9, 1, 0},
        {"deleted", idxtest::MakeDeletedItem({"/home/a/g.txt", "", false, 8, 0x20, 10, 11}), 1,
         "\\home\\a\\g.txt\\", "\\home\\a", kRefTime, 0, 0, 0},
        {"drive root, backup type 1", idxtest::MakeFileItem({"C:", "/mnt", true, 9, 0x2, 5, 6}), 1,
         "C:\\", "\\mnt", 0, kRefTime, 0, 0x10},
        {"drive root, backup type 2", idxtest::MakeFileItem({"D:/", "/mnt", true, 9, 0x2, 5, 6}), 2,
         "D:\\", "\\mnt", kRefTime, kRefTime, 0, 0x10},
        {"network path loses its first two characters",
         idxtest::MakeFileItem({"\\\\srv\\share\\f", "\\\\srv\\share", false, 1, 0, 2, 3}), 1,
         "srv\\share\\f", "srv\\share", 3, 2, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        idxtest::IndexServer::Reset();
        auto ptrTransmitter = MakeTransmitter(eIDX_Transmitter_LogWriter);
        // Set after MakeTransmitter and before Start, so it replaces the backup type 1 set by the
        // helper.
        ptrTransmitter->Options().SetBackupType(c.nBackupType);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        QueueAndWait(*ptrTransmitter, {c.ptrItem}, 1);
        ASSERT_FALSE(ptrTransmitter->Stop().IsError());

        const std::vector<IndexServerCall> vecMessages = m_server.CallsNamed("sendMetaDataInfo");
        ASSERT_EQ(1u, vecMessages.size());
        const MessageIds ids = IdsOf(*vecMessages[0].ptrRecord);
        EXPECT_EQ(ExpectedIds(c.szHashedPath, c.szHashedParent, c.llFirst, c.llSecond, c.ullSize,
                              c.nAttributes),
                  ids.vecIds);
        // The message's time is the first time handed to the generator, for example 400 in the
        // file case.
        EXPECT_EQ(c.llFirst, ids.llTime);
        EXPECT_EQ("default", ids.strViewId);
        EXPECT_EQ("backup-set-guid", ids.strBackupSet);
        EXPECT_EQ(101, vecMessages[0].ptrRecord->GetFamily());
        EXPECT_EQ(93, vecMessages[0].ptrRecord->GetType());
    }
}

// The second call of the named kind is refused. That is /d/1's, because /d/0's goes first on the
// single worker. The item fails, the transmitter aborts, later queueing is refused, and Stop still
// closes the job.
TEST_F(IdxLogWriterThreadTest, ARefusedCallFailsTheItemAndStopsTheJob) {
    struct Case {
        const char *szCall;
        const char *szText;
        size_t nHeadersSent;
    };
    const Case cases[] = {
        {"sendMetaDataInfo", "Failed to add metadata for a path [/d/1].", 1},
        {"sendFileInfo", "Failed to send indexing file info for [/d/1].", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szCall);
        idxtest::IndexServer::Reset();
        // A directory per case, so each case reads a failures file of its own.
        idxtest::TempDir dir;
        auto ptrTransmitter = MakeTransmitter(eIDX_Transmitter_LogWriter);
        ptrTransmitter->Options().SetSubClientDir(dir.Path());
        // The second item's call is refused.
        m_server.FailCall(c.szCall, 2);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        // Created after Start, so only lines logged while the items are handled are counted.
        idxtest::LogCapture capture(0);
        ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeFileItem({"/d/0"})).IsError());
        ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeFileItem({"/d/1"})).IsError());
        ASSERT_TRUE(WaitUntil([&] { return ptrTransmitter->IsAborted(); }));

        // Later items are refused; what was taken is in the failures file with its reason.
        CKyError refused = ptrTransmitter->AddToQueue(idxtest::MakeFileItem({"/d/2"}));
        EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995));
        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        EXPECT_NE(std::string::npos, ptrTransmitter->GetSolrFailureReason().find(c.szText))
            << ptrTransmitter->GetSolrFailureReason();
        EXPECT_EQ(1u, capture.Count("ProcessItems failed, error="));
        ptrTransmitter->Stop();
        // Only /d/1 is listed; /d/0 had been delivered before the refusal.
        EXPECT_EQ((std::vector<std::string>{"/d/1"}),
                  idxtest::FileLines(dir / "SolrScanFailures.tqf"));
        EXPECT_EQ(1, ptrTransmitter->GetFailedItemCount());
        EXPECT_EQ(c.nHeadersSent, AcceptedHeaders().size());
        // A refused message sends no header for its item.
        if (std::string(c.szCall) == "sendMetaDataInfo") {
            // Counts every sendFileInfo, refused or not: only /d/0's is there.
            EXPECT_EQ(1u, m_server.CallsNamed("sendFileInfo").size());
        }
        // The stop hook still closes the job on the index server.
        const std::vector<std::string> vecNames = m_server.CallNames(1);
        ASSERT_GE(vecNames.size(), 2u);
        EXPECT_EQ("sendAfileInfo", vecNames[vecNames.size() - 2]);
        EXPECT_EQ("backupDone", vecNames.back());
    }
}

// The failure hits the third item, /d/2, either from the item itself or from the connection. Items
// 0 and 1 must be delivered, /d/2 must head the failures file, and every accepted item must end up
// in exactly one of the two places.
TEST_F(IdxLogWriterThreadTest, AThrowWhileAnItemIsHeldFailsItAndStopsTheJobWithNothingLost) {
    struct Case {
        const char *szName;
        // Otherwise the connection throws from the third item's metadata message, after the
        // index server recorded it and before the item's header is sent.
        bool bItemThrows;
        const char *szText;
    };
    const Case cases[] = {
        {"the item throws while its header is built", true, "Unexpected exception: item refused"},
        {"the connection throws while the item's metadata is sent", false,
         "Unexpected exception: connection broke"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        idxtest::IndexServer::Reset();
        idxtest::TempDir dir;
        // Atomic because the observer runs on the worker thread.
        std::atomic<int> nMessages{0};
        auto ptrTransmitter = MakeTransmitter(eIDX_Transmitter_LogWriter);
        ptrTransmitter->Options().SetSubClientDir(dir.Path());
        if (!c.bItemThrows) {
            // Captures a local by reference; the observer is cleared before the case ends so no
            // later call reaches a counter that is gone.
            m_server.SetObserver([&nMessages](const IndexServerCall &call) {
                // The third metadata message is /d/2's, since the single worker sends the items in
                // order.
                if (call.strCall == "sendMetaDataInfo" && ++nMessages == 3) {
                    throw std::runtime_error("connection broke");
                }
            });
        }
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        idxtest::LogCapture capture(0);
        // Queued as fast as the job can: the worker takes them one at a time, in order, and
        // those still queued when it aborts are failed with the rest; later ones are refused.
        std::multiset<std::string> setQueued;
        for (int i = 0; i < 8; ++i) {
            const std::string strPath = "/d/" + std::to_string(i);
            const CItemPtr ptrItem = i == 2 && c.bItemThrows
                                         ? boost::make_shared<ThrowingFileItem>(strPath)
                                         : idxtest::MakeFileItem({strPath});
            // Only items the transmitter accepted are expected to end up somewhere. Those refused
            // after the abort are not recorded.
            if (!ptrTransmitter->AddToQueue(ptrItem).IsError()) {
                setQueued.insert(strPath);
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return ptrTransmitter->IsAborted(); }));
        ptrTransmitter->Stop();
        m_server.SetObserver(nullptr);

        EXPECT_EQ(1u, capture.Count("ProcessItems failed, error="));
        EXPECT_NE(std::string::npos, ptrTransmitter->GetSolrFailureReason().find(c.szText))
            << ptrTransmitter->GetSolrFailureReason();
        // The two items before the throw reached the index server; the one held when it came is
        // the first in the failures file.
        std::vector<std::string> vecDelivered;
        for (const IndexServerCall &call : AcceptedHeaders()) {
            vecDelivered.push_back(call.header.szName);
        }
        // Exactly the two items before the throw were delivered, in queue order.
        EXPECT_EQ((std::vector<std::string>{"\\d\\0", "\\d\\1"}), vecDelivered);
        const std::vector<std::string> vecFailed = idxtest::FileLines(dir / "SolrScanFailures.tqf");
        ASSERT_FALSE(vecFailed.empty());
        EXPECT_EQ("/d/2", vecFailed.front());
        // The failure count and the lines of the file agree, so no failure is counted without
        // being written.
        EXPECT_EQ(static_cast<int64_t>(vecFailed.size()), ptrTransmitter->GetFailedItemCount());
        // Every queued item is in one of the two places, once.
        std::multiset<std::string> setEnded(vecFailed.begin(), vecFailed.end());
        setEnded.insert({"/d/0", "/d/1"});
        EXPECT_EQ(setQueued, setEnded);
    }
}

// Three ways the connection can fail to come up. Start must report the reason with error 995 and
// leave the transmitter as if never started. A later Start, once the server allows it, must work.
TEST_F(IdxLogWriterThreadTest, AConnectionThatCannotStartFailsStartWithTheReason) {
    struct Case {
        const char *szName;
        std::function<void(idxtest::IndexServer &)> fnScript;
        const char *szReason;
        std::vector<std::string> vecCalls;
    };
    // Only in the archive-manager case was initialize accepted, so only there do the recorded
    // calls include the closing sendAfileInfo and backupDone.
    const Case cases[] = {
        {"no connection object",
         [](idxtest::IndexServer &s) { s.FailConnection(); },
         "Index connection object instantiation failed",
         {}},
        {"initialize refused",
         [](idxtest::IndexServer &s) { s.FailCall("initialize"); },
         "Index connection instantiation failed",
         {"initialize"}},
        {"archive manager refuses",
         [](idxtest::IndexServer &s) { s.FailCall("getAfileInfo"); },
         "Index connection instantiation failed",
         // The connection did initialise: the stop hook closes it.
         {"initialize", "setStreamJobId", "sendAfileInfo", "backupDone"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        idxtest::IndexServer::Reset();
        c.fnScript(m_server);
        // The block-level type, so startup with a type other than the plain writer is covered.
        auto ptrTransmitter = MakeTransmitter(eIDX_Transmitter_BlkLvl);

        // Whatever the job's thread last saw in errno is no part of the worker's failure.
        errno = EEXIST;
        CKyError error = ptrTransmitter->Start();
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 995)) << error.AsString();
        EXPECT_TRUE(HasText(error, c.szReason)) << error.AsString();
        EXPECT_FALSE(HasText(error, "errno")) << error.AsString();
        // The reason is stored as given, with nothing added.
        EXPECT_EQ(c.szReason, ptrTransmitter->GetSolrFailureReason());
        // Left as before the start, the abort its worker made included: an item is refused as
        // before any start, and the worker has closed what it opened.
        EXPECT_TRUE(
            FXErrorUtil::IsWin32(ptrTransmitter->AddToQueue(idxtest::MakeFileItem({"/x"})), 774));
        // The abort the worker raised while failing is cleared along with the rest.
        EXPECT_FALSE(ptrTransmitter->IsAborted());
        EXPECT_EQ(c.vecCalls, m_server.CallNames(1));

        // Once the index server lets it, the next Start sets the connection up again.
        idxtest::IndexServer::Reset();
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeFileItem({"/y"})).IsError());
        ASSERT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
        EXPECT_FALSE(ptrTransmitter->IfPushDataToSolrFailed());
    }
}

// The callback refuses InitializeThread. Start still succeeds, but the worker opens no connection,
// so the first item fails with that reason and the transmitter aborts.
TEST_F(IdxLogWriterThreadTest, AWorkerTheJobRefusedSendsNothingAndFailsItsFirstItem) {
    m_ptrCallback->FailInitializeThread(true);
    auto ptrTransmitter = MakeTransmitter(eIDX_Transmitter_LogWriter);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // Called once, for the single worker.
    EXPECT_EQ(1, m_ptrCallback->InitializeThreadCalls());
    EXPECT_EQ(0, m_server.ConnectionsMade());

    ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeFileItem({"/a"})).IsError());
    ASSERT_TRUE(WaitUntil([&] { return ptrTransmitter->IsAborted(); }));
    EXPECT_NE(std::string::npos,
              ptrTransmitter->GetSolrFailureReason().find("InitializeThread failed"));
    ptrTransmitter->Stop();
    EXPECT_EQ((std::vector<std::string>{"/a"}), idxtest::FileLines(m_dir / "SolrScanFailures.tqf"));
    // Calls() lists calls on every connection; none were made.
    EXPECT_TRUE(m_server.Calls().empty());
}

// The root item sends no header but still yields a report of 0 items and 0 bytes. Each later item
// then reports 1 item and 1 byte, the increment since the last report rather than a running total
// (which would have shown 2 for /b).
TEST_F(IdxLogWriterThreadTest, TheRootIsPassedOverAndProgressIsTheIncrementSinceTheLastReport) {
    auto ptrTransmitter = MakeTransmitter(eIDX_Transmitter_LogWriter);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeFileItem({"/", "", true})).IsError());
    // Waits for the root's report before queueing /a, so the first report belongs to the root
    // alone.
    ASSERT_TRUE(WaitUntil([&] { return m_ptrCallback->ProgressReports().size() == 1; }));
    QueueAndWait(*ptrTransmitter, {idxtest::MakeFileItem({"/a"})}, 1);
    // The target is 2 because AcceptedHeaders counts /a's header too.
    QueueAndWait(*ptrTransmitter, {idxtest::MakeFileItem({"/b"})}, 2);
    ASSERT_TRUE(WaitUntil([&] { return m_ptrCallback->ProgressReports().size() == 3; }));
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());

    const auto vecReports = m_ptrCallback->ProgressReports();
    ASSERT_EQ(3u, vecReports.size());
    EXPECT_EQ(0, vecReports[0].llItems);
    EXPECT_EQ(0, vecReports[0].llBytes);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(1, vecReports[i].llItems);
        EXPECT_EQ(1, vecReports[i].llBytes);
        EXPECT_EQ(0, vecReports[i].llFailed);
    }
    EXPECT_EQ(2u, AcceptedHeaders().size());
    EXPECT_EQ(0, ptrTransmitter->GetFailedItemCount());
}

// Thirty items spread over three workers, one connection each. Every connection numbers its own
// headers from 0 and ends with backupDone, and all thirty headers are accounted for.
TEST_F(IdxLogWriterThreadTest, ItemsSpreadOverWorkersEachConnectionCountingItsOwnHeaders) {
    auto ptrTransmitter = MakeTransmitter(eIDX_Transmitter_LogWriter, 3);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    std::vector<CItemPtr> vecItems;
    for (int i = 0; i < 30; ++i) {
        vecItems.push_back(idxtest::MakeFileItem({"/m/" + std::to_string(i)}));
    }
    QueueAndWait(*ptrTransmitter, vecItems, 30);
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());

    EXPECT_EQ(3, m_server.ConnectionsMade());
    size_t nHeaders = 0;
    for (int nConnection = 1; nConnection <= 3; ++nConnection) {
        // Restarted for each connection: the header numbers are per connection, not shared across
        // workers.
        uint64_t ullExpected = 0;
        for (const IndexServerCall &call : m_server.Calls(nConnection)) {
            if (call.strCall == "sendFileInfo") {
                EXPECT_EQ(ullExpected++, call.vecNumbers[0]);
                ++nHeaders;
            }
        }
        EXPECT_EQ("backupDone", m_server.CallNames(nConnection).back());
    }
    EXPECT_EQ(30u, nHeaders);
    EXPECT_EQ(30, m_ptrCallback->Totals().llItems);
}

TEST_F(IdxLogWriterThreadTest, EngineRequestsAreNotSupported) {
    // A worker built straight from shared state and never started, so these requests are answered
    // without any connection.
    auto ptrState =
        boost::make_shared<CSolrTransmitterPrivate>(nullptr, eIDX_Transmitter_LogWriter);
    CIdxLogWriterThread worker(ptrState, ptrState->m_ptrOptions);
    idxtest::LogCapture capture(0);

    EXPECT_FALSE(worker.SendCommit().IsError());
    EXPECT_FALSE(worker.IsIdxEngineRunning());
    // Each of these four requests answers error 50 with "Not supported".
    for (const CKyError &error :
         {worker.LogPerformanceCounters(), worker.SendDeleteDataSourceContent("ds"),
          worker.PruneAuditCore("t", "1"), worker.SyncAuditAndMainCore(1, "1")}) {
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 50));
        EXPECT_TRUE(HasText(error, "Not supported"));
    }
    // Counted at level -1 over everything logged since the capture began, SendCommit and
    // IsIdxEngineRunning included.
    EXPECT_EQ(6u, capture.CountAtLevel("Not supported", -1));
    // Without a request and without a word.
    EXPECT_FALSE(worker.SendComputeFolderStats().IsError());
    EXPECT_EQ(6u, capture.Lines().size());
    // Refused with 87 for an empty path or a zero second argument; "/a" with 4 is accepted.
    EXPECT_TRUE(FXErrorUtil::IsWin32(worker.AddArchiveFilePathMapEntry("", 4), 87));
    EXPECT_TRUE(FXErrorUtil::IsWin32(worker.AddArchiveFilePathMapEntry("/a", 0), 87));
    EXPECT_FALSE(worker.AddArchiveFilePathMapEntry("/a", 4).IsError());
    // The ping asked for its error answers 1168 and logs as the plain ping does.
    capture.Clear();
    const CKyError pingError = worker.PingIdxEngine();
    EXPECT_TRUE(FXErrorUtil::IsWin32(pingError, 1168));
    EXPECT_TRUE(HasText(pingError, "Solr ping request to server failed"));
    EXPECT_EQ(1u, capture.CountAtLevel("Not supported", -1));
    // A worker that never started made no connection.
    EXPECT_EQ(0, m_server.ConnectionsMade());
}

TEST_F(IdxLogWriterThreadTest, EachVariantNamesItsView) {
    // One state of VSA type for all four workers, so the view id depends on the worker class and
    // not on the transmitter type.
    auto ptrState = boost::make_shared<CSolrTransmitterPrivate>(nullptr, eIDX_Transmitter_VSA);
    const CTransmitterOptionsPtr &ptrOptions = ptrState->m_ptrOptions;
    EXPECT_EQ("default", CIdxLogWriterThread(ptrState, ptrOptions).GetViewId());
    EXPECT_EQ("VSAFILEVIEW", CIdxLogWriterThreadVSA(ptrState, ptrOptions).GetViewId());
    EXPECT_EQ("default", CIdxLogWriterThreadBlkLvl(ptrState, ptrOptions).GetViewId());
    EXPECT_EQ("default", CIdxLogWriterThreadFSDirect(ptrState, ptrOptions).GetViewId());
}

// The VSA worker picks the deepest mount path containing a path. If the mount path it picked last
// already contains the next path, it reuses it without a new search, even when a deeper one
// exists. Without a match it answers "\\".
TEST_F(IdxLogWriterThreadTest, TheVirtualMachineVariantFindsTheDeepestMountPathOrTheLastOne) {
    auto ptrState = boost::make_shared<CSolrTransmitterPrivate>(nullptr, eIDX_Transmitter_VSA);
    ptrState->m_ptrOptions->SetVmMountPathVol({{"/vm", "vol-vm"}, {"/vm/disk1", "vol-disk1"}});
    // Takes the mount list at construction; clearing the options afterwards does not change its
    // answers.
    CIdxLogWriterThreadVSA worker(ptrState, ptrState->m_ptrOptions);
    // Later changes to the options are not seen.
    ptrState->m_ptrOptions->SetVmMountPathVol({});
    // Captured at level 6 so the level-6 line of the first search can be counted.
    idxtest::LogCapture capture(6);

    struct Step {
        const char *szPath;
        const char *szVolume;
    };
    const Step steps[] = {
        {"/vm/disk1/a", "vol-disk1"},
        // /vm/disk1 holds no /vm/x: a new search.
        {"/vm/x", "vol-vm"},
        // /vm, chosen last, holds this one: it is taken without a search.
        {"/vm/disk1/b", "vol-vm"},
        {"/other/f", "\\"},
        {"", "\\"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.szPath);
        EXPECT_EQ(step.szVolume, worker.FindVolumeMountPointPath(step.szPath));
    }
    // Only the empty path logs "Invalid path".
    EXPECT_EQ(1u, capture.CountAtLevel("Invalid path", -1));
    // The mapping line for /vm/disk1/a appears once; the reused answer for /vm/disk1/b logs none.
    EXPECT_EQ(1u, capture.CountAtLevel("/vm/disk1/a -> vol-disk1 ", 6));

    // Built after the list was cleared, so it has no mount paths and answers "\\".
    CIdxLogWriterThreadVSA empty(ptrState, ptrState->m_ptrOptions);
    EXPECT_EQ("\\", empty.FindVolumeMountPointPath("/vm/a"));
    EXPECT_EQ(
        "",
        CIdxLogWriterThread(ptrState, ptrState->m_ptrOptions).FindVolumeMountPointPath("/vm/a"));
}

// The worker loop both index-server kinds share: an abort seen while a batch is in hand writes the
// batch's own failures to the failures file first, then what the abort took from the queue.
TEST_F(IdxLogWriterThreadTest, AnAbortWithABatchInHandListsTheBatchBeforeTheQueue) {
    // Two worker kinds, each held inside the first item's call while more items are queued and the
    // quit flag is raised. The failures file must list the held item before the queued ones.
    struct Case {
        const char *szName;
        eIDX_Transmitter_Type eType;
        // The item's call on the index server, which the stand-in holds and then throws from.
        const char *szCall;
    };
    const Case cases[] = {
        {"index-log writer", eIDX_Transmitter_LogWriter, "sendMetaDataInfo"},
        {"live-crawl worker", eIDX_Transmitter_LiveCrawl, "sendFileInfoV2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        idxtest::IndexServer::Reset();
        idxtest::TempDir dir;
        TQBkpJobClient client;
        auto ptrTransmitter = MakeTransmitter(c.eType);
        ptrTransmitter->Options().SetSubClientDir(dir.Path());
        // The client is declared before the transmitter, so it is destroyed after it and outlives
        // every use through this pointer.
        ptrTransmitter->SetBackupJobClient(&client);

        // The first item's call waits until the test has queued more and raised the quit flag.
        std::mutex lock;
        std::condition_variable changed;
        // Both flags are guarded by lock. bHeld tells the test the first call is waiting;
        // bReleased lets that call go on and throw.
        bool bHeld = false;
        bool bReleased = false;
        m_server.SetObserver([&](const IndexServerCall &call) {
            if (call.strCall != c.szCall) {
                return;
            }
            std::unique_lock<std::mutex> guard(lock);
            // Only the first matching call is held; any later one passes straight through.
            if (bHeld) {
                return;
            }
            bHeld = true;
            changed.notify_all();
            // The wait releases lock, so the test thread can take it to queue items and set
            // bReleased.
            changed.wait(guard, [&] { return bReleased; });
            throw std::runtime_error("connection broke");
        });
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        const auto item = [&](int nIndex) {
            const std::string strPath = "/d/" + std::to_string(nIndex);
            return c.eType == eIDX_Transmitter_LiveCrawl
                       ? idxtest::MakeLiveCrawlItem({strPath, 1, 10})
                       : idxtest::MakeFileItem({strPath});
        };
        ASSERT_FALSE(ptrTransmitter->AddToQueue(item(0)).IsError());
        {
            std::unique_lock<std::mutex> guard(lock);
            // Waits at most ten seconds; items 1 to 3 are queued only once item 0 is held, so they
            // are still in the queue when the abort comes.
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return bHeld; }));
        }
        for (int i = 1; i <= 3; ++i) {
            ASSERT_FALSE(ptrTransmitter->AddToQueue(item(i)).IsError());
        }
        // Raised before the release, so the worker sees the quit flag when it comes back from the
        // throw.
        ptrTransmitter->Options().SetAborted(true);
        {
            std::lock_guard<std::mutex> guard(lock);
            bReleased = true;
        }
        changed.notify_all();

        // Four failures: the held item and the three queued behind it.
        ASSERT_TRUE(WaitUntil([&] { return ptrTransmitter->GetFailedItemCount() == 4; }));
        ptrTransmitter->Stop();
        m_server.SetObserver(nullptr);
        EXPECT_EQ((std::vector<std::string>{"/d/0", "/d/1", "/d/2", "/d/3"}),
                  idxtest::FileLines(dir / "SolrScanFailures.tqf"));
        // For the index-log writer, the held call is the metadata message, so no header was sent.
        // The live-crawl worker sends sendFileInfoV2 rather than sendFileInfo.
        EXPECT_TRUE(m_server.CallsNamed("sendFileInfo").empty());
    }
}
