// The restart position, the one-shot engine requests and the commits of the end of a job, over
// real HTTP against the engine stand-in.
#include "transmitter/SolrTransmitter.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "documents/ItemSenderFactory.h"
#include "foundation/FileData.h"
#include "foundation/Locks.h"
#include "platform/Bag.h"
#include "platform/JobClients.h"
#include "platform/testing/JobManager.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/ThreadCreation.h"
#include "platform/testing/VirtualClock.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestTransmitter.h"
#include "tests/support/engine/EngineStub.h"
#include "tests/support/engine/EngineWorkerRig.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterConfigurationBagId.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::EngineRequest;
using idxtest::EngineRoute;
using idxtest::EngineScript;
using idxtest::EngineStub;

namespace {

typedef SXTransmitterConfigurationBagId BagId;

const long long kJobId = 77;
const char kClientName[] = "client-7";

bool HasText(const CKyError &error, const std::string &strText) {
    return error.AsString().find(strText) != std::string::npos;
}

// The library's own transmitter (engine workers from its own factory), with its state in reach.
class EngineTransmitter : public CSolrTransmitter {
public:
    explicit EngineTransmitter(eIDX_Transmitter_Type eType) : CSolrTransmitter(eType) {}
    CSolrTransmitterPrivate &State() { return *m_ptrSolrTransmitterPrivate; }
};

// A worker of the library whose start hook, once the worker is ready, pings the engine: a
// request that fails there fails during the start that launched the worker.
class PingingStartWorker : public idxtest::InspectableSolrWorker {
public:
    using InspectableSolrWorker::InspectableSolrWorker;
    ~PingingStartWorker() override { StopBeforeDestruction(); }
    void OnStart() override {
        InspectableSolrWorker::OnStart();
        Exchange().Ping(GetTransmitterOptions()->GetBaseSolrUrl() + "admin/ping");
    }
};

class PingingStartTransmitter : public EngineTransmitter {
public:
    PingingStartTransmitter() : EngineTransmitter(eIDX_Transmitter_Solr) {}
    IIdxTransmitterThreadPtr GetIdxTransmitterThreadObj() override {
        return boost::make_shared<PingingStartWorker>(m_ptrSolrTransmitterPrivate,
                                                      m_ptrSolrTransmitterPrivate->m_ptrOptions,
                                                      &MakeItemSender);
    }
};

class SolrTransmitterRestartTest : public ::testing::Test {
protected:
    // A transmitter whose option record points at the stand-in, as the translation would set it.
    std::unique_ptr<EngineTransmitter>
    MakeTransmitter(eIDX_Transmitter_Type eType = eIDX_Transmitter_Solr) {
        return PointAtEngine(std::make_unique<EngineTransmitter>(eType));
    }
    template <typename TTransmitter>
    std::unique_ptr<TTransmitter> PointAtEngine(std::unique_ptr<TTransmitter> ptrTransmitter) {
        CTransmitterOptions &options = *ptrTransmitter->State().m_ptrOptions;
        options.SetBaseSolrUrl(m_engine.BaseUrl());
        options.SetCompleteSolrUrl(m_engine.UpdateUrl());
        options.SetAuditSolrUrl(m_engine.AuditUrl());
        options.SetJobId(kJobId);
        options.SetSolrClientName(kClientName);
        options.SetSubClientDir(m_dir.Path());
        return ptrTransmitter;
    }

    // The option bag an index-engine initializer writes, pointing at the stand-in.
    CBagPtr MakeBag() {
        CBagPtr ptrBag = boost::make_shared<CBag>();
        ptrBag->Write(BagId::idUpdateUrl, m_engine.UpdateUrl());
        ptrBag->Write(BagId::idBaseSolrUrl, m_engine.BaseUrl());
        ptrBag->Write(BagId::idCompleteSolrUrl, m_engine.UpdateUrl());
        ptrBag->Write(BagId::idAuditSolrUrl, m_engine.AuditUrl());
        ptrBag->Write(BagId::idSolrClientName, std::string(kClientName));
        ptrBag->Write(BagId::idJobId, kJobId);
        ptrBag->Write(BagId::idSubClientDir, m_dir.Path());
        return ptrBag;
    }

    void PutRestartDocument(const std::string &strKey, long long llJobId, int nCollectId,
                            const std::string &strOffset) {
        std::map<std::string, std::string> mapFields = {
            {"contentid", strKey},
            {"JobId", std::to_string(llJobId)},
            {"CollectId", std::to_string(nCollectId)},
        };
        if (!strOffset.empty()) {
            mapFields["CollectOffset"] = strOffset;
        }
        m_engine.PutDocument(mapFields);
    }

    // The select URL of the restart query for one collect id, as the stand-in received it.
    std::string SelectUrlOf(const EngineRequest &request) const {
        return m_engine.HostUrl() + request.strPath + "?" + request.strQuery;
    }

