// The option record: starting values, derived values and the sticky abort test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "platform/EventThread.h"
#include "platform/testing/LogCapture.h"
#include "transmitter/TransmitterOptions.h"

namespace {

// A job callback whose quit flag the test sets, and which counts the queries.
class QuitFlagCallback : public CSolrTransmitterCallback {
public:
    bool IsQuitFlagSet() override {
        ++m_nQueries;
        // Yielding between the count and the read lets other threads run in between, so concurrent
        // abort tests interleave more often.
        std::this_thread::yield();
        return m_bQuit.load();
    }

    // These are atomics because the test thread writes them while abort tests on other threads may
    // read them.
    std::atomic<bool> m_bQuit{false};
    std::atomic<int> m_nQueries{0};
};

// A quit query that answers only once nQueries of them are inside it at once (or, so that a broken
// record fails the test instead of hanging it, after 60 s).
class MeetingCallback : public CSolrTransmitterCallback {
public:
    // nQueries is how many callers must be inside IsQuitFlagSet at the same time before any of
    // them returns. With 2, two threads asking together both pass, but a lone caller waits out the
    // timeout.
    explicit MeetingCallback(int nQueries) : m_nQueries(nQueries) {}
    bool IsQuitFlagSet() override {
        std::unique_lock<std::mutex> lock(m_lock);
        // Each arrival raises the count and wakes the waiters, so the last caller to arrive
        // releases all the others.
        ++m_nInside;
        m_cv.notify_all();
        // wait_for with a predicate returns false only when the timeout passes with fewer than
        // m_nQueries callers inside. The miss is recorded rather than asserted, since this runs on
        // whichever thread asked.
        if (!m_cv.wait_for(lock, std::chrono::seconds(60),
                           [this] { return m_nInside >= m_nQueries; })) {
            m_bMissed = true;
        }
        // It always answers that the quit flag is clear, so the meeting tests only locking and
        // never the abort flag.
        return false;
    }
    // The flag is read under the lock because the query threads write it under that lock.
    bool Missed() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bMissed;
    }

private:
    const int m_nQueries;
    std::mutex m_lock;
    std::condition_variable m_cv;
    int m_nInside = 0;
    bool m_bMissed = false;
};

// Pins every default a fresh record reports, including the decimal strings, which read "0" to
// match the zero identifiers.
TEST(TransmitterOptionsTest, NewRecordHoldsTheDocumentedStartingValues) {
    CTransmitterOptions options;
    EXPECT_FALSE(options.GetCallback());
    EXPECT_TRUE(options.IsPushOnlyMetaData());
    EXPECT_TRUE(options.IsScanPhase());
    EXPECT_TRUE(options.GetUseDynamicTppm());
    EXPECT_FALSE(options.IsCollectSecurityInfo());
    EXPECT_FALSE(options.IsCollectOwnerInfo());
    EXPECT_FALSE(options.IsPushMetaDataWithCRC());
    EXPECT_FALSE(options.IsDisableFailureLogging());
    EXPECT_FALSE(options.IsVMContentIndexing());
    EXPECT_FALSE(options.IsSPContentIndexing());
    EXPECT_FALSE(options.IsAuditingContext());
    EXPECT_FALSE(options.IsNasClient());
    EXPECT_EQ(20, options.GetMaxItemsPerTransaction());
    EXPECT_EQ(10, options.GetMaxConsecutiveFailuresThreshold());
    EXPECT_EQ(10, options.GetMaxRetryOnMemoryFailures());
    EXPECT_EQ(52428800, options.GetMaxFileSizePushContent());
    EXPECT_EQ(0, options.GetMinFileSizePushContent());
    EXPECT_EQ(0, options.GetJobId());
    EXPECT_EQ(0u, options.GetClientId());
    EXPECT_EQ(0u, options.GetApplicationNumber());
    EXPECT_EQ("0", options.GetJobIdString());
    EXPECT_EQ("0", options.GetClientIdString());
    EXPECT_EQ("0", options.GetApplicationNumberString());
    EXPECT_EQ(0u, options.GetSnapArchiveFileID());
    EXPECT_EQ(0u, options.GetArchiveFileFlags());
    EXPECT_EQ(0u, options.GetMaxCollectFileID());
    EXPECT_EQ("", options.GetBaseSolrUrl());
    EXPECT_EQ("", options.GetRestAPISolrUrl());
    EXPECT_TRUE(options.GetIncludeFiltersSet().empty());
    EXPECT_TRUE(options.GetSchemaFieldsMap().empty());
    EXPECT_EQ(26, options.GetVMCatalogOptions().GetFamily());
    EXPECT_EQ(127, options.GetVMCatalogOptions().GetType());
    EXPECT_FALSE(options.IsAborted());
}

