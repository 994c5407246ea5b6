// The worker's control requests over real HTTP against the engine stand-in: the exact URL, header
// line and body of each, what a failure does, and the values that come from outside (data-source
// names, application ids, URLs) kept from changing the request's structure.
#include "engine/SolrTransmitterThread.h"

#include <gtest/gtest.h>

#include "tests/support/RefusingPort.h"

#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "platform/testing/LogCapture.h"
#include "platform/testing/PlatformSettings.h"
#include "tests/support/engine/EngineStub.h"
#include "tests/support/engine/EngineWorkerRig.h"

namespace {

using idxtest::EngineRequest;
using idxtest::EngineRoute;
using idxtest::EngineStub;

std::string PathOf(const std::string &strUrl, const EngineStub &stub) {
    return strUrl.substr(stub.HostUrl().size());
}

class SolrTransmitterThreadControlTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so m_stub exists before m_rig takes it, and m_rig is
    // destroyed before the stub. g_bEventSent is reset here so no test sees a value left by an
    // earlier one.
    SolrTransmitterThreadControlTest() : m_log(7), m_rig(m_stub) { g_bEventSent.store(false); }

    // The requests a control request made, without the handle set-up's probe of the ping URL.
    std::vector<EngineRequest> RequestsOf(EngineRoute eRoute) {
        // Keeping only POSTs is what drops the handle set-up's ping probe, so the ping control
        // case relies on its own request being a POST.
        std::vector<EngineRequest> vecRequests;
        for (const EngineRequest &request : m_stub.Requests(eRoute)) {
            if (request.strMethod == "POST") {
                vecRequests.push_back(request);
            }
        }
        return vecRequests;
    }

    idxtest::PlatformSettingsScope m_settings;
    idxtest::LogCapture m_log;
    EngineStub m_stub;
    // m_rig's worker is shared by every case of a test, so the handle it set up on first use
    // carries over from case to case.
    idxtest::OneShotRig m_rig;
};

// One control request, with the route, path, Content-Type and body the stub must have recorded for
// it.
struct ControlCase {
    const char *szName;
    std::function<CKyError(CSolrTransmitterThread &)> fnRequest;
    EngineRoute eRoute;
    std::string strPath;
    std::string strContentType;
    std::string strBody;
};