    // The update requests of one core, body by body.
    std::vector<std::string> UpdateBodies(const std::string &strCore) const {
        std::vector<std::string> vecBodies;
        for (const EngineRequest &request : m_engine.Requests(EngineRoute::Update)) {
            if (request.strCore == strCore) {
                vecBodies.push_back(request.strBody);
            }
        }
        return vecBodies;
    }

    // The end-of-job waits (one second between polls, 100 ms per stopped worker) cost nothing.
    idxtest::VirtualClock m_clock;
    idxtest::JobManager m_job;
    idxtest::TempDir m_dir;
    EngineStub m_engine;
};

} // namespace

TEST_F(SolrTransmitterRestartTest, RestartStringHoldsTheLargestOffsetOfTheJobForEachCollectId) {
    PutRestartDocument("a", kJobId, 1, "100");
    PutRestartDocument("b", kJobId, 1, "4096");
    PutRestartDocument("c", kJobId, 3, "1200");
    PutRestartDocument("d", kJobId, 3, "5");
    // Another job's documents never count, however large their offsets.
    PutRestartDocument("e", kJobId + 1, 1, "999999");
    PutRestartDocument("f", kJobId + 1, 2, "50");
    auto ptrTransmitter = MakeTransmitter();
    idxtest::LogCapture capture(3);

    std::string strRestart;
    ASSERT_FALSE(ptrTransmitter->GetRestartString(3, strRestart).IsError());
    EXPECT_EQ("-o 1|4096@3|1200", strRestart);

    // Per collect id the ping of the dynamic-TPPM check, then the query. The base URL ends
    // with "/": the ping keeps it, the query drops it before "/select".
    std::string strBase = m_engine.BaseUrl();
    ASSERT_EQ('/', strBase.back());
    strBase.pop_back();
    std::vector<EngineRequest> vecRequests = m_engine.Requests();
    ASSERT_EQ(6u, vecRequests.size());
    for (int nId = 1; nId <= 3; ++nId) {
        SCOPED_TRACE(nId);
        const EngineRequest &ping = vecRequests[2 * (nId - 1)];
        const EngineRequest &select = vecRequests[2 * (nId - 1) + 1];
        EXPECT_EQ(EngineRoute::Ping, ping.eRoute);
        EXPECT_EQ(m_engine.PingUrl(), m_engine.HostUrl() + ping.strPath);
        EXPECT_EQ(EngineRoute::Select, select.eRoute);
        EXPECT_EQ("GET", select.strMethod);
        EXPECT_EQ(strBase + "/select?q=CollectId:" + std::to_string(nId) +
                      "%20AND%20JobId:77&wt=json&rows=1&sort=CollectOffset%20desc",
                  SelectUrlOf(select));
        EXPECT_EQ("", select.strBody);
    }
    EXPECT_EQ(1u, capture.CountAtLevel("On restart using BaseSolrUrl=[" + m_engine.PingUrl() +
                                           "], GetSolrClientName=[client-7]",
                                       0));
    EXPECT_EQ(1u, capture.CountAtLevel("Restart string from solr engine [-o 1|4096@3|1200]", 3));
}

TEST_F(SolrTransmitterRestartTest, NoPairGivesTheEmptyText) {
    struct Case {
        int nCollectIds;
        size_t nRequests;
    };
    // The stand-in holds documents of another job only.
    PutRestartDocument("other", kJobId + 1, 1, "10");
    for (const Case &c : {Case{0, 0}, Case{-4, 0}, Case{2, 4}}) {
        SCOPED_TRACE(c.nCollectIds);
        m_engine.ClearRequests();
        auto ptrTransmitter = MakeTransmitter();
        std::string strRestart;
        EXPECT_FALSE(ptrTransmitter->GetRestartString(c.nCollectIds, strRestart).IsError());
        EXPECT_EQ("", strRestart);
        EXPECT_EQ(c.nRequests, m_engine.RequestCount());
    }
}