// Zero, negative values and the smallest int all clamp to 1, while a positive value such as 250 is
// kept. A bad setting can therefore never turn batching off.
TEST(TransmitterOptionsTest, BatchSizeNeverDropsBelowOne) {
    const struct {
        int nGiven;
        int nExpected;
    } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {std::numeric_limits<int>::min(), 1}, {250, 250}};
    for (const auto &c : cases) {
        CTransmitterOptions options;
        options.SetMaxItemsPerTransaction(c.nGiven);
        // Streaming the input names the failing case, since every case shares this one assertion.
        EXPECT_EQ(c.nExpected, options.GetMaxItemsPerTransaction()) << "given " << c.nGiven;
    }
}

// The string forms follow every setter. A job id beyond 32 bits keeps its sign and all its digits,
// and 4294967295 and 2147483648 print as unsigned values, not as negative ints.
TEST(TransmitterOptionsTest, IdentifiersKeepTheirDecimalText) {
    CTransmitterOptions options;
    options.SetJobId(-9000000000LL);
    options.SetClientId(std::numeric_limits<unsigned int>::max());
    options.SetApplicationNumber(2147483648u);
    EXPECT_EQ(-9000000000LL, options.GetJobId());
    EXPECT_EQ("-9000000000", options.GetJobIdString());
    EXPECT_EQ("4294967295", options.GetClientIdString());
    EXPECT_EQ("2147483648", options.GetApplicationNumberString());

    // Setting the id again must refresh the stored text, so "-9000000000" becomes "77".
    options.SetJobId(77);
    EXPECT_EQ("77", options.GetJobIdString());
}

TEST(TransmitterOptionsTest, RestApiUrlEndsAtTheFirstSolrOfThePath) {
    const struct {
        const char *szBase;
        const char *szRest;
        int nPosition;
    } cases[] = {
        {"http://127.0.0.1:8983/solr/core1/", "http://127.0.0.1:8983/solr", 22},
        // A host named like the engine is never cut: only the path is searched.
        {"http://solrhost:8983/solr/core1", "http://solrhost:8983/solr", 21},
        {"https://solr.example:8983/index/solr/x", "https://solr.example:8983/index/solr", 32},
        {"http://solrhost:8983/index/core1", "http://solrhost:8983/index/core1", -1},
        {"http://solrhost", "http://solrhost", -1},
        {"solrbox:8983/solr/core", "solrbox:8983/solr", 13},
        {"http://host/SOLR/core", "http://host/SOLR/core", -1},
        {"", "", -1},
    };
    for (const auto &c : cases) {
        // Each case captures at level 4 with a fresh capture, so the level-4 line is collected and
        // counts never carry over from the previous case.
        idxtest::LogCapture capture(4);
        CTransmitterOptions options;
        options.SetBaseSolrUrl(c.szBase);
        EXPECT_EQ(c.szBase, options.GetBaseSolrUrl());
        EXPECT_EQ(c.szRest, options.GetRestAPISolrUrl()) << "base " << c.szBase;
        // The exact line, with both the position and the resulting URL, must appear once at level
        // 4, even for the -1 cases.
        std::string strLine =
            "bReplaced:" + std::to_string(c.nPosition) + " REST API URL:" + c.szRest;
        size_t nExact = 0;
        for (const auto &line : capture.Lines()) {
            nExact += (line.nLevel == 4 && line.strText == strLine) ? 1 : 0;
        }
        EXPECT_EQ(1u, nExact) << strLine;
        EXPECT_EQ(c.nPosition >= 0 ? 1u : 0u, capture.Count("I am here")) << c.szBase;
    }
}