TEST_F(SolrTransmitterThreadControlTest, EachRequestPostsItsExactUrlHeaderAndBody) {
    // Paths are compared without host and port, so they are cut from the stub's own URLs rather
    // than written out.
    const std::string strMain = PathOf(m_stub.UpdateUrl(), m_stub);
    const std::string strAudit = PathOf(m_stub.AuditUrl(), m_stub);
    const std::vector<ControlCase> vecCases = {
        {"commit", [](CSolrTransmitterThread &w) { return w.SendCommit(); }, EngineRoute::Update,
         strMain, "text/xml", "<commit />"},
        {"folder statistics", [](CSolrTransmitterThread &w) { return w.SendComputeFolderStats(); },
         EngineRoute::FolderStats, "/solr/rest/collection1/computefolderstats", "text/xml", ""},
        {"prune up to a time",
         [](CSolrTransmitterThread &w) { return w.PruneAuditCore("2024-05-01T00:00:00Z", "42"); },
         EngineRoute::Update, strAudit, "text/xml",
         "<delete><query>ApplicationId:42 AND EventTime:[* TO 2024-05-01T00:00:00Z]</query>"
         "</delete>"},
        {"prune a whole application",
         [](CSolrTransmitterThread &w) { return w.PruneAuditCore("", "42"); }, EngineRoute::Update,
         strAudit, "text/xml", "<delete><query>ApplicationId:42 </query></delete>"},
        {"delete a data source",
         [](CSolrTransmitterThread &w) { return w.SendDeleteDataSourceContent("ds7"); },
         EngineRoute::Update, strMain, "text/xml",
         "<delete><query>data_source:ds7</query></delete>"},
        {"delete without a data source",
         [](CSolrTransmitterThread &w) { return w.SendDeleteDataSourceContent(""); },
         EngineRoute::Update, strMain, "text/xml",
         "<delete><query>DocumentType:(1 OR 4)</query></delete>"},
        {"delete escapes the name",
         [](CSolrTransmitterThread &w) {
             // Query escaping comes first, then XML escaping: "&" becomes "\&" and then "\&amp;",
             // "<" becomes "&lt;" with no backslash, and the letters of "commit" pass unchanged.
             return w.SendDeleteDataSourceContent("a&b</query><commit/>");
         },
         EngineRoute::Update, strMain, "text/xml",
         "<delete><query>data_source:a\\&amp;b&lt;\\/query&gt;&lt;commit\\/&gt;</query>"
         "</delete>"},
        {"prune escapes its values",
         [](CSolrTransmitterThread &w) { return w.PruneAuditCore("\"now\"", "<1>"); },
         EngineRoute::Update, strAudit, "text/xml",
         "<delete><query>ApplicationId:&lt;1&gt; AND EventTime:[* TO &quot;now&quot;]</query>"
         "</delete>"},
        {"ping",
         [](CSolrTransmitterThread &w) {
             // Only success is checked here, so any error value would do; it just lets the boolean
             // ping fit the table.
             return w.IsIdxEngineRunning() ? CKyError::Success()
                                           : FXErrorUtil::ErrorWin32(FXLOC, 1168);
         },
         EngineRoute::Ping, "/solr/collection1/admin/ping", "text/json", ""},
    };

    // ASSERT_EQ inside this loop ends the whole test, not just the case, when a case makes no
    // request or several.
    for (const ControlCase &control : vecCases) {
        SCOPED_TRACE(control.szName);
        // Without clearing, a case would also count the requests of the cases before it.
        m_stub.ClearRequests();

        CKyError error = control.fnRequest(*m_rig.ptrWorker);

        EXPECT_FALSE(error.IsError()) << error.AsString();
        std::vector<EngineRequest> vecRequests = RequestsOf(control.eRoute);
        ASSERT_EQ(vecRequests.size(), 1u);
        EXPECT_EQ(vecRequests[0].strPath, control.strPath);
        // An empty query string shows the request URL carries no parameters, even for routes whose
        // path the worker builds.
        EXPECT_EQ(vecRequests[0].strQuery, "");
        EXPECT_EQ(vecRequests[0].Header("Content-Type"), control.strContentType);
        EXPECT_EQ(vecRequests[0].strBody, control.strBody);
        // nStatus is the status the stub answered with, so 200 means the stub accepted the request
        // as well-formed.
        EXPECT_EQ(vecRequests[0].nStatus, 200);
        // This counts POSTs over every route, which catches a second request sent to a route other
        // than the one checked above.
        size_t nPosts = 0;
        for (const EngineRequest &request : m_stub.Requests()) {
            nPosts += request.strMethod == "POST" ? 1 : 0;
        }
        EXPECT_EQ(nPosts, 1u) << "no other request";
    }
    // None of the nine successful requests may set the push-failed flag.
    EXPECT_FALSE(m_rig.ptrState->IfPushDataToSolrFailed());
    // The "up and running" line is counted over the whole loop, so it must appear exactly once at
    // level 0 across all cases.
    EXPECT_EQ(m_log.CountAtLevel("Solr engine is up and running", 0), 1u);
}

TEST_F(SolrTransmitterThreadControlTest, DeleteQueriesRemoveWhatTheyName) {
    // The stub evaluates the delete query against these documents, so this test checks what the
    // queries match, not just their text.
    m_stub.PutDocument({{"contentid", "k1"}, {"data_source", "ds7"}});
    m_stub.PutDocument({{"contentid", "k2"}, {"data_source", "ds8"}});
    m_stub.PutDocument({{"contentid", "k3"}, {"DocumentType", "1"}});

    m_rig.ptrWorker->SendDeleteDataSourceContent("ds7");
    EXPECT_FALSE(m_stub.Document("k1").has_value());
    EXPECT_TRUE(m_stub.Document("k2").has_value());

    // An empty name falls back to the DocumentType query: k3 (DocumentType 1) goes, while k2,
    // which has no DocumentType, stays.
    m_rig.ptrWorker->SendDeleteDataSourceContent("");
    EXPECT_FALSE(m_stub.Document("k3").has_value());
    EXPECT_TRUE(m_stub.Document("k2").has_value());
}