TEST_F(SolrTransmitterRestartTest, AFailureAtOneCollectIdFailsTheWholeQueryWithAnEmptyText) {
    struct Case {
        const char *szName;
        EngineRoute eRoute; // the route that misbehaves on its second request (collect id 2)
        EngineScript script;
        const char *szMessage;
    };
    auto Answer = [](const std::string &strBody) {
        EngineScript script;
        script.nStatus = 200;
        script.strBody = strBody;
        script.strContentType = "application/json";
        return script;
    };
    EngineScript failed;
    failed.nStatus = 500;
    failed.strBody = EngineStub::ErrorAnswer(500, "Scripted failure");
    EngineScript dropped;
    dropped.bDrop = true;
    EngineScript pingDown;
    pingDown.nStatus = 503;
    pingDown.strBody = EngineStub::ErrorAnswer(503, "Scripted failure");
    const Case cases[] = {
        {"ping refused", EngineRoute::Ping, pingDown, "TQLibCurlDynamiceTppmCheck failed"},
        {"ping dropped", EngineRoute::Ping, dropped, "TQLibCurlDynamiceTppmCheck failed"},
        {"query refused", EngineRoute::Select, failed, "TQLibCurlSendHttpReq2 failed"},
        {"query dropped", EngineRoute::Select, dropped, "TQLibCurlSendHttpReq2 failed"},
        {"not JSON", EngineRoute::Select, Answer("CollectId=2"), "Unserialize failed"},
        {"JSON but no object", EngineRoute::Select, Answer("[1,2]"), "Unserialize failed"},
        {"no response", EngineRoute::Select, Answer(R"({"responseHeader":{"status":0}})"),
         "FindObjectValue failed"},
        {"no docs", EngineRoute::Select, Answer(R"({"response":{"numFound":0}})"),
         "FindArrayValue failed"},
        {"docs not an array", EngineRoute::Select, Answer(R"({"response":{"docs":{}}})"),
         "FindArrayValue failed"},
        {"document without CollectId", EngineRoute::Select,
         Answer(R"({"response":{"docs":[{"CollectOffset":5}]}})"), "GetIntValue failed"},
        {"CollectId beyond 32 bits", EngineRoute::Select,
         Answer(R"({"response":{"docs":[{"CollectId":4294967298,"CollectOffset":5}]}})"),
         "GetIntValue failed"},
        // The query asks for one document: an answer beyond 1 MiB is refused, never held.
        {"answer beyond 1 MiB", EngineRoute::Select,
         Answer(R"({"response":{"docs":[]},"pad":")" + std::string(2 * 1024 * 1024, 'x') + R"("})"),
         "TQLibCurlSendHttpReq2 failed"},
    };
    PutRestartDocument("first", kJobId, 1, "4096");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        m_engine.ClearScripts();
        m_engine.ClearRequests();
        // Collect id 1 is answered as usual, so the failure comes after a pair was written.
        m_engine.Script(c.eRoute, EngineScript());
        m_engine.Script(c.eRoute, c.script);
        auto ptrTransmitter = MakeTransmitter();
        idxtest::LogCapture capture(0);

        std::string strRestart;
        CKyError error = ptrTransmitter->GetRestartString(3, strRestart);
        EXPECT_TRUE(error.IsError());
        EXPECT_TRUE(HasText(error, c.szMessage)) << error.AsString();
        EXPECT_EQ("", strRestart);
        // Nothing is asked about collect id 3.
        EXPECT_EQ(c.eRoute == EngineRoute::Ping ? 1u : 2u,
                  m_engine.Requests(EngineRoute::Select).size());
        EXPECT_EQ(c.eRoute == EngineRoute::Ping ? 1u : 0u,
                  capture.CountAtLevel("Failed to decide if dynamictppm option must be used", -1));
        EXPECT_FALSE(capture.Contains("Restart string from solr engine"));
    }
}

TEST_F(SolrTransmitterRestartTest, NegativeOrMissingStoredOffsetFailsInsteadOfWrapping) {
    struct Case {
        const char *szName;
        const char *szOffset; // "" stores no CollectOffset at all
    };
    for (const Case &c : {Case{"negative", "-5"}, Case{"missing", ""}}) {
        SCOPED_TRACE(c.szName);
        m_engine.ClearDocuments();
        PutRestartDocument("first", kJobId, 1, "4096");
        PutRestartDocument("bad", kJobId, 2, c.szOffset);
        auto ptrTransmitter = MakeTransmitter();

        std::string strRestart = "-o 9|9";
        CKyError error = ptrTransmitter->GetRestartString(2, strRestart);
        EXPECT_TRUE(error.IsError());
        EXPECT_TRUE(HasText(error, "GetUInt64Value failed, CollectOffset of CollectId [2]"))
            << error.AsString();
        EXPECT_EQ("", strRestart);
    }
}

TEST_F(SolrTransmitterRestartTest, LiveCrawlRestartStringIsTheOneTheJobKeeps) {
    m_job.SetRestartString("-o 1|10@2|0@3|7");
    TQBkpJobClient backupJobClient;
    struct Case {
        TQBkpJobClient *pClient;
        const char *szExpected;
    };
    for (const Case &c : {Case{&backupJobClient, "-o 1|10@2|0@3|7"}, Case{nullptr, ""}}) {
        SCOPED_TRACE(c.szExpected);
        auto ptrTransmitter = MakeTransmitter(eIDX_Transmitter_LiveCrawl);
        ptrTransmitter->SetBackupJobClient(c.pClient);

        std::string strRestart = "left over";
        EXPECT_FALSE(ptrTransmitter->GetRestartString(5, strRestart).IsError());
        EXPECT_EQ(c.szExpected, strRestart);
    }
    EXPECT_EQ(0u, m_engine.RequestCount());
}

