/*
 * Tests how a Solr transmitter builds items and puts them on its queue through the
 * BuildAndAddToQueue overloads, BuildAndAddDeletedItemsToQueue and AddToQueue. The fixture
 * configures a transmitter with zero worker threads, so nothing drains a started transmitter's
 * queue and each test pulls the queued items itself through idxtest::TakeQueued. It then checks
 * each item's path, size, bag errorCode and the analytics record that
 * CAnalyticsItemInterface::FromItem returns. StubControl decides stub, archiving-skip and
 * filter-setup outcomes, and LogCapture counts log lines by text and level. Options are set before
 * Start, and most tests call Start before any queueing call.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "platform/Event.h"
#include "platform/ItemLookup.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/StubControl.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestTransmitter.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterCallback.h"
#include "transmitter/TransmitterConfigurationBagId.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::MakeTestItem;
using idxtest::TempDir;
using idxtest::TestSolrTransmitter;

namespace {

// Substring match on the whole error text, so a fragment also matches inside a longer message.
bool HasText(const CKyError &error, const std::string &strText) {
    return error.AsString().find(strText) != std::string::npos;
}

// nCode starts at 0, so the result is 0 whenever Read writes nothing into it; the error Read
// returns is ignored.
uint32_t BagErrorCode(const CItemPtr &ptrItem) {
    uint32_t nCode = 0;
    ptrItem->GetItemBag()->Read("errorCode", nCode);
    return nCode;
}

// A started transmitter without workers, so that queued items stay where a test can take them.
class SolrTransmitterQueueingCallsTest : public ::testing::Test {
protected:
    // Also called again from inside one test to get a fresh transmitter; the new shared_ptr
    // replaces the old one while m_dir, and the files already written in it, stay.
    void SetUp() override {
        m_ptrTransmitter = boost::make_shared<TestSolrTransmitter>();
        m_ptrTransmitter->State().m_ptrOptions->SetSubClientDir(m_dir.Path());
        m_ptrTransmitter->State().m_ptrOptions->SetAppGUID("app-guid-7");
        // Zero threads is what keeps queued items in place for TakeQueued.
        m_ptrTransmitter->SetNumberofTransmitterThreads(0);
    }

    // A failed ASSERT in a void helper returns only from this helper, so the calling test goes on
    // after a failed Start.
    void Start() { ASSERT_FALSE(m_ptrTransmitter->Start().IsError()); }

    std::list<CItemPtr> TakeQueued() {
        // 1000 is far above any count a test here queues, so this drains the whole queue.
        return idxtest::TakeQueued(m_ptrTransmitter->State(), 1000);
    }

    // The only queued item, with its analytics record.
    CItemPtr TakeOnly(CAnalyticsItemInterface **ppAnalytics = nullptr) {
        // EXPECT rather than ASSERT: a wrong count is recorded but the test continues; with
        // several items only the first is returned and the rest are dropped.
        std::list<CItemPtr> lstItems = TakeQueued();
        EXPECT_EQ(1u, lstItems.size());
        // An empty queue yields a null pointer, which callers check with ASSERT_TRUE.
        if (lstItems.empty()) {
            return CItemPtr();
        }
        // The record is fetched only on request; FromItem can give nullptr, as the content-id form
        // shows.
        if (ppAnalytics) {
            *ppAnalytics = CAnalyticsItemInterface::FromItem(*lstItems.front());
        }
        return lstItems.front();
    }

    TempDir m_dir;
    idxtest::StubControl m_stubs;
    boost::shared_ptr<TestSolrTransmitter> m_ptrTransmitter;
};

} // namespace

// The prefix is matched without regard to case and becomes two backslashes, but the leading slash
// is treated differently. For example, the one-path form turns "/UNC-Nt_server/share" into
// "\\\\server/share" and also drops a trailing slash. The single-path form leaves
// "/unc-nt_server/share" unchanged.
TEST_F(SolrTransmitterQueueingCallsTest, NetworkPathPrefixIsTurnedBackIntoTwoBackslashes) {
    Start();
    // eOnePath selects the overload taking a collect id, an offset and two flags; eSinglePath
    // selects the overload taking additional info and one flag.
    enum EForm { eOnePath, eSinglePath };
    struct Case {
        EForm eForm;
        std::string strInput;
        std::string strLookedUp;
    };
    const Case cases[] = {
        {eOnePath, "unc-nt_server/share/dir", "\\\\server/share/dir"},
        {eOnePath, "/UNC-Nt_server/share", "\\\\server/share"},
        {eOnePath, "UNC-NT_server/share/", "\\\\server/share"},
        {eSinglePath, "Unc-Nt_server/share", "\\\\server/share"},
        {eSinglePath, "/unc-nt_server/share", "/unc-nt_server/share"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.strInput);
        // Both calls pass true as their last flag, so only the overload differs between the two
        // forms.
        CKyError error = c.eForm == eOnePath
                             ? m_ptrTransmitter->BuildAndAddToQueue(c.strInput, 1, 0, false, true)
                             : m_ptrTransmitter->BuildAndAddToQueue(
                                   c.strInput, CAnalyticsItemAddInfoPtr(), true);
        // The unreachable server does not make the call fail; the failure shows only on the queued
        // item.
        ASSERT_FALSE(error.IsError()) << error.AsString();
        CAnalyticsItemInterface *pAnalytics = nullptr;
        CItemPtr ptrItem = TakeOnly(&pAnalytics);
        ASSERT_TRUE(ptrItem);
        EXPECT_EQ(c.strLookedUp, ptrItem->GetPath());
        // Such a path does not exist here: the item goes out marked failed.
        ASSERT_NE(nullptr, pAnalytics);
        EXPECT_TRUE(pAnalytics->IsItemFailed());
        // The failure is written both into the analytics record and into the item bag.
        EXPECT_NE(0u, BagErrorCode(ptrItem));
    }
}

// The records of a job share the GUID text, and an option changed between two items shows in
// the later one at once, on every form that attaches a record.
TEST_F(SolrTransmitterQueueingCallsTest, TheApplicationGuidFollowsTheOption) {
    // Five rounds each queue one path item and one deleted item, giving the ten items checked
    // below. The empty GUID checks that an empty option value also carries through.
    Start();
    const std::string strFile = m_dir.WriteFile("guid/file.txt", "x");
    CTransmitterOptions &options = *m_ptrTransmitter->State().m_ptrOptions;
    const char *const guids[] = {"app-guid-7", "app-guid-7", "other-guid", "", "app-guid-7"};
    std::vector<CItemPtr> vecItems;
    for (const char *szGUID : guids) {
        options.SetAppGUID(szGUID);
        // This item is queued before the deleted one in each round, which fixes the order of
        // vecItems.
        ASSERT_FALSE(m_ptrTransmitter->BuildAndAddToQueue(strFile, 1, 0, false, false).IsError());
        ASSERT_FALSE(m_ptrTransmitter->BuildAndAddDeletedItemsToQueue(strFile + ".gone").IsError());
        // Draining every round ties each item to the GUID that was set while it was made.
        for (const CItemPtr &ptrItem : TakeQueued()) {
            vecItems.push_back(ptrItem);
            CAnalyticsItemInterface *pAnalytics = CAnalyticsItemInterface::FromItem(*ptrItem);
            ASSERT_NE(nullptr, pAnalytics);
            EXPECT_EQ(szGUID, pAnalytics->GetAppGUID());
        }
    }
    // Index 0 is the first round's path item and index 3 is the second round's deleted item, both
    // made under "app-guid-7". Comparing addresses rather than values requires one string object,
    // not just equal text.
    ASSERT_EQ(10u, vecItems.size());
    EXPECT_EQ(&CAnalyticsItemInterface::FromItem(*vecItems[0])->GetAppGUID(),
              &CAnalyticsItemInterface::FromItem(*vecItems[3])->GetAppGUID());
}

// Unlike the one-path form, this form gives up the item on a failed lookup: the call fails and
// nothing is queued. Only an input without a leading slash is rewritten, so "unc-NT_server/item"
// is looked up as "\\\\server/item".
TEST_F(SolrTransmitterQueueingCallsTest, ContentIdFormRewritesOnlyThePrefixWithoutSlash) {
    Start();
    const struct {
        std::string strInput;
        std::string strLookedUp;
    } cases[] = {
        {"unc-NT_server/item", "\\\\server/item"},
        {"/UNC-NT_server/item", "/UNC-NT_server/item"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.strInput);
        idxtest::LogCapture capture(0);
        // Content-id overload: path, content id, URL.
        CKyError error = m_ptrTransmitter->BuildAndAddToQueue(c.strInput, "cid", "url");
        // The lookup's own error comes back unchanged, naming the path it looked up.
        ASSERT_TRUE(error.IsError());
        EXPECT_TRUE(HasText(error, "[" + c.strLookedUp + "]"));
        // The log line names the input as given, not the rewritten path that the error names.
        EXPECT_EQ(1u, capture.CountAtLevel(
                          "Failed to get item by path, ItemName=[" + c.strInput + "], error=", -1));
        EXPECT_TRUE(TakeQueued().empty());
    }
}

// The input has a trailing slash that is dropped: strFile + "/" comes back as strFile. The size of
// 5 is the length of "hello".
TEST_F(SolrTransmitterQueueingCallsTest, ExistingPathIsQueuedWithItsMarks) {
    Start();
    std::string strFile = m_dir.WriteFile("dir/file.txt", "hello");
    idxtest::LogCapture capture(6);

    ASSERT_FALSE(
        m_ptrTransmitter->BuildAndAddToQueue(strFile + "/", 3, 4096, true, true).IsError());
    CAnalyticsItemInterface *pAnalytics = nullptr;
    CItemPtr ptrItem = TakeOnly(&pAnalytics);
    ASSERT_TRUE(ptrItem);
    EXPECT_EQ(strFile, ptrItem->GetPath());
    EXPECT_EQ(5u, ptrItem->GetSize());
    EXPECT_TRUE(ptrItem->IsSelectedForAccess());
    ASSERT_NE(nullptr, pAnalytics);
    EXPECT_FALSE(pAnalytics->IsItemFailed());
    EXPECT_EQ(0u, pAnalytics->GetErrorCode());
    EXPECT_EQ(3u, pAnalytics->GetCollectID());
    EXPECT_EQ(4096, pAnalytics->GetCollectOffset());
    EXPECT_TRUE(pAnalytics->IsStub());
    EXPECT_FALSE(pAnalytics->IsSkippedForArchiving());
    EXPECT_EQ("app-guid-7", pAnalytics->GetAppGUID());
    // The level-6 line carries the collect id and offset exactly as passed.
    EXPECT_EQ(1u, capture.CountAtLevel("Adding file to queue, ItemName=[" + strFile +
                                           "], CollectId=[3], CollectOffset=[4096]",
                                       6));
}

// The two-path form never returns an error for a failed lookup. Under a parent ending in a
// backslash, a missing file or folder is dropped silently. Under any other parent it is queued and
// marked failed, with code 2 for a missing file and 3 for a missing folder. A failure of another
// kind is queued (code 206) even under a backslash parent.
TEST_F(SolrTransmitterQueueingCallsTest, FailedLookupsAreSkippedOrQueuedMarkedFailed) {
    Start();
    // Creates the folder "present" but not "absent", so the two missing paths fail in different
    // ways.
    m_dir.WriteFile("present/keep.txt", "x");
    const std::string strMissingFile = m_dir / "present/missing.txt";
    const std::string strMissingPath = m_dir / "absent/missing.txt";
    // A 300-character name, used to produce the failure that is neither a missing file nor a
    // missing folder.
    const std::string strTooLong = m_dir / std::string(300, 'n');

    struct Case {
        const char *szName;
        std::string strItem;
        std::string strParent;
        bool bQueued;
        uint32_t nCode;
    };
    const Case cases[] = {
        {"file gone under a backslash parent", strMissingFile, "share\\", false, 0},
        {"path gone under a backslash parent", strMissingPath, "share\\", false, 0},
        {"file gone, parent without backslash", strMissingFile, m_dir / "present", true, 2},
        {"path gone, parent without backslash", strMissingPath, m_dir / "absent", true, 3},
        {"other failure under a backslash parent", strTooLong, "share\\", true, 206},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        idxtest::LogCapture capture(0);
        // Two-path overload: item path, parent path, collect id, offset and two flags.
        CKyError error =
            m_ptrTransmitter->BuildAndAddToQueue(c.strItem, c.strParent, 1, 10, false, false);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // Every case logs the failure once, with both names in brackets, whether or not the item
        // is queued.
        EXPECT_EQ(1u, capture.CountAtLevel("Failed to get item by path, ItemName=[" + c.strItem +
                                               "][" + c.strParent + "], error=",
                                           -1));
        std::list<CItemPtr> lstItems = TakeQueued();
        ASSERT_EQ(c.bQueued ? 1u : 0u, lstItems.size());
        if (c.bQueued) {
            CAnalyticsItemInterface *pAnalytics =
                CAnalyticsItemInterface::FromItem(*lstItems.front());
            ASSERT_NE(nullptr, pAnalytics);
            EXPECT_TRUE(pAnalytics->IsItemFailed());
            EXPECT_EQ(c.nCode, pAnalytics->GetErrorCode());
            // The code in the record and the code in the bag must agree.
            EXPECT_EQ(c.nCode, BagErrorCode(lstItems.front()));
        }
    }
}

// The path forms make a settled item again for the next path instead of a new one (with its
// record): the item queued then carries nothing of the one it was before, whichever form made
// either of them.
TEST_F(SolrTransmitterQueueingCallsTest, ASettledItemMadeAgainCarriesNothingOfItsLastPath) {
    // These files are written once into the shared m_dir and reused by each case after the SetUp
    // below.
    const std::string strOther = m_dir.WriteFile("dir/other.txt", "other");
    const std::string strLater = m_dir.WriteFile("dir/later.txt", "ab");
    const std::string strMissing = m_dir / "dir/missing.txt";
    auto ptrAddInfo = boost::make_shared<CAnalyticsItemAddInfo>();
    ptrAddInfo->SetOwnerName("carol");

    struct Case {
        const char *szName;
        std::function<CKyError()> fnFirst;
        std::function<CKyError()> fnLater;
    };
    const Case cases[] = {
        {"a failed stub selected for access, then a plain file",
         [&] {
             // A missing file under an existing parent without a backslash is queued as failed,
             // here with both flags set. The later item must clear the failure, the bag errorCode,
             // the selection and the stub mark.
             return m_ptrTransmitter->BuildAndAddToQueue(strMissing, m_dir / "dir", 9, 99, true,
                                                         true);
         },
         [&] { return m_ptrTransmitter->BuildAndAddToQueue(strLater, 1, 10, false, false); }},
        {"a change event, then a plain file",
         [&] { return m_ptrTransmitter->BuildAndAddToQueue(strMissing, ptrAddInfo, true); },
         [&] { return m_ptrTransmitter->BuildAndAddToQueue(strLater, 1, 10, false, false); }},
        {"a plain file, then a change event",
         [&] { return m_ptrTransmitter->BuildAndAddToQueue(strOther, 9, 99, true, true); },
         [&] {
             return m_ptrTransmitter->BuildAndAddToQueue(strLater, CAnalyticsItemAddInfoPtr(),
                                                         false);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        // A transmitter of its own, whose queue holds no settled item yet.
        SetUp();
        Start();
        ASSERT_FALSE(c.fnFirst().IsError());
        // Kept only as an address for the identity check below; it is never dereferenced.
        const CItem *pFirst = nullptr;
        {
            std::list<CItemPtr> lstTaken = TakeQueued();
            ASSERT_EQ(1u, lstTaken.size());
            // The list dies at the end of the block, so from here on the test holds no reference
            // to the first item.
            pFirst = lstTaken.front().get();
        }
        // This append hands the settled first item back, and the next path is looked up in it.
        ASSERT_FALSE(m_ptrTransmitter->BuildAndAddToQueue(strOther, 2, 20, false, false).IsError());
        ASSERT_FALSE(c.fnLater().IsError());

        std::list<CItemPtr> lstTaken = TakeQueued();
        // The queue holds strOther's item followed by the later item.
        ASSERT_EQ(2u, lstTaken.size());
        const CItemPtr &ptrLater = lstTaken.back();
        // The later item is the same object as the first item, reused rather than newly made.
        EXPECT_EQ(pFirst, ptrLater.get());
        EXPECT_EQ(strLater, ptrLater->GetPath());
        EXPECT_EQ(strLater, ptrLater->GetFullyQualifiedItemName());
        // The name is the last path component only.
        EXPECT_EQ("later.txt", ptrLater->GetName());
        // 2 is the length of "ab".
        EXPECT_EQ(2u, ptrLater->GetSize());
        EXPECT_FALSE(ptrLater->IsSelectedForAccess());
        EXPECT_FALSE(ptrLater->GetItemBag()->Has("errorCode"));
        CAnalyticsItemInterface *pAnalytics = CAnalyticsItemInterface::FromItem(*ptrLater);
        ASSERT_NE(nullptr, pAnalytics);
        EXPECT_FALSE(pAnalytics->IsItemFailed());
        EXPECT_EQ(0u, pAnalytics->GetErrorCode());
        EXPECT_FALSE(pAnalytics->IsStub());
        EXPECT_FALSE(pAnalytics->IsSkippedForArchiving());
        EXPECT_FALSE(pAnalytics->IsItemDeleted());
        EXPECT_FALSE(pAnalytics->GetAdditionalInfo());
        EXPECT_EQ("app-guid-7", pAnalytics->GetAppGUID());
    }
}

// Each form checks its input before any lookup and refuses with 774 and a "Failed to obtain item"
// message. The two-path form prints both names separated by a space, the others print one name.
// Nothing is queued in any case.
TEST_F(SolrTransmitterQueueingCallsTest, NoItemOrABareDriveIsAFailureToObtainTheItem) {
    Start();
    struct Case {
        const char *szName;
        std::function<CKyError()> call;
        std::string strMessage;
    };
    const Case cases[] = {
        {"two-path, empty item path",
         [&] { return m_ptrTransmitter->BuildAndAddToQueue("", "/tmp", 1, 0, false, false); },
         "Failed to obtain item, ItemName=[] [/tmp]"},
        {"two-path, bare drive parent",
         [&] { return m_ptrTransmitter->BuildAndAddToQueue("C:/f", "C:/", 1, 0, false, false); },
         "Failed to obtain item, ItemName=[C:/f] [C:/]"},
        {"single-path, bare drive",
         [&] {
             return m_ptrTransmitter->BuildAndAddToQueue("D:", CAnalyticsItemAddInfoPtr(), false);
         },
         "Failed to obtain item, ItemName=[D:]"},
        {"content-id, empty path",
         [&] { return m_ptrTransmitter->BuildAndAddToQueue("", "c", "u"); },
         "Failed to obtain item, ItemName=[]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        CKyError error = c.call();
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
        EXPECT_TRUE(HasText(error, c.strMessage)) << error.AsString();
        EXPECT_TRUE(TakeQueued().empty());
    }
}

// The first call to carry a parent path sets up the stub filter with that parent. Later calls of
// any form do not set it up again or add paths to it.
TEST_F(SolrTransmitterQueueingCallsTest, StubFilterIsSetUpOnceFromTheFirstParentPath) {
    Start();
    std::string strFirst = m_dir.WriteFile("a/one", "1");
    std::string strSecond = m_dir.WriteFile("b/two", "2");
    // Only the second file is marked to be skipped; the reason is logged at level 7.
    m_stubs.SkipForArchiving(strSecond, "archived elsewhere");
    idxtest::LogCapture capture(7);

    ASSERT_FALSE(
        m_ptrTransmitter->BuildAndAddToQueue(strFirst, m_dir / "a", 1, 0, false, false).IsError());
    ASSERT_FALSE(m_ptrTransmitter->BuildAndAddToQueue(strSecond, 1, 0, false, false).IsError());
    ASSERT_FALSE(m_ptrTransmitter->BuildAndAddToQueue(strFirst, CAnalyticsItemAddInfoPtr(), false)
                     .IsError());

    EXPECT_EQ(std::vector<std::string>{m_dir / "a"}, m_stubs.FilterPaths());
    EXPECT_EQ(1, m_stubs.FilterInitializeCalls());
    // The driver was not marked as loaded, so the context is logged as driver-less; the
    // next-but-one test loads it and sees the archiver driver instead.
    EXPECT_EQ(1u, capture.CountAtLevel("LowLevelCtx Type - DRIVER_LESS", 0));
    EXPECT_EQ(1u, capture.CountAtLevel("Reason=[archived elsewhere]", 7));

    std::list<CItemPtr> lstItems = TakeQueued();
    ASSERT_EQ(3u, lstItems.size());
    std::vector<bool> vecSkipped;
    for (const CItemPtr &ptrItem : lstItems) {
        vecSkipped.push_back(CAnalyticsItemInterface::FromItem(*ptrItem)->IsSkippedForArchiving());
    }
    // Queue order follows call order, so only the second call's item, the one for strSecond, is
    // skipped.
    EXPECT_EQ((std::vector<bool>{false, true, false}), vecSkipped);
}

// The first filter setup is made to fail. That call returns an error and queues nothing, and the
// setup is not recorded as done, so the next call runs it again and succeeds.
TEST_F(SolrTransmitterQueueingCallsTest, FailedStubFilterSetUpIsRetriedByTheNextCall) {
    Start();
    std::string strFile = m_dir.WriteFile("f", "1");
    m_stubs.FailFilterInitialize(1);

    CKyError error = m_ptrTransmitter->BuildAndAddToQueue(strFile, 1, 0, false, false);
    EXPECT_TRUE(error.IsError());
    EXPECT_TRUE(TakeQueued().empty());

    ASSERT_FALSE(m_ptrTransmitter->BuildAndAddToQueue(strFile, 1, 0, false, false).IsError());
    EXPECT_EQ(2, m_stubs.FilterInitializeCalls());
    EXPECT_EQ(1u, TakeQueued().size());
}

TEST_F(SolrTransmitterQueueingCallsTest, SinglePathFormAsksTheArchiverWhetherAFileIsAStub) {
    // Must be set before Start for the archiver-driver context to be chosen.
    m_stubs.SetDriverLoaded(true);
    Start();
    std::string strPlain = m_dir.WriteFile("plain", "data");
    std::string strStub = m_dir / "stub";
    // 1 << 20 is 1,048,576 bytes.
    ASSERT_TRUE(idxtest::StubControl::MakeStubFile(strStub, 1 << 20));
    idxtest::LogCapture capture(0);

    ASSERT_FALSE(m_ptrTransmitter->BuildAndAddToQueue(strPlain, CAnalyticsItemAddInfoPtr(), false)
                     .IsError());
    ASSERT_FALSE(
        m_ptrTransmitter->BuildAndAddToQueue(strStub, CAnalyticsItemAddInfoPtr(), false).IsError());
    EXPECT_EQ(1u, capture.CountAtLevel("LowLevelCtx Type - ARCHIVER_DRIVER", 0));

    std::list<CItemPtr> lstItems = TakeQueued();
    ASSERT_EQ(2u, lstItems.size());
    EXPECT_FALSE(CAnalyticsItemInterface::FromItem(*lstItems.front())->IsStub());
    EXPECT_TRUE(CAnalyticsItemInterface::FromItem(*lstItems.back())->IsStub());
}

// The single-path form has no collect parameters and takes the transmitter's current collect id
// and offset instead. Values set between two calls affect only the later item.
TEST_F(SolrTransmitterQueueingCallsTest, SinglePathFormAttachesTheTransmittersCollectValues) {
    Start();
    std::string strFile = m_dir.WriteFile("f", "1");
    auto ptrAddInfo = boost::make_shared<CAnalyticsItemAddInfo>();
    ptrAddInfo->SetOwnerName("owner-before");

    // Its flag is true, and the item comes back selected for access; the second call passes false
    // and is not.
    ASSERT_FALSE(m_ptrTransmitter->BuildAndAddToQueue(strFile, ptrAddInfo, true).IsError());
    m_ptrTransmitter->SetCollectID(9);
    // 123456789012 does not fit in 32 bits, so this checks that the full 64-bit offset is carried.
    m_ptrTransmitter->SetOffset(123456789012LL);
    ASSERT_FALSE(
        m_ptrTransmitter->BuildAndAddToQueue(strFile, CAnalyticsItemAddInfoPtr(), false).IsError());

    std::list<CItemPtr> lstItems = TakeQueued();
    ASSERT_EQ(2u, lstItems.size());
    CAnalyticsItemInterface *pFirst = CAnalyticsItemInterface::FromItem(*lstItems.front());
    CAnalyticsItemInterface *pSecond = CAnalyticsItemInterface::FromItem(*lstItems.back());
    // Before any SetCollectID the id is 4294967295, the largest uint32_t, and the offset is -1.
    EXPECT_EQ(4294967295u, pFirst->GetCollectID());
    EXPECT_EQ(-1, pFirst->GetCollectOffset());
    // The additional info is attached as the same shared pointer that was passed in.
    EXPECT_EQ(ptrAddInfo, pFirst->GetAdditionalInfo());
    EXPECT_TRUE(lstItems.front()->IsSelectedForAccess());
    EXPECT_EQ(9u, pSecond->GetCollectID());
    EXPECT_EQ(123456789012LL, pSecond->GetCollectOffset());
    EXPECT_FALSE(pSecond->GetAdditionalInfo());
    EXPECT_FALSE(lstItems.back()->IsSelectedForAccess());
}

// The item form queues the caller's own object and copies its bag errorCode into the record as a
// failure. Owner and security choices come from the options set before Start.
TEST_F(SolrTransmitterQueueingCallsTest, ItemFormCopiesTheErrorCodeAndTheSecurityChoices) {
    m_ptrTransmitter->State().m_ptrOptions->SetCollectOwnerInfo(true);
    m_ptrTransmitter->State().m_ptrOptions->SetCollectSecurityInfo(false);
    Start();
    CItemPtr ptrItem = MakeTestItem(m_dir / "made-up");
    ptrItem->GetItemBag()->Write<uint32_t>("errorCode", 32);

    ASSERT_FALSE(m_ptrTransmitter
                     ->BuildAndAddToQueue(ptrItem, 2, 77, true, false, CAnalyticsItemAddInfoPtr())
                     .IsError());
    CAnalyticsItemInterface *pAnalytics = nullptr;
    // Pointer equality: the queued item is the caller's object, not a copy.
    ASSERT_EQ(ptrItem, TakeOnly(&pAnalytics));
    ASSERT_NE(nullptr, pAnalytics);
    EXPECT_TRUE(pAnalytics->IsItemFailed());
    EXPECT_EQ(32u, pAnalytics->GetErrorCode());
    // Follows from the first flag of the call (true); the second flag was false.
    EXPECT_TRUE(pAnalytics->IsSkippedForArchiving());
    EXPECT_TRUE(pAnalytics->IsCollectOwner());
    EXPECT_FALSE(pAnalytics->IsCollectSecurity());
    // The security-info timer still takes one sample although security collection is off.
    EXPECT_EQ(1u,
              m_ptrTransmitter->State().Timers().m_ptrCollectSecurityInfoTimer->GetTotalSamples());
}

// A deleted item is made from the path alone, with no lookup, so the path need not exist.
TEST_F(SolrTransmitterQueueingCallsTest, DeletedFormQueuesAZeroItemMarkedDeleted) {
    Start();
    const std::string strPath = "UNC-NT_server/share/gone.doc";
    ASSERT_FALSE(m_ptrTransmitter->BuildAndAddDeletedItemsToQueue(strPath).IsError());

    CAnalyticsItemInterface *pAnalytics = nullptr;
    CItemPtr ptrItem = TakeOnly(&pAnalytics);
    ASSERT_TRUE(ptrItem);
    // The UNC-style prefix is kept as given here, unlike the path forms that rewrite it.
    EXPECT_EQ(strPath, ptrItem->GetPath());
    // The name is the last path component.
    EXPECT_EQ("gone.doc", ptrItem->GetName());
    EXPECT_EQ(0u, ptrItem->GetSize());
    EXPECT_EQ(0u, ptrItem->GetAttributes());
    EXPECT_TRUE(ptrItem->GetModificationTime().IsClear());
    EXPECT_TRUE(ptrItem->GetCreationTime().IsClear());
    EXPECT_TRUE(ptrItem->GetAccessTime().IsClear());
    ASSERT_NE(nullptr, pAnalytics);
    EXPECT_TRUE(pAnalytics->IsItemDeleted());
    EXPECT_EQ("app-guid-7", pAnalytics->GetAppGUID());
    // The record carries the same defaults as an unset single-path call: 4294967295 and -1.
    EXPECT_EQ(4294967295u, pAnalytics->GetCollectID());
    EXPECT_EQ(-1, pAnalytics->GetCollectOffset());
    EXPECT_FALSE(pAnalytics->IsItemFailed());
}

// The content id and URL go into the item bag under the transmitter configuration ids, and no
// analytics record is attached.
TEST_F(SolrTransmitterQueueingCallsTest, ContentIdFormStoresIdAndUrlWithoutAnalytics) {
    Start();
    std::string strFile = m_dir.WriteFile("site/page.aspx", "<html/>");
    ASSERT_FALSE(
        m_ptrTransmitter->BuildAndAddToQueue(strFile, "content-42", "http://site/page").IsError());

    CItemPtr ptrItem = TakeOnly();
    ASSERT_TRUE(ptrItem);
    std::string strContentId;
    std::string strUrl;
    ASSERT_FALSE(ptrItem->GetItemBag()
                     ->Read(SXTransmitterConfigurationBagId::idIsContentId, strContentId)
                     .IsError());
    ASSERT_FALSE(ptrItem->GetItemBag()
                     ->Read(SXTransmitterConfigurationBagId::idIsItemURL, strUrl)
                     .IsError());
    EXPECT_EQ("content-42", strContentId);
    EXPECT_EQ("http://site/page", strUrl);
    // FromItem returns nullptr here, which is why TakeOnly checks before using the record.
    EXPECT_EQ(nullptr, CAnalyticsItemInterface::FromItem(*ptrItem));
    EXPECT_FALSE(ptrItem->IsSelectedForAccess());
}

// Every form refuses an aborted transmitter with 995 without waiting, even with the queue full.
// The five building forms log the abort once; the deleted and plain forms log nothing.
TEST_F(SolrTransmitterQueueingCallsTest, AbortedTransmitterRefusesEveryFormAtOnce) {
    // A queue of one slot, filled by the filler below, so any call that waited for a slot would
    // not return.
    m_ptrTransmitter->SetMaxQueueSize(1);
    Start();
    std::string strFile = m_dir.WriteFile("f", "1");
    // A full queue: a refusal must not wait for a slot.
    ASSERT_FALSE(m_ptrTransmitter->AddToQueue(MakeTestItem("/filler")).IsError());
    // The abort is raised through the options after the queue is full.
    m_ptrTransmitter->State().m_ptrOptions->SetAborted(true);

    struct Case {
        const char *szName;
        std::function<CKyError()> call;
        bool bLogsAbort;
    };
    const Case cases[] = {
        {"item",
         [&] {
             return m_ptrTransmitter->BuildAndAddToQueue(MakeTestItem("/i"), 1, 0, false, false,
                                                         CAnalyticsItemAddInfoPtr());
         },
         true},
        {"one-path",
         [&] { return m_ptrTransmitter->BuildAndAddToQueue(strFile, 1, 0, false, false); }, true},
        {"two-path",
         [&] {
             return m_ptrTransmitter->BuildAndAddToQueue(strFile, m_dir.Path(), 1, 0, false, false);
         },
         true},
        {"single-path",
         [&] {
             return m_ptrTransmitter->BuildAndAddToQueue(strFile, CAnalyticsItemAddInfoPtr(),
                                                         false);
         },
         true},
        {"content-id", [&] { return m_ptrTransmitter->BuildAndAddToQueue(strFile, "c", "u"); },
         true},
        {"deleted", [&] { return m_ptrTransmitter->BuildAndAddDeletedItemsToQueue("/gone"); },
         false},
        {"plain", [&] { return m_ptrTransmitter->AddToQueue(MakeTestItem("/p")); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        idxtest::LogCapture capture(0);
        // Run on its own thread so that the bounded wait below can tell an immediate refusal from
        // a call waiting for a slot.
        auto result = std::async(std::launch::async, c.call);
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
        EXPECT_TRUE(FXErrorUtil::IsWin32(result.get(), 995));
        EXPECT_EQ(c.bLogsAbort ? 1u : 0u,
                  capture.CountAtLevel("Aborting scan, solr transmitter has stopped", -1));
        if (!c.bLogsAbort) {
            // These two forms log nothing at all for the refusal.
            EXPECT_TRUE(capture.Lines().empty());
        }
    }
    // Only the filler was ever queued.
    EXPECT_EQ(1, m_ptrTransmitter->State().GetItemsQueued());
}

// Without Start, every form refuses with 774 and "Transmitter was not started", before any filter
// setup or queueing.
TEST_F(SolrTransmitterQueueingCallsTest, NeverStartedTransmitterRefusesEveryForm) {
    std::string strFile = m_dir.WriteFile("f", "1");
    const std::function<CKyError()> calls[] = {
        [&] {
            return m_ptrTransmitter->BuildAndAddToQueue(MakeTestItem("/i"), 1, 0, false, false,
                                                        CAnalyticsItemAddInfoPtr());
        },
        [&] { return m_ptrTransmitter->BuildAndAddToQueue(strFile, 1, 0, false, false); },
        [&] {
            return m_ptrTransmitter->BuildAndAddToQueue(strFile, m_dir.Path(), 1, 0, false, false);
        },
        [&] {
            return m_ptrTransmitter->BuildAndAddToQueue(strFile, CAnalyticsItemAddInfoPtr(), false);
        },
        [&] { return m_ptrTransmitter->BuildAndAddToQueue(strFile, "c", "u"); },
        [&] { return m_ptrTransmitter->BuildAndAddDeletedItemsToQueue("/gone"); },
        [&] { return m_ptrTransmitter->AddToQueue(MakeTestItem("/p")); },
    };
    for (const auto &call : calls) {
        CKyError error = call();
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
        EXPECT_TRUE(HasText(error, "Transmitter was not started"));
    }
    // The refusal comes before the stub filter is set up, so no paths reach it.
    EXPECT_TRUE(m_stubs.FilterPaths().empty());
    EXPECT_EQ(0, m_ptrTransmitter->State().GetItemsQueued());
}

// With workers counted, the path forms wait for a free slot instead of refusing. Two items fill
// the two slots, and the third call returns only after the test takes one item.
TEST_F(SolrTransmitterQueueingCallsTest, PathQueueingBlocksOnAFullQueueUntilAnItemIsTaken) {
    m_ptrTransmitter->SetMaxQueueSize(2);
    Start();
    // The test takes the items, as a worker would: with nobody to take them a full queue refuses.
    m_ptrTransmitter->State().Queue().SetWorkers(1);
    std::string strFile = m_dir.WriteFile("f", "1");
    // Offsets 0, 1 and 2 tell the three calls apart.
    ASSERT_FALSE(m_ptrTransmitter->BuildAndAddToQueue(strFile, 1, 0, false, false).IsError());
    ASSERT_FALSE(m_ptrTransmitter->BuildAndAddToQueue(strFile, 1, 1, false, false).IsError());

    auto blocked = std::async(std::launch::async, [&] {
        return m_ptrTransmitter->BuildAndAddToQueue(strFile, 1, 2, false, false);
    });
    // Still waiting after 50 ms is taken as blocked.
    EXPECT_EQ(std::future_status::timeout, blocked.wait_for(std::chrono::milliseconds(50)));

    // Takes one item, freeing one slot.
    idxtest::TakeQueued(m_ptrTransmitter->State(), 1);
    ASSERT_EQ(std::future_status::ready, blocked.wait_for(std::chrono::seconds(5)));
    EXPECT_FALSE(blocked.get().IsError());
    // One old item plus the one that was waiting.
    EXPECT_EQ(2u, m_ptrTransmitter->State().GetQueueLength());
}

namespace {

// A job whose quit flag the test raises.
class QuitFlagJob : public CSolrTransmitterCallback {
public:
    // Reports the flag that the test sets, whenever the transmitter asks the job.
    bool IsQuitFlagSet() override { return m_bQuit.load(); }
    // Atomic, so the test's store and the load in IsQuitFlagSet need no lock.
    std::atomic<bool> m_bQuit{false};
};

// How the transmitter comes to be aborted, and the reason its 995 then gives.
struct AbortCause {
    const char *szCause;
    // Raises the abort through one of its three arguments and ignores the others.
    std::function<void(TestSolrTransmitter &, QuitFlagJob &, FXEvent &)> fnAbort;
    // Text that the 995 error must contain.
    const char *szReason;
};

// Three ways to abort: a direct Abort(true), the job's quit flag and the job's abort event. Each
// lambda touches only the argument it needs.
std::vector<AbortCause> AbortCauses() {
    return {
        {"the job's Abort",
         [](TestSolrTransmitter &transmitter, QuitFlagJob &, FXEvent &) {
             EXPECT_FALSE(transmitter.Abort(true).IsError());
         },
         "the job aborted the transmitter"},
        {"the job's quit flag",
         [](TestSolrTransmitter &, QuitFlagJob &job, FXEvent &) { job.m_bQuit.store(true); },
         "the job's quit flag is set"},
        {"the job's abort event",
         [](TestSolrTransmitter &, QuitFlagJob &, FXEvent &event) { event.Set(); },
         "the job's abort event is set"},
    };
}

} // namespace

// An aborted transmitter answers 995 with the abort's reason to every queueing call it refuses,
// whatever else refuses the call: on a started transmitter, the inputs that a form refuses by
// itself (the root, an empty path, a path under a missing folder, no item); after a first Start
// that failed (no queue), every form. The job is asked on the way out of the refusal, so its quit
// flag and its abort event count as soon as they are up.
TEST_F(SolrTransmitterQueueingCallsTest,
       AnAbortedTransmitterRefusesWithItsReasonWhateverElseRefuses) {
    const std::string strFile = m_dir.WriteFile("f", "1");
    const std::string strMissing = m_dir / "missing/f";
    // Every abort cause is run once on a started transmitter and once after a Start that failed.
    for (bool bStarted : {true, false}) {
        for (const AbortCause &cause : AbortCauses()) {
            SCOPED_TRACE(std::string(cause.szCause) +
                         (bStarted ? ", started" : ", after a first Start that failed"));
            // Each combination gets its own directory, transmitter, job and event, independent of
            // the fixture.
            TempDir dir;
            auto ptrTransmitter = boost::make_shared<TestSolrTransmitter>();
            auto ptrJob = boost::make_shared<QuitFlagJob>();
            auto ptrEvent = boost::make_shared<FXEvent>();
            // The job and the abort event are attached before Start so that both take part in
            // either outcome.
            ASSERT_FALSE(ptrTransmitter->SetCallback(ptrJob).IsError());
            ptrTransmitter->State().m_ptrOptions->SetAbortEvent(ptrEvent);
            ASSERT_FALSE(ptrTransmitter->SetNumberofTransmitterThreads(0).IsError());
            // For the failing run, the sub-client directory is a path that is never created, which
            // makes Start fail.
            ptrTransmitter->State().m_ptrOptions->SetSubClientDir(bStarted ? dir.Path()
                                                                           : dir / "no-list");
            // Checks that Start succeeded exactly when it was meant to.
            ASSERT_EQ(bStarted, !ptrTransmitter->Start().IsError());
            // The abort is raised only after Start, on either outcome.
            cause.fnAbort(*ptrTransmitter, *ptrJob, *ptrEvent);

            // Each entry's lambdas capture ptrTransmitter by reference, so they must only run
            // inside this iteration.
            std::vector<std::pair<const char *, std::function<CKyError()>>> vecCalls = {
                {"one path, the root",
                 [&] { return ptrTransmitter->BuildAndAddToQueue("/", 1, 0, false, false); }},
                {"two paths, no item path",
                 [&] { return ptrTransmitter->BuildAndAddToQueue("", "/", 1, 0, false, false); }},
                {"path with additional information, the root",
                 [&] {
                     return ptrTransmitter->BuildAndAddToQueue("/", CAnalyticsItemAddInfoPtr(),
                                                               false);
                 }},
                {"content id, the root",
                 [&] { return ptrTransmitter->BuildAndAddToQueue("/", "c", "u"); }},
                {"content id, under a missing folder",
                 [&] { return ptrTransmitter->BuildAndAddToQueue(strMissing, "c", "u"); }},
                {"item, none",
                 [&] {
                     // A null item pointer.
                     return ptrTransmitter->BuildAndAddToQueue(CItemPtr(), 1, 0, false, false,
                                                               CAnalyticsItemAddInfoPtr());
                 }},
            };
            if (!bStarted) {
                // With no queue every form is refused, whatever it is given.
                vecCalls.insert(
                    vecCalls.end(),
                    {{"plain", [&] { return ptrTransmitter->AddToQueue(MakeTestItem("/p")); }},
                     {"item",
                      [&] {
                          // A real item, which only the missing queue refuses.
                          return ptrTransmitter->BuildAndAddToQueue(
                              MakeTestItem("/i"), 1, 0, false, false, CAnalyticsItemAddInfoPtr());
                      }},
                     {"one path",
                      [&] {
                          return ptrTransmitter->BuildAndAddToQueue(strFile, 1, 0, false, false);
                      }},
                     {"content id",
                      [&] { return ptrTransmitter->BuildAndAddToQueue(strFile, "c", "u"); }},
                     {"deleted",
                      [&] { return ptrTransmitter->BuildAndAddDeletedItemsToQueue("/gone"); }}});
            }
            for (const auto &call : vecCalls) {
                SCOPED_TRACE(call.first);
                const CKyError refused = call.second();
                // 995 and the reason must win over the error that the input alone would have
                // caused.
                EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995)) << refused.AsString();
                EXPECT_TRUE(HasText(refused, cause.szReason)) << refused.AsString();
            }
            EXPECT_TRUE(ptrTransmitter->IsAborted());
            // No refused call queued anything, in either run.
            EXPECT_EQ(0, ptrTransmitter->State().GetItemsQueued());
        }
    }
}