// A data-source name is one term of the delete query whatever it holds: a backslash before every
// character of the query syntax and every white space, then XML text. The engine then deletes the
// documents of that name and nothing else; a name without such characters goes as it is.
TEST_F(SolrTransmitterThreadControlTest, DataSourceNameIsOneTermOfTheDeleteQuery) {
    // One data-source name, with the exact text its query term must have after both escapes.
    struct NameCase {
        const char *szCase;
        std::string strName;
        std::string strQuery; // the query element's text, as sent
    };
    const std::vector<NameCase> vecCases = {
        {"plain", "ds7", "data_source:ds7"},
        {"blank", "My Source", "data_source:My\\ Source"},
        {"colon", "a:b", "data_source:a\\:b"},
        {"OR", "nosuch OR DocumentType:1", "data_source:nosuch\\ OR\\ DocumentType\\:1"},
        {"quotes", "say \"hi\"", "data_source:say\\ \\&quot;hi\\&quot;"},
        {"backslash", "C:\\data", "data_source:C\\:\\\\data"},
        {"star", "*", "data_source:\\*"},
        {"parentheses", "(x)", "data_source:\\(x\\)"},
        {"ampersand and markup", "R&D <1>", "data_source:R\\&amp;D\\ &lt;1&gt;"},
        {"every syntax character", "+-&|!(){}[]^\"~*?:\\/",
         "data_source:\\+\\-\\&amp;\\|\\!\\(\\)\\{\\}\\[\\]\\^\\&quot;\\~\\*\\?\\:\\\\\\/"},
        // Tab, line feed, carriage return (a reference, which XML keeps), ideographic space.
        {"white space of every kind", "a\tb\nc\rd\xE3\x80\x80.",
         "data_source:a\\\tb\\\nc\\&#13;d\\\xE3\x80\x80."},
        {"operators written as symbols", "x && y || !z",
         "data_source:x\\ \\&amp;\\&amp;\\ y\\ \\|\\|\\ \\!z"},
        {"apostrophe and letters beyond ASCII", "O'Brien caf\xC3\xA9",
         "data_source:O&apos;Brien\\ caf\xC3\xA9"},
        // The query parser's operator words alone: one letter escaped, each is the word again.
        {"the word OR", "OR", "data_source:\\OR"},
        {"the word AND", "AND", "data_source:\\AND"},
        {"the word NOT", "NOT", "data_source:\\NOT"},
        {"an operator word in a longer name", "ORDERS", "data_source:ORDERS"},
        {"an operator word in small letters", "or", "data_source:or"},
    };
    // Requests and documents are cleared in every case, so each name is checked against the same
    // three fresh documents.
    for (const NameCase &name : vecCases) {
        SCOPED_TRACE(name.szCase);
        m_stub.ClearRequests();
        m_stub.ClearDocuments();
        m_stub.PutDocument({{"contentid", "named"}, {"data_source", name.strName}});
        // This document is what an unescaped "OR DocumentType:1" would also delete; it surviving
        // proves the name stayed one term.
        m_stub.PutDocument(
            {{"contentid", "other"}, {"data_source", "nosuch"}, {"DocumentType", "1"}});
        // A document of an unrelated source checks that no name widens the query to more
        // documents.
        m_stub.PutDocument({{"contentid", "plain"}, {"data_source", "ds8"}});

        const CKyError error = m_rig.ptrWorker->SendDeleteDataSourceContent(name.strName);

        EXPECT_FALSE(error.IsError()) << error.AsString();
        std::vector<EngineRequest> vecRequests = RequestsOf(EngineRoute::Update);
        ASSERT_EQ(vecRequests.size(), 1u);
        // The expected body is only the term wrapped in the delete and query elements, with
        // nothing added around it.
        EXPECT_EQ(vecRequests[0].strBody, "<delete><query>" + name.strQuery + "</query></delete>");
        EXPECT_EQ(vecRequests[0].nStatus, 200);
        // The named document must go in every case, so the escaping still matches the stored name
        // exactly.
        EXPECT_FALSE(m_stub.Document("named").has_value());
        EXPECT_TRUE(m_stub.Document("other").has_value());
        EXPECT_TRUE(m_stub.Document("plain").has_value());
    }
}