TEST_F(SolrTransmitterRestartTest, ControlRequestsGoToTheEngineFollowedByACommit) {
    struct Case {
        const char *szName;
        std::function<CKyError(CSolrTransmitter &)> fnRequest;
        EngineRoute eRoute;
        const char *szCore;
        const char *szBody; // nullptr: not compared here
    };
    const Case cases[] = {
        {"clear data source", [](CSolrTransmitter &t) { return t.ClearDataSource("fs-data-7"); },
         EngineRoute::Update, EngineStub::kMainCore,
         "<delete><query>data_source:fs\\-data\\-7</query></delete>"},
        {"prune audit source",
         [](CSolrTransmitter &t) { return t.PruneAuditSource("2024-01-01T00:00:00Z", "12"); },
         EngineRoute::Update, EngineStub::kAuditCore,
         "<delete><query>ApplicationId:12 AND EventTime:[* TO 2024-01-01T00:00:00Z]</query>"
         "</delete>"},
        {"sync audit and main source",
         [](CSolrTransmitter &t) { return t.SyncAuditAndMainSource(3, "12"); },
         EngineRoute::MonitoringSync, "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        m_engine.ClearRequests();
        // The one-shot requests do not depend on the transmitter's type or on its start.
        auto ptrTransmitter = MakeTransmitter(eIDX_Transmitter_LogWriter);

        EXPECT_FALSE(c.fnRequest(*ptrTransmitter).IsError());
        std::vector<EngineRequest> vecRequests;
        for (const EngineRequest &request : m_engine.Requests()) {
            if (request.eRoute != EngineRoute::Ping) {
                vecRequests.push_back(request);
            }
        }
        ASSERT_EQ(2u, vecRequests.size());
        EXPECT_EQ(c.eRoute, vecRequests[0].eRoute);
        EXPECT_EQ(c.szCore, vecRequests[0].strCore);
        EXPECT_EQ(EngineRoute::Update, vecRequests[1].eRoute);
        EXPECT_EQ(EngineStub::kMainCore, vecRequests[1].strCore);
        EXPECT_EQ("<commit />", vecRequests[1].strBody);
        if (c.szBody) {
            EXPECT_EQ(c.szBody, vecRequests[0].strBody);
        }
        EXPECT_FALSE(ptrTransmitter->State().Life().IsQueueCreated());
    }
}

// A clear of a data source that the engine does not take is the caller's error, and no commit
// follows it; the worker's error line stays.
TEST_F(SolrTransmitterRestartTest, ClearDataSourceReturnsTheEnginesRefusal) {
    struct Case {
        int nStatus;
        uint32_t nError;
    };
    for (const Case &c : {Case{400, 400}, Case{503, 774}}) {
        SCOPED_TRACE(c.nStatus);
        m_engine.ClearRequests();
        m_engine.ClearDocuments();
        m_engine.PutDocument({{"contentid", "k1"}, {"data_source", "ds1"}});
        m_engine.FailNext(EngineRoute::Update, 1, c.nStatus,
                          EngineStub::ErrorAnswer(c.nStatus, "no field name specified in query"));
        auto ptrTransmitter = MakeTransmitter();
        idxtest::LogCapture capture(0);

        const CKyError error = ptrTransmitter->ClearDataSource("ds1");

        EXPECT_TRUE(FXErrorUtil::IsWin32(error, c.nError)) << error.AsString();
        EXPECT_TRUE(HasText(error, "status=[" + std::to_string(c.nStatus) + "]"))
            << error.AsString();
        EXPECT_EQ(1u, capture.CountAtLevel("Failed to delete data source content, error=", -1));
        EXPECT_EQ(std::vector<std::string>{"<delete><query>data_source:ds1</query></delete>"},
                  UpdateBodies(EngineStub::kMainCore));
        EXPECT_EQ(0, m_engine.CommitCount());
        EXPECT_TRUE(m_engine.Document("k1").has_value());
        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        m_engine.ClearScripts();
    }
}

TEST_F(SolrTransmitterRestartTest, EnginePingAnswersWhetherTheEngineIsUp) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->State().SetUp().m_bDataConfiguredFromBag = true;

    bool bRunning = false;
    EXPECT_FALSE(ptrTransmitter->IsSolrEngineRunning(bRunning).IsError());
    EXPECT_TRUE(bRunning);
    EXPECT_FALSE(m_engine.Requests(EngineRoute::Ping).empty());

    m_engine.Stop();
    bRunning = true;
    CKyError error = ptrTransmitter->IsSolrEngineRunning(bRunning);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1168));
    EXPECT_TRUE(HasText(error, "Solr ping request to server failed"));
    // The error itself names the URL asked, so that a host that reads only the error can act.
    EXPECT_TRUE(HasText(error, "Solr ping request to server failed, URL[" + m_engine.PingUrl() +
                                   "], error="))
        << error.AsString();
    EXPECT_FALSE(bRunning);
}