// With the capture at level 3 the URL is still derived, but the level-4 line must not be written.
TEST(TransmitterOptionsTest, RestApiUrlLinesAreNotWrittenBelowLevelFour) {
    idxtest::LogCapture capture(3);
    CTransmitterOptions options;
    options.SetBaseSolrUrl("http://127.0.0.1:8983/solr/core1");
    EXPECT_EQ("http://127.0.0.1:8983/solr", options.GetRestAPISolrUrl());
    EXPECT_FALSE(capture.Contains("bReplaced"));
}

TEST(TransmitterOptionsTest, JobQuitFlagAbortsForGood) {
    auto ptrCallback = boost::make_shared<QuitFlagCallback>();
    CTransmitterOptions options;
    options.SetCallback(ptrCallback);
    EXPECT_EQ(ptrCallback, options.GetCallback());

    EXPECT_FALSE(options.IsAborted());
    EXPECT_FALSE(options.IsQuitJobQuitFlagSet());
    ptrCallback->m_bQuit = true;
    EXPECT_TRUE(options.IsQuitJobQuitFlagSet());
    EXPECT_TRUE(options.IsAborted());
    // Snapshot taken so the later calls can show that no further query reached the job.
    int nQueriesWhenAborted = ptrCallback->m_nQueries;

    // The job clears its flag: the record stays aborted and stops asking.
    ptrCallback->m_bQuit = false;
    EXPECT_TRUE(options.IsAborted());
    EXPECT_TRUE(options.IsAborted());
    // Equal counts show that IsAborted answers from its own latched flag without asking the job
    // again.
    EXPECT_EQ(nQueriesWhenAborted, ptrCallback->m_nQueries.load());
    // IsQuitJobQuitFlagSet asks the job directly, so it follows the cleared flag while the record
    // stays aborted.
    EXPECT_FALSE(options.IsQuitJobQuitFlagSet());
}

TEST(TransmitterOptionsTest, AbortEventAbortsForGood) {
    auto ptrCallback = boost::make_shared<QuitFlagCallback>();
    auto ptrEvent = boost::make_shared<FXEvent>(0u);
    CTransmitterOptions options;
    options.SetCallback(ptrCallback);
    options.SetAbortEvent(ptrEvent);

    // Neither the job's flag nor the event: not aborted, and the flag stays clear.
    EXPECT_FALSE(options.IsAborted());
    // It is asked twice to show that a clear flag and an unset event latch nothing.
    EXPECT_FALSE(options.IsAborted());

    // Setting the event is the second abort source, and the record latches it too.
    ptrEvent->Set();
    EXPECT_TRUE(options.IsAborted());
    // Another thread has its own view of the event; the sticky flag answers it anyway.
    bool bSeenElsewhere = false;
    // The lambda captures by reference and the thread is joined before the check, so a plain bool
    // is enough here.
    std::thread other([&] { bSeenElsewhere = options.IsAborted(); });
    other.join();
    EXPECT_TRUE(bSeenElsewhere);
    EXPECT_TRUE(options.IsAborted());
}

TEST(TransmitterOptionsTest, SetAbortedIsSticky) {
    CTransmitterOptions options;
    options.SetAborted(true);
    EXPECT_TRUE(options.IsAborted());
    // SetAborted latches only the record; the job's flag is untouched, so the direct query still
    // says false.
    EXPECT_FALSE(options.IsQuitJobQuitFlagSet());
}

// The job is asked with no lock of the record held: a slow answer holds up no other abort test,
// and the job's code may call back into the transmitter from inside it.
TEST(TransmitterOptionsTest, AbortTestsAskTheJobWithNoLockHeld) {
    // With a meeting size of 2, the two threads' queries must be inside the callback together. If
    // IsAborted held a record lock while asking, the second query would block until the first
    // timed out and Missed would report it.
    auto ptrCallback = boost::make_shared<MeetingCallback>(2);
    CTransmitterOptions options;
    options.SetCallback(ptrCallback);
    std::thread other([&] { EXPECT_FALSE(options.IsAborted()); });
    EXPECT_FALSE(options.IsAborted());
    other.join();
    EXPECT_FALSE(ptrCallback->Missed()) << "one abort test waited for the other's quit query";
}