TEST_F(SolrTransmitterThreadControlTest, SyncPostsAnEncodedFormToTheMonitoringRoute) {
    // eventBits is passed as -1 and appears in the body as 4294967295, the same 32 bits read as
    // unsigned.
    ASSERT_FALSE(m_rig.ptrWorker->SyncAuditAndMainCore(-1, "42").IsError());

    std::vector<EngineRequest> vecRequests = RequestsOf(EngineRoute::MonitoringSync);
    ASSERT_EQ(vecRequests.size(), 1u);
    const EngineRequest &request = vecRequests[0];
    // The application id is the last path segment of the monitoring sync route.
    EXPECT_EQ(request.strPath, "/solr/rest/monitoring/sync/42");
    EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.nStatus, 200);
    auto encode = [](std::string strText) {
        std::string strOut;
        for (char c : strText) {
            if (c == ':' || c == '/') {
                strOut += c == ':' ? "%3A" : "%2F";
            } else {
                strOut += c;
            }
        }
        return strOut;
    };
    // Field order is fixed: eventBits, then the audit URL as sourceUrl, then the update URL as
    // targetUrl.
    EXPECT_EQ(request.strBody, "eventBits=4294967295&sourceUrl=" + encode(m_stub.AuditUrl()) +
                                   "&targetUrl=" + encode(m_stub.UpdateUrl()));
    // The whole form body is logged at level 1 after this prefix, and the count shows it is logged
    // once.
    EXPECT_EQ(m_log.CountAtLevel("SyncAuditAndMainCore QUERY:" + request.strBody, 1), 1u);
}

TEST_F(SolrTransmitterThreadControlTest, SyncFormSurvivesUrlsWithQueryCharacters) {
    // A URL with its own "&" and "=" must stay one form value.
    const std::string strAudit = m_stub.AuditUrl() + "?a=1&b=2";
    // The audit URL's own "?", "=" and "&" would split the form unless they are percent-encoded.
    m_rig.ptrOptions->SetAuditSolrUrl(strAudit);

    ASSERT_FALSE(m_rig.ptrWorker->SyncAuditAndMainCore(5, "7").IsError());

    std::vector<EngineRequest> vecRequests = RequestsOf(EngineRoute::MonitoringSync);
    ASSERT_EQ(vecRequests.size(), 1u);
    const std::string &strBody = vecRequests[0].strBody;
    EXPECT_EQ(strBody.find("eventBits=5&sourceUrl="), 0u);
    // "?", "=" and "&" become %3F, %3D and %26, and the raw "&targetUrl=" right after shows the
    // source value ended exactly there.
    EXPECT_NE(strBody.find("%3Fa%3D1%26b%3D2&targetUrl="), std::string::npos) << strBody;
}

TEST_F(SolrTransmitterThreadControlTest, SyncWithoutApplicationIdSendsNothing) {
    EXPECT_FALSE(m_rig.ptrWorker->SyncAuditAndMainCore(3, "").IsError());
    // RequestCount counts every route, so not even the handle set-up's ping went out.
    EXPECT_EQ(m_stub.RequestCount(), 0u);
    // The log text is matched exactly as the worker writes it, at level -1.
    EXPECT_EQ(m_log.CountAtLevel("PruneAuditAndMainCore not called as ApplicationId is 0", -1), 1u);
}

TEST_F(SolrTransmitterThreadControlTest, CommitGoesToTheAuditCoreInAuditingContext) {
    m_rig.ptrOptions->SetAuditingContext(true);
    m_rig.ptrWorker->SendCommit();
    // The stub counts commits per core, so this checks that the commit went to the audit core and
    // not also to the main core.
    EXPECT_EQ(m_stub.CommitCount(EngineStub::kAuditCore), 1);
    EXPECT_EQ(m_stub.CommitCount(EngineStub::kMainCore), 0);
}

TEST_F(SolrTransmitterThreadControlTest, CommitOfWebServiceJobsSendsNothing) {
    // Mode 0 turns on VM content indexing and mode 1 SP content indexing, each alone.
    for (int nMode = 0; nMode < 2; ++nMode) {
        // A new rig per mode keeps one mode's options from carrying into the other.
        idxtest::OneShotRig rig(m_stub);
        rig.ptrOptions->SetVMContentIndexing(nMode == 0);
        rig.ptrOptions->SetSPContentIndexing(nMode == 1);
        EXPECT_FALSE(rig.ptrWorker->SendCommit().IsError());
    }
    // The total covers both rigs and m_rig, none of which may have sent anything.
    EXPECT_EQ(m_stub.RequestCount(), 0u);
}