TEST_F(SolrTransmitterRestartTest, AFailedPingsErrorNamesTheUrlAskedAndTheTransportsReason) {
    // Nothing listens: the error carries what the HTTP client said of the connection.
    {
        idxtest::RefusingPort refusing;
        ASSERT_NE(0, refusing.Port());
        auto ptrTransmitter = MakeTransmitter();
        ptrTransmitter->State().SetUp().m_bDataConfiguredFromBag = true;
        ptrTransmitter->State().m_ptrOptions->SetBaseSolrUrl(refusing.Url("/solr/collection1/"));

        bool bRunning = true;
        const CKyError error = ptrTransmitter->IsSolrEngineRunning(bRunning);
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1168)) << error.AsString();
        EXPECT_FALSE(bRunning);
        EXPECT_EQ(0u,
                  error.AsString().find("Win32=1168 Solr ping request to server failed, URL[" +
                                        refusing.Url("/solr/collection1/admin/ping") + "], error="))
            << error.AsString();
        EXPECT_TRUE(HasText(error, "curl error 7:")) << error.AsString();
    }
    // The engine answers the ping with 500: the error carries the status and the engine's words.
    {
        m_engine.FailNext(EngineRoute::Ping, -1, 500,
                          EngineStub::ErrorAnswer(500, "core collection1 is not loaded"));
        auto ptrTransmitter = MakeTransmitter();
        ptrTransmitter->State().SetUp().m_bDataConfiguredFromBag = true;

        bool bRunning = true;
        const CKyError error = ptrTransmitter->IsSolrEngineRunning(bRunning);
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1168)) << error.AsString();
        EXPECT_FALSE(bRunning);
        EXPECT_EQ(0u, error.AsString().find("Win32=1168 Solr ping request to server failed, URL[" +
                                            m_engine.PingUrl() + "], error="))
            << error.AsString();
        EXPECT_TRUE(HasText(error, "status=[500]")) << error.AsString();
        EXPECT_TRUE(HasText(error, "core collection1 is not loaded")) << error.AsString();
        EXPECT_FALSE(m_engine.Requests(EngineRoute::Ping).empty());
        m_engine.ClearScripts();
    }
}

TEST_F(SolrTransmitterRestartTest, ABaseUrlWithoutItsClosingSlashFailsThePingsThatNameTheUrlAsked) {
    // "admin/ping" is appended to the base URL as it is: without its "/" the core's name and the
    // handler's run together, and every ping is refused by the engine.
    std::string strBase = m_engine.BaseUrl();
    ASSERT_EQ('/', strBase.back());
    strBase.pop_back();
    const std::string strAsked = strBase + "admin/ping";
    PutRestartDocument("a", kJobId, 1, "100");
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->State().SetUp().m_bDataConfiguredFromBag = true;
    ptrTransmitter->State().m_ptrOptions->SetBaseSolrUrl(strBase);
    idxtest::LogCapture capture(0);

    bool bRunning = true;
    EXPECT_TRUE(FXErrorUtil::IsWin32(ptrTransmitter->IsSolrEngineRunning(bRunning), 1168));
    EXPECT_FALSE(bRunning);
    std::string strRestart;
    EXPECT_TRUE(ptrTransmitter->GetRestartString(1, strRestart).IsError());

    // Each failed ping's error line names the URL it asked, so the missing "/" shows there.
    for (const char *szLine : {"Solr ping request to server failed, URL[",
                               "Failed to decide if dynamictppm option must be used, URL["}) {
        EXPECT_EQ(1u, capture.CountAtLevel(szLine + strAsked + "]", -1)) << szLine;
    }
}

TEST_F(SolrTransmitterRestartTest, EnginePingTranslatesTheOptionsFirstWhenNotYetDone) {
    // An empty record: only the translation of the bag can point the ping at the engine.
    auto ptrTransmitter = std::make_unique<EngineTransmitter>(eIDX_Transmitter_Solr);
    CSolrTransmitterPrivate &state = ptrTransmitter->State();
    ASSERT_FALSE(ptrTransmitter->SetOptions(MakeBag()).IsError());

    bool bRunning = false;
    EXPECT_FALSE(ptrTransmitter->IsSolrEngineRunning(bRunning).IsError());
    EXPECT_TRUE(bRunning);
    EXPECT_TRUE(state.IsDataConfiguredFromBag());
    EXPECT_EQ(m_engine.BaseUrl(), state.m_ptrOptions->GetBaseSolrUrl());
    EXPECT_FALSE(m_engine.Requests(EngineRoute::Ping).empty());

    // A bag the translation refuses: its error comes back and the flag is not touched.
    auto ptrRefused = std::make_unique<EngineTransmitter>(eIDX_Transmitter_Solr);
    CBagPtr ptrBag = MakeBag();
    ptrBag->Remove(BagId::idUpdateUrl);
    ASSERT_FALSE(ptrRefused->SetOptions(ptrBag).IsError());
    m_engine.ClearRequests();
    bRunning = true;
    CKyError error = ptrRefused->IsSolrEngineRunning(bRunning);
    EXPECT_TRUE(error.IsError());
    EXPECT_FALSE(FXErrorUtil::IsWin32(error, 1168));
    EXPECT_TRUE(bRunning);
    EXPECT_FALSE(ptrRefused->State().IsDataConfiguredFromBag());
    EXPECT_TRUE(m_engine.Requests().empty());
}