// Eight threads race over IsAborted while thread 0 calls SetAborted at its 500th query. No thread
// may ever see false after true, and every thread must see the abort.
TEST(TransmitterOptionsTest, ConcurrentAbortTestsAllSeeTheAbortAndKeepIt) {
    auto ptrCallback = boost::make_shared<QuitFlagCallback>();
    CTransmitterOptions options;
    options.SetCallback(ptrCallback);

    std::atomic<int> nAbortedSeen{0};
    std::atomic<bool> bFalseAfterTrue{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Every thread asks until it has seen the abort, then keeps asking a while longer.
            int nAfter = 0;
            bool bSeen = false;
            // The loop ends 200 queries after a thread first sees the abort. The ten-million bound
            // only stops a thread that never sees it, so that case fails on the count instead of
            // hanging.
            for (int i = 0; i < 10000000 && nAfter < 200; ++i) {
                if (t == 0 && i == 500) {
                    options.SetAborted(true);
                }
                bool bAborted = options.IsAborted();
                if (bSeen && !bAborted) {
                    bFalseAfterTrue = true;
                }
                bSeen = bSeen || bAborted;
                // nAfter counts the query that first saw the abort and each query after it.
                nAfter += bSeen ? 1 : 0;
            }
            if (bSeen) {
                ++nAbortedSeen;
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(bFalseAfterTrue.load());
    EXPECT_EQ(8, nAbortedSeen.load());
    EXPECT_TRUE(options.IsAborted());
}

// Each setter replaces the whole collection instead of merging: after {"doc","pdf"} and then
// {"txt"}, only "txt" is left.
TEST(TransmitterOptionsTest, CollectionsAreReplacedWhole) {
    CTransmitterOptions options;
    options.SetIncludeFiltersSet({"doc", "pdf"});
    options.SetIncludeFiltersSet({"txt"});
    EXPECT_EQ((std::set<std::string>{"txt"}), options.GetIncludeFiltersSet());

    options.SetSchemaFieldsMap({{"a", "1"}, {"b", "2"}});
    options.SetSchemaFieldsMap({{"c", "3"}});
    EXPECT_EQ((std::map<std::string, std::string>{{"c", "3"}}), options.GetSchemaFieldsMap());

    std::map<std::string, std::string> mapMounts{{"/mnt/vm1", "C:\\"}};
    options.SetVmMountPathVol(mapMounts);
    // Changing the caller's map after the set must not reach the record, so the stored size stays
    // 1.
    mapMounts["/mnt/vm2"] = "D:\\";
    // The record keeps its own copy and hands out copies.
    EXPECT_EQ(1u, options.GetVmMountPathVol().size());

    options.SetExcludePaths({"/a", "/b"});
    options.SetExcludePaths({"/c"});
    EXPECT_EQ((std::list<std::string>{"/c"}), options.GetExcludePaths());
}

// The catalogue options are copied in on set, so later changes to the caller's object leave the
// stored values alone.
TEST(TransmitterOptionsTest, CatalogueOptionsAreCopiedIn) {
    VirtualServer::VMCatalogOptions catalog;
    catalog.setstring(28, 64, "http://127.0.0.1:81/svc");
    catalog.setint64(0, 63, 2);

    CTransmitterOptions options;
    options.SetVMCatalogOptions(catalog);
    // Writing 5 into the caller's object must leave the stored value at 2.
    catalog.setint64(0, 63, 5);
    EXPECT_EQ(2, options.GetVMCatalogOptions().getint64(63));
    EXPECT_EQ("http://127.0.0.1:81/svc", options.GetVMCatalogOptions().getstring(28, 64));

    // The getter hands out the record's own message.
    options.GetVMCatalogOptions().setint64(0, 63, 9);
    EXPECT_EQ(9, options.GetVMCatalogOptions().getint64(63));
}

} // namespace