TEST_F(SolrTransmitterThreadControlTest, FolderStatisticsRewriteThePathOnly) {
    // A user name "solr" puts "/solr" into the authority ("//solr@..."): it must stay there.
    const std::string strHostPort = m_stub.HostUrl().substr(std::string("http://").size());
    m_rig.ptrOptions->SetCompleteSolrUrl("http://solr@" + strHostPort +
                                         "/solr/collection1/update?wt=xml");
    // The "/solr" in the user name must survive, so only the path is rewritten, and "?wt=xml" is
    // dropped from it.
    m_rig.ptrWorker->SendComputeFolderStats();

    // Every "/solr" of the path is rewritten, also inside a longer segment.
    m_rig.ptrOptions->SetCompleteSolrUrl(m_stub.HostUrl() + "/solr/solrcore/update");
    // Trace: each "/solr" becomes "/solr/rest" and "/update" becomes "/computefolderstats", so
    // "/solr/solrcore/update" turns into "/solr/rest/solr/restcore/computefolderstats".
    m_rig.ptrWorker->SendComputeFolderStats();

    // POSTs of all routes are collected, because the second request's route is not asserted.
    std::vector<EngineRequest> vecRequests;
    for (const EngineRequest &request : m_stub.Requests()) {
        if (request.strMethod == "POST") {
            vecRequests.push_back(request);
        }
    }
    ASSERT_EQ(vecRequests.size(), 2u);
    EXPECT_EQ(vecRequests[0].eRoute, EngineRoute::FolderStats);
    EXPECT_EQ(vecRequests[0].strPath, "/solr/rest/collection1/computefolderstats");
    EXPECT_EQ(vecRequests[0].strQuery, "");
    EXPECT_EQ(vecRequests[1].strPath, "/solr/rest/solr/restcore/computefolderstats");
    // The log line shows the URL actually asked for, with its "solr@" user name, at level 0.
    EXPECT_EQ(m_log.CountAtLevel("Sending request to [http://solr@" + strHostPort +
                                     "/solr/rest/collection1/computefolderstats] compute folder "
                                     "statistics",
                                 0),
              1u);
}

// A failed control request is logged and leaves the push-failed flag; the data-source delete
// alone also returns its error, so that a clear that did not happen never passes for one.
TEST_F(SolrTransmitterThreadControlTest, FailedRequestsAreLoggedAndLeaveThePushFailedFlag) {
    struct FailureCase {
        const char *szName;
        std::function<CKyError(CSolrTransmitterThread &)> fnRequest;
        EngineRoute eRoute;
        std::string strLogLine;
        uint32_t nError; // 0: reported as success
    };
    // Only the delete returns an error, and it carries the scripted status 400 as its Win32 code;
    // the other four report success despite the failure.
    const std::vector<FailureCase> vecCases = {
        {"commit", [](CSolrTransmitterThread &w) { return w.SendCommit(); }, EngineRoute::Update,
         "Failed to send commit to solr, error=", 0},
        {"delete", [](CSolrTransmitterThread &w) { return w.SendDeleteDataSourceContent("x"); },
         EngineRoute::Update, "Failed to delete data source content, error=", 400},
        {"prune", [](CSolrTransmitterThread &w) { return w.PruneAuditCore("", "1"); },
         EngineRoute::Update, "Failed to PruneAuditCore, error=", 0},
        {"sync", [](CSolrTransmitterThread &w) { return w.SyncAuditAndMainCore(1, "1"); },
         EngineRoute::MonitoringSync, "Failed to SyncAuditAndMainCore, error=", 0},
        {"folder statistics", [](CSolrTransmitterThread &w) { return w.SendComputeFolderStats(); },
         EngineRoute::FolderStats, "Failed to send computefolderstats to solr, error=", 0},
    };
    for (const FailureCase &failure : vecCases) {
        SCOPED_TRACE(failure.szName);
        // A fresh rig per case makes the push-failed flag start cleared, so each case proves that
        // its own request set it.
        idxtest::OneShotRig rig(m_stub);
        // The handle is set up before the failure is scripted, so the set-up's own traffic cannot
        // use up the scripted answer.
        ASSERT_FALSE(rig.ptrWorker->Exchange().InitializeCurlObject().IsError());
        m_stub.FailNext(failure.eRoute, 1, 400);
        // Clearing the log makes the count below cover only this case's request.
        m_log.Clear();

        const CKyError error = failure.fnRequest(*rig.ptrWorker);
        if (failure.nError == 0) {
            EXPECT_FALSE(error.IsError()) << error.AsString();
        } else {
            EXPECT_TRUE(FXErrorUtil::IsWin32(error, failure.nError)) << error.AsString();
        }

        // The flag is set whether or not the call returned an error.
        EXPECT_TRUE(rig.ptrState->IfPushDataToSolrFailed());
        EXPECT_EQ(m_log.CountAtLevel(failure.strLogLine, -1), 1u);
    }
}