TEST_F(SolrTransmitterRestartTest, EnginePingDoesNotTranslateAgainOnceTheQueueExists) {
    // The index-log translation never marks the options as translated: the queue, made by the
    // first Start and kept after a Stop, keeps the ping from rewriting the record that the
    // workers, the performance log thread and the job's queueing threads read.
    auto ptrTransmitter =
        std::make_unique<idxtest::TestSolrTransmitter>(eIDX_Transmitter_LogWriter);
    CSolrTransmitterPrivate &state = ptrTransmitter->State();
    state.m_ptrOptions->SetBaseSolrUrl(m_engine.BaseUrl());
    CBagPtr ptrBag = boost::make_shared<CBag>();
    ptrBag->Write(BagId::idJobId, 5LL);
    ptrBag->Write(BagId::idSubClientDir, m_dir.Path());
    ASSERT_FALSE(ptrTransmitter->SetOptions(ptrBag).IsError());

    bool bRunning = false;
    EXPECT_FALSE(ptrTransmitter->IsSolrEngineRunning(bRunning).IsError());
    EXPECT_TRUE(bRunning);
    EXPECT_EQ(5, state.m_ptrOptions->GetJobId());

    ptrBag->Write(BagId::idJobId, 6LL);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(6, state.m_ptrOptions->GetJobId());

    ptrBag->Write(BagId::idJobId, 7LL);
    EXPECT_FALSE(ptrTransmitter->IsSolrEngineRunning(bRunning).IsError());
    EXPECT_TRUE(bRunning);
    EXPECT_EQ(6, state.m_ptrOptions->GetJobId());

    // Nor once the workers are gone: the job's threads may still queue after a Stop.
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
    EXPECT_FALSE(ptrTransmitter->IsSolrEngineRunning(bRunning).IsError());
    EXPECT_TRUE(bRunning);
    EXPECT_EQ(6, state.m_ptrOptions->GetJobId());
}

TEST_F(SolrTransmitterRestartTest, CommitIsPostedOnlyOnceSomethingWasQueuedAndAgainAtDestruction) {
    {
        auto ptrTransmitter = MakeTransmitter();
        // No worker: the queued item stays, and only the commits reach the engine.
        ASSERT_FALSE(ptrTransmitter->SetNumberofTransmitterThreads(0).IsError());
        ASSERT_FALSE(ptrTransmitter->Start().IsError());

        EXPECT_FALSE(ptrTransmitter->Commit().IsError());
        EXPECT_EQ(0, m_engine.CommitCount());

        ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeTestItem("/c/one")).IsError());
        EXPECT_FALSE(ptrTransmitter->Commit().IsError());
        EXPECT_EQ(1, m_engine.CommitCount());
        EXPECT_EQ(std::vector<std::string>{"<commit />"}, UpdateBodies(EngineStub::kMainCore));
    }
    // The destructor's pass: the wait fails (an item and no worker), Stop asks for the folder
    // statistics, and the commit is posted again.
    EXPECT_EQ(2, m_engine.CommitCount());
    EXPECT_EQ(1u, m_engine.Requests(EngineRoute::FolderStats).size());
}

TEST_F(SolrTransmitterRestartTest, WaitAndCommitEndsAJobWithOneCommitAndOneFolderStatistics) {
    {
        auto ptrTransmitter = MakeTransmitter();
        ASSERT_FALSE(ptrTransmitter->SetNumberofTransmitterThreads(2).IsError());
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        // Polls on the virtual clock cost almost nothing: the workers' real time must not add
        // up to a time-out.
        ptrTransmitter->State().SetUp().m_nQueueTimeoutInMins = 600;
        for (int i = 0; i < 5; ++i) {
            ASSERT_FALSE(
                ptrTransmitter->AddToQueue(idxtest::MakeTestItem("/w/" + std::to_string(i)))
                    .IsError());
        }

        EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
        EXPECT_EQ(0u, ptrTransmitter->State().GetQueueLength());
        EXPECT_TRUE(ptrTransmitter->State().GetWorkers().empty());
        EXPECT_EQ(1, m_engine.CommitCount());
        EXPECT_EQ(1u, m_engine.Requests(EngineRoute::FolderStats).size());
        EXPECT_TRUE(ptrTransmitter->State().RunState().m_bFolderStatsSent);
    }
    // The second pass commits again but sends the folder statistics only once.
    EXPECT_EQ(2, m_engine.CommitCount());
    EXPECT_EQ(1u, m_engine.Requests(EngineRoute::FolderStats).size());
}

// A transmitter whose start failed (here: no subclient folder to keep its failures file in) has
// run no job: its end posts neither folder statistics nor a commit, and an item the host goes on
// to queue is refused as before any start, so that nothing is sent.
TEST_F(SolrTransmitterRestartTest, ATransmitterWhoseStartFailedPostsNothingAtItsEnd) {
    for (bool bQueueAnItem : {false, true}) {
        SCOPED_TRACE(bQueueAnItem);
        m_engine.ClearRequests();
        {
            auto ptrTransmitter = MakeTransmitter();
            ptrTransmitter->State().m_ptrOptions->SetSubClientDir(m_dir.Path() + "/missing");
            ptrTransmitter->State().SetUp().m_nQueueTimeoutInMins = 600;
            ASSERT_TRUE(ptrTransmitter->Start().IsError());
            ASSERT_EQ(ptrTransmitter->GetSolrFailureReason(),
                      "Failed to open solr failures file. ");
            if (bQueueAnItem) {
                EXPECT_TRUE(FXErrorUtil::IsWin32(
                    ptrTransmitter->AddToQueue(idxtest::MakeTestItem("/f/one")), 774));
            }
            EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
        }
        // The host's end and the destructor's pass.
        EXPECT_TRUE(m_engine.Requests(EngineRoute::FolderStats).empty());
        EXPECT_EQ(0, m_engine.CommitCount());
        EXPECT_TRUE(UpdateBodies(EngineStub::kMainCore).empty());
    }
}

// A failed start leaves nothing behind that a later one would trip over: once the folder
// exists, the next Start opens the failures file, so that an item the engine refuses is listed
// and counted, and the job's end posts the folder statistics and commits as after any start.
TEST_F(SolrTransmitterRestartTest, AStartAfterAFailedOneRunsTheWholeStartAndItsJobEndsAsAnyOther) {
    const std::string strFolder = m_dir.Path() + "/later";
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->State().m_ptrOptions->SetSubClientDir(strFolder);
    ptrTransmitter->State().m_ptrOptions->SetPushOnlyMetaData(true);
    ASSERT_TRUE(ptrTransmitter->Start().IsError());
    ASSERT_TRUE(ptrTransmitter->Start().IsError());
    EXPECT_TRUE(
        FXErrorUtil::IsWin32(ptrTransmitter->AddToQueue(idxtest::MakeTestItem("/f/early")), 774));

    ASSERT_FALSE(FXFile::CreateDirectory(strFolder, false).IsError());
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // A badly formed request is not tried again: its item fails.
    m_engine.FailNext(EngineRoute::Update, 1, 400);
    ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeTestItem("/f/refused")).IsError());
    EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());

    EXPECT_EQ(1, ptrTransmitter->GetFailedItemCount());
    EXPECT_EQ("/f/refused\n", idxtest::ReadWholeFile(strFolder + "/SolrScanFailures.tqf"));
    EXPECT_EQ(1u, m_engine.Requests(EngineRoute::FolderStats).size());
    EXPECT_EQ(1, m_engine.CommitCount());
}

// What fails during a good Start after a failed one belongs to the good one, and what failed in a
// run before a Stop stays after a restart that failed and a good one: the job is told of either
// with the push-failed flag and its reason.
TEST_F(SolrTransmitterRestartTest, AGoodStartAfterAFailedOneKeepsWhatFailedBeforeAndDuringIt) {
    idxtest::ThreadCreationFaults faults;
    {
        SCOPED_TRACE("the ping of a good start's worker fails, after a start that failed");
        auto ptrTransmitter = PointAtEngine(std::make_unique<PingingStartTransmitter>());
        const std::string strFolder = m_dir.Path() + "/later";
        ptrTransmitter->State().m_ptrOptions->SetSubClientDir(strFolder);
        m_engine.FailNext(EngineRoute::Ping, -1, 500);
        const CKyError failed = ptrTransmitter->Start();
        ASSERT_TRUE(failed.IsError());
        // The failed Start's error names the list; its reason is the first failure, the ping.
        EXPECT_NE(std::string::npos, failed.AsString().find("Failed to open solr failures file"));
        EXPECT_EQ(0u, ptrTransmitter->GetSolrFailureReason().find("the ping request to ["))
            << ptrTransmitter->GetSolrFailureReason();

        ASSERT_FALSE(FXFile::CreateDirectory(strFolder, false).IsError());
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        const std::string strReason = ptrTransmitter->GetSolrFailureReason();
        EXPECT_EQ(0u, strReason.find("the ping request to [" + m_engine.PingUrl() +
                                     "] failed, status=[500]"))
            << strReason;
        m_engine.ClearScripts();
    }
    {
        SCOPED_TRACE("an item refused in a run, then a Stop, a restart that fails, a good one");
        auto ptrTransmitter = MakeTransmitter();
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        m_engine.FailNext(EngineRoute::Update, 1, 400);
        ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeTestItem("/n/refused")).IsError());
        EXPECT_FALSE(ptrTransmitter->WaitForQueueToEmpty().IsError());
        const std::string strRefused = ptrTransmitter->GetSolrFailureReason();
        EXPECT_NE(std::string::npos, strRefused.find("status=[400]")) << strRefused;
        ASSERT_FALSE(ptrTransmitter->Stop().IsError());

        faults.FailAfter(0, 1, idxtest::EThreadCreationFault::eSystemError);
        ASSERT_TRUE(ptrTransmitter->Start().IsError());
        faults.Reset();
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        EXPECT_EQ(strRefused, ptrTransmitter->GetSolrFailureReason());
        EXPECT_EQ(1, ptrTransmitter->GetFailedItemCount());
    }
}