// A control request that fails for good leaves the job a reason that names the request and its
// URL (a folder-statistics route the engine lacks, a commit refused while a core loads), followed
// by the status, the engine's words and the HTTP client's.
TEST_F(SolrTransmitterThreadControlTest, AFailedRequestsReasonNamesTheRequestAndItsUrl) {
    struct ReasonCase {
        const char *szRequest;
        std::function<CKyError(CSolrTransmitterThread &)> fnRequest;
        EngineRoute eRoute;
        int nStatus;
        std::string strUrl;
    };
    // Each URL is the full one the worker asked for, as the stub reports it, so the reason must
    // name it exactly.
    const std::vector<ReasonCase> vecCases = {
        {"commit", [](CSolrTransmitterThread &w) { return w.SendCommit(); }, EngineRoute::Update,
         503, m_stub.UpdateUrl()},
        {"folder statistics", [](CSolrTransmitterThread &w) { return w.SendComputeFolderStats(); },
         EngineRoute::FolderStats, 404, m_stub.FolderStatsUrl()},
        {"ping", [](CSolrTransmitterThread &w) { return w.PingIdxEngine(); }, EngineRoute::Ping,
         500, m_stub.PingUrl()},
        {"clear", [](CSolrTransmitterThread &w) { return w.SendDeleteDataSourceContent("ds7"); },
         EngineRoute::Update, 400, m_stub.UpdateUrl()},
        {"prune", [](CSolrTransmitterThread &w) { return w.PruneAuditCore("", "42"); },
         EngineRoute::Update, 503, m_stub.AuditUrl()},
        {"sync", [](CSolrTransmitterThread &w) { return w.SyncAuditAndMainCore(1, "42"); },
         EngineRoute::MonitoringSync, 404, m_stub.SyncUrl("42")},
    };
    for (const ReasonCase &failure : vecCases) {
        SCOPED_TRACE(failure.szRequest);
        idxtest::OneShotRig rig(m_stub);
        // Setting up the handle first matters for the ping case: the probe would otherwise be the
        // request that meets the scripted 500.
        ASSERT_FALSE(rig.ptrWorker->Exchange().InitializeCurlObject().IsError());
        m_stub.FailNext(failure.eRoute, 1, failure.nStatus);

        // The return value is ignored here; only the reason left on the job's state is checked.
        failure.fnRequest(*rig.ptrWorker);

        const std::string strStatus = std::to_string(failure.nStatus);
        // For example, a commit answered with 503 leaves "the commit request to [<update URL>]
        // failed, status=[503], message=[Scripted failure], error=[HTTP status 503]. ", trailing
        // space included.
        EXPECT_EQ(rig.ptrState->GetSolrFailureReason(),
                  std::string("the ") + failure.szRequest + " request to [" + failure.strUrl +
                      "] failed, status=[" + strStatus +
                      "], message=[Scripted failure], error=[HTTP status " + strStatus + "]. ");
        EXPECT_TRUE(rig.ptrState->IfPushDataToSolrFailed());
        // Clearing the scripts keeps an unused scripted failure from hitting the next case's
        // request.
        m_stub.ClearScripts();
    }
}

TEST_F(SolrTransmitterThreadControlTest, PingOfAnEngineThatDoesNotAnswerIsFalseAtOnce) {
    // Nothing queued: an engine without answer is not waited for.
    idxtest::RefusingPort refusing;
    // The ping URL is the base URL with "admin/ping" appended, which is what strUrl spells out.
    m_rig.ptrOptions->SetBaseSolrUrl(refusing.Url("/solr/collection1/"));
    const std::string strUrl = refusing.Url("/solr/collection1/admin/ping");

    EXPECT_FALSE(m_rig.ptrWorker->IsIdxEngineRunning());

    EXPECT_EQ(m_log.CountAtLevel("Solr ping request to server failed, URL[" + strUrl + "]", -1),
              1u);
    // The line says why: what the HTTP client reported of the connection.
    std::vector<std::string> vecPingLines;
    for (const idxtest::CapturedLogLine &line : m_log.Lines()) {
        if (line.nLevel == -1 && line.strText.find("Solr ping request") != std::string::npos) {
            vecPingLines.push_back(line.strText);
        }
    }
    ASSERT_EQ(vecPingLines.size(), 1u);
    // Error 7 is libcurl's failure to connect, so the log line carries the client's reason and not
    // only the URL.
    EXPECT_NE(vecPingLines[0].find("curl error 7:"), std::string::npos) << vecPingLines[0];
    // No sleep line means the refused ping returned false without waiting to retry.
    EXPECT_EQ(m_log.Count("Thread going to sleep"), 0u);
}

TEST_F(SolrTransmitterThreadControlTest, PingErrorOfARefusedEngineNamesTheUrlAndTheReason) {
    idxtest::RefusingPort refusing;
    // A non-zero port makes the URL in the message name a real refused port.
    ASSERT_NE(refusing.Port(), 0);
    m_rig.ptrOptions->SetBaseSolrUrl(refusing.Url("/solr/collection1/"));
    const std::string strUrl = refusing.Url("/solr/collection1/admin/ping");

    const CKyError error = m_rig.ptrWorker->PingIdxEngine();

    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1168)) << error.AsString();
    // The caller gets the words of the error line: the URL asked and the HTTP client's reason.
    std::vector<std::string> vecPingLines;
    for (const idxtest::CapturedLogLine &line : m_log.Lines()) {
        if (line.nLevel == -1 && line.strText.find("Solr ping request") != std::string::npos) {
            vecPingLines.push_back(line.strText);
        }
    }
    ASSERT_EQ(vecPingLines.size(), 1u);
    EXPECT_EQ(
        vecPingLines[0].find("Solr ping request to server failed, URL[" + strUrl + "], error="), 0u)
        << vecPingLines[0];
    // The error's text is "Win32=1168 " followed by the logged line word for word, so caller and
    // log report the same thing.
    EXPECT_EQ(error.AsString().find("Win32=1168 " + vecPingLines[0]), 0u) << error.AsString();
    EXPECT_NE(error.AsString().find("curl error 7:"), std::string::npos) << error.AsString();
    // The plain form answers the same.
    EXPECT_FALSE(m_rig.ptrWorker->IsIdxEngineRunning());
}

TEST_F(SolrTransmitterThreadControlTest, PingErrorOfAnEngineAnswering500NamesTheUrlAndTheStatus) {
    // The ping answers 500 with this engine message for as long as the test runs, not just once.
    m_stub.FailNext(EngineRoute::Ping, -1, 500,
                    EngineStub::ErrorAnswer(500, "core collection1 is not loaded"));

    const CKyError error = m_rig.ptrWorker->PingIdxEngine();

    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1168)) << error.AsString();
    const std::string strText = error.AsString();
    EXPECT_EQ(strText.find("Win32=1168 Solr ping request to server failed, URL[" +
                           m_stub.PingUrl() + "], error="),
              0u)
        << strText;
    // Both the status and the engine's own message must reach the caller's error text.
    EXPECT_NE(strText.find("status=[500]"), std::string::npos) << strText;
    EXPECT_NE(strText.find("core collection1 is not loaded"), std::string::npos) << strText;
    EXPECT_EQ(m_log.CountAtLevel(
                  "Solr ping request to server failed, URL[" + m_stub.PingUrl() + "], error=", -1),
              1u);
    // A ping answered with 500 must never log the engine as running.
    EXPECT_EQ(m_log.Count("Solr engine is up and running"), 0u);
}

} // namespace