// The end of a job commits what a good start sent, whatever a later start did: a run that sent a
// document, its Stop and a restart that failed end with one "<commit />".
TEST_F(SolrTransmitterRestartTest, ARestartThatFailsLeavesTheCommitOfTheRunBeforeIt) {
    idxtest::ThreadCreationFaults faults;
    auto ptrTransmitter = MakeTransmitter();
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeTestItem("/c/sent")).IsError());
    EXPECT_FALSE(ptrTransmitter->WaitForQueueToEmpty().IsError());
    EXPECT_EQ(1u, m_engine.DocumentCount());
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());

    faults.FailAfter(0, 1, idxtest::EThreadCreationFault::eSystemError);
    ASSERT_TRUE(ptrTransmitter->Start().IsError());
    faults.Reset();
    EXPECT_FALSE(ptrTransmitter->Commit().IsError());
    EXPECT_EQ(1, m_engine.CommitCount());
}

// The engine's route is learnt once per start, by its first worker (the GET of the engine's ping
// URL; the others take it from there), and kept by a restart after a Stop. A start that fails
// does not keep it, whatever failed it once its first worker had asked: the next Start asks the
// engine again.
TEST_F(SolrTransmitterRestartTest, AStartAfterAFailedOneAsksTheEngineForItsRouteAgain) {
    idxtest::ThreadCreationFaults faults;
    const std::string strLater = m_dir.Path() + "/later";
    struct Case {
        const char *szCase;
        std::function<void(EngineTransmitter &)> fnBreak;
        std::function<void()> fnMend;
    };
    const Case cases[] = {
        {"the failures list cannot be opened",
         [&](EngineTransmitter &transmitter) {
             transmitter.State().m_ptrOptions->SetSubClientDir(strLater);
         },
         [&] { ASSERT_FALSE(FXFile::CreateDirectory(strLater, false).IsError()); }},
        {"the second worker's thread cannot be made",
         [&](EngineTransmitter &) {
             faults.FailAfter(1, 1, idxtest::EThreadCreationFault::eSystemError);
         },
         [&] { faults.Reset(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szCase);
        auto ptrTransmitter = MakeTransmitter();
        ASSERT_FALSE(ptrTransmitter->SetNumberofTransmitterThreads(2).IsError());
        c.fnBreak(*ptrTransmitter);
        m_engine.ClearRequests();
        ASSERT_TRUE(ptrTransmitter->Start().IsError());
        EXPECT_EQ(1u, m_engine.Requests(EngineRoute::Ping).size());

        c.fnMend();
        m_engine.ClearRequests();
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        EXPECT_EQ(1u, m_engine.Requests(EngineRoute::Ping).size());

        ASSERT_FALSE(ptrTransmitter->Stop().IsError());
        m_engine.ClearRequests();
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        EXPECT_TRUE(m_engine.Requests(EngineRoute::Ping).empty());
        ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeTestItem("/r/sent")).IsError());
        EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
        EXPECT_EQ(0, ptrTransmitter->GetFailedItemCount());
    }
}

// A commit in the middle of a job moves the restart position (the largest offset of the job that
// the engine holds) past every item sent so far: the items listed as failed meanwhile are on the
// disk when the engine receives the commit, so that a later attempt that starts after them still
// finds them listed.
TEST_F(SolrTransmitterRestartTest, ACommitInTheMiddleOfAJobFindsTheFailuresListOnTheDisk) {
    auto ptrTransmitter = MakeTransmitter();
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ptrTransmitter->State().SetUp().m_nQueueTimeoutInMins = 600;
    // A badly formed request is not tried again: its item fails.
    m_engine.FailNext(EngineRoute::Update, 1, 400);
    ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeTestItem("/m/refused")).IsError());
    ASSERT_FALSE(ptrTransmitter->WaitForQueueToEmpty().IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeTestItem("/m/sent")).IsError());
    ASSERT_FALSE(ptrTransmitter->WaitForQueueToEmpty().IsError());
    ASSERT_EQ(1, ptrTransmitter->GetFailedItemCount());
    ASSERT_EQ(1u, m_engine.DocumentCount());

    CSolrTransmitterPrivate &state = ptrTransmitter->State();
    const int nSyncsBefore = state.GetFailuresSyncsForTest();
    std::mutex lockSeen;
    std::vector<int> vecSyncsAtArrival;
    EngineScript script;
    script.fnOnArrival = [&] {
        const int nSyncs = state.GetFailuresSyncsForTest();
        std::lock_guard<std::mutex> guard(lockSeen);
        vecSyncsAtArrival.push_back(nSyncs);
    };
    m_engine.Script(EngineRoute::Update, script);

    EXPECT_FALSE(ptrTransmitter->Commit().IsError());
    EXPECT_EQ(1, m_engine.CommitCount());
    EXPECT_EQ("<commit />", UpdateBodies(EngineStub::kMainCore).back());
    std::lock_guard<std::mutex> guard(lockSeen);
    EXPECT_EQ(std::vector<int>{nSyncsBefore + 1}, vecSyncsAtArrival);
    EXPECT_EQ("/m/refused\n", idxtest::ReadWholeFile(m_dir / "SolrScanFailures.tqf"));
}
