// The engine exchange of a worker over real HTTP against the engine stand-in: how answers are read
// into the status the failure policy sees, the handle set-up on first use, header lines, the
// final outcomes and the URL length limit.
#include "engine/SolrTransmitterThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "platform/testing/LogCapture.h"
#include "platform/testing/PlatformSettings.h"
#include "platform/testing/VirtualClock.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TempDir.h"
#include "tests/support/engine/EngineStub.h"
#include "tests/support/engine/EngineWorkerRig.h"

namespace {

using idxtest::EngineRoute;
using idxtest::EngineScript;
using idxtest::EngineStub;

// Each test gets a rig wired to the stub and a recording callback; there is no fixture clock, so
// the tests whose posts may wait declare a VirtualClock of their own.
class EngineExchangeTest : public ::testing::Test {
protected:
    // m_rig is given m_stub in the initializer list, which works because members are built in
    // declaration order and m_stub is declared before it; the callback is set before any test
    // posts.
    EngineExchangeTest() : m_log(7), m_rig(m_stub) {
        g_bEventSent.store(false);
        m_ptrCallback = boost::make_shared<idxtest::RecordingCallback>();
        m_rig.ptrOptions->SetCallback(m_ptrCallback);
    }
    ~EngineExchangeTest() override { g_bEventSent.store(false); }

    // PostCommit sends a commit with the XML header line to the stub's update URL through the
    // fixture's rig; PostCommitOn does the same through any rig, for tests that need a fresh one.
    CKyError PostCommit() { return PostCommitOn(m_rig); }
    CKyError PostCommitOn(idxtest::OneShotRig &rig) {
        return rig.ptrWorker->Exchange().PostItems2(m_stub.UpdateUrl(), "<commit />",
                                                    CEngineExchange::kXmlHeaderLine);
    }

    idxtest::PlatformSettingsScope m_settings;
    idxtest::LogCapture m_log;
    EngineStub m_stub;
    // Must stay declared after m_stub, whose constructed object its constructor uses.
    idxtest::OneShotRig m_rig;
    idxtest::RecordingCallbackPtr m_ptrCallback;
};

// What one failed answer turns into. No item was queued, so none of these is retried: the
// policy's log line and the exchange's "retCode" line show what the answer was read as.
struct AnswerCase {
    const char *szName;
    // HTTP status the stub answers with; the status read from the body may differ from it.
    int nHttpStatus;
    std::string strBody;
    std::string strContentType;
    uint32_t nStatusSeen;      // retCode the exchange reports for the failed send
    std::string strPolicyLine; // a line the failure policy writes with the message, or ""
    uint32_t nResultCode;      // error number of the result
    // Whether the exchange logs that it failed to parse the answer.
    bool bParseFails;
};

TEST_F(EngineExchangeTest, FailedAnswersAreReadIntoTheStatusThePolicySees) {
    const std::string kHtml = "text/html; charset=UTF-8";
    const std::string kXml = "application/xml; charset=UTF-8";
    // In the html page row the page text "Index is locked.  " loses its trailing blanks and one
    // full stop, giving "Index is locked"; "Wait.." keeps one of its two full stops. An engine
    // answer inside a 500 gives its own status element, so the 400 row ends as a final 400 rather
    // than 774, and an engine answer with status 0 still fails as 774.
    const std::vector<AnswerCase> vecCases = {
        {"empty answer", 503, "", kXml, 999, "", 774, false},
        {"html page, trimmed, one full stop cut", 593,
         EngineStub::HtmlErrorPage(593, "Index is locked.  "), kHtml, 593,
         "Received error [Index is locked] from Index server", 774, false},
        {"html page ending in two full stops keeps one", 593,
         EngineStub::HtmlErrorPage(593, "Wait.."), kHtml, 593,
         "Received error [Wait.] from Index server", 774, false},
        {"engine answer gives its status element", 500,
         EngineStub::ErrorAnswer(400, "undefined field foo"), kXml, 400,
         "Received error []. Badly formed request", 400, false},
        {"engine answer with status 0", 500, EngineStub::OkAnswer(), kXml, 0, "", 774, false},
        {"engine message is not handed on", 500, EngineStub::ErrorAnswer(593, "busy"), kXml, 593,
         "Received error [] from Index server", 774, false},
        {"xml without a status element keeps the http status", 502,
         "<proxy><reason>upstream down</reason></proxy>", kXml, 502, "", 774, false},
        {"html page without pre keeps the http status", 504,
         "<html><body><h1>Gateway Timeout</h1></body></html>", kHtml, 504, "", 774, false},
        {"unreadable answer keeps the http status", 500, "<<< not xml", kXml, 500, "", 774, true},
        // An answer beyond the worker's 1 MiB is cut there and read by its HTTP status: the cut
        // page is no longer a document.
        {"answer beyond 1 MiB is cut and read by its status", 593,
         EngineStub::HtmlErrorPage(593, std::string(2 * 1024 * 1024, 'x')), kHtml, 593,
         "Received error [] from Index server", 774, true},
    };

    // Each row starts from no scripts, requests or log lines; the rig is shared, but with nothing
    // queued every failure is final after one request.
    for (const AnswerCase &answer : vecCases) {
        SCOPED_TRACE(answer.szName);
        m_stub.ClearScripts();
        m_stub.ClearRequests();
        m_log.Clear();
        EngineScript script;
        script.nStatus = answer.nHttpStatus;
        script.strBody = answer.strBody;
        script.strContentType = answer.strContentType;
        m_stub.Script(EngineRoute::Update, script);

        CKyError error = PostCommit();

        ASSERT_TRUE(error.IsError());
        EXPECT_EQ(FXErrorUtil::GetWin32(error), answer.nResultCode);
        // Exactly one retCode line per row, giving the status the answer was read as, e.g. 999 for
        // the empty 503.
        EXPECT_EQ(m_log.Count("retCode=[" + std::to_string(answer.nStatusSeen) + "]"), 1u);
        if (!answer.strPolicyLine.empty()) {
            // The policy's line is at level 1; its brackets hold the HTML page's text but stay
            // empty for engine answers.
            EXPECT_EQ(m_log.CountAtLevel(answer.strPolicyLine, 1), 1u);
        }
        EXPECT_EQ(m_log.Count("Failed to parse http response"), answer.bParseFails ? 1u : 0u);
        // The refusal line is expected only for a non-empty answer read as 999; no row of this
        // table is one, so every row expects none.
        EXPECT_EQ(m_log.Count("answer larger than 1048576 bytes refused"),
                  answer.nStatusSeen == 999 && !answer.strBody.empty() ? 1u : 0u);
        EXPECT_EQ(m_stub.Requests(EngineRoute::Update).size(), 1u);
        // Every failed row leaves the push-failed flag set.
        EXPECT_TRUE(m_rig.ptrState->IfPushDataToSolrFailed());
    }
}

TEST_F(EngineExchangeTest, SuccessfulSendIsSuccessWhateverTheAnswer) {
    // 2xx answers count as done; a 200 is not even read, another 2xx is read and only logged.
    EngineScript notXml;
    // Two scripts queue up in order: the first post meets the 200 and the second the 202.
    notXml.nStatus = 200;
    notXml.strBody = "this is not xml";
    m_stub.Script(EngineRoute::Update, notXml);
    EngineScript accepted;
    accepted.nStatus = 202;
    accepted.strBody = EngineStub::ErrorAnswer(400, "looked at later");
    m_stub.Script(EngineRoute::Update, accepted);

    // The 200's unreadable body causes no parse failure, since a 200 is not read.
    EXPECT_FALSE(PostCommit().IsError());
    EXPECT_EQ(m_log.Count("Failed to parse http response"), 0u);
    EXPECT_FALSE(PostCommit().IsError());
    // The 202's engine answer is read and logged at level 6 with its message and status 400, yet
    // the post still succeeds.
    EXPECT_EQ(m_log.CountAtLevel("Processing failed, message=[looked at later], status=[400]", 6),
              1u);
    EXPECT_FALSE(m_rig.ptrState->IfPushDataToSolrFailed());
    EXPECT_EQ(m_log.Count("http post failed"), 0u);
}

TEST_F(EngineExchangeTest, NeverStartedWorkerSetsItsHandleUpOnItsFirstPostOnly) {
    // The worker was never started, so it has no header line yet.
    EXPECT_TRUE(m_rig.ptrWorker->HttpHeader().empty());

    ASSERT_FALSE(PostCommit().IsError());
    // The first post sets the handle up and leaves the default header line.
    EXPECT_EQ(m_rig.ptrWorker->HttpHeader(), "Content-Type: text/xml");
    // The set-up's dynamic-TPPM check probes the ping URL once.
    ASSERT_EQ(m_stub.Requests(EngineRoute::Ping).size(), 1u);
    EXPECT_EQ(m_stub.Requests(EngineRoute::Ping)[0].strMethod, "GET");

    ASSERT_FALSE(PostCommit().IsError());
    // The second post does no set-up: still one ping in all.
    EXPECT_EQ(m_stub.Requests(EngineRoute::Ping).size(), 1u);
    // Both commits reached the stub.
    EXPECT_EQ(m_stub.CommitCount(), 2);
    for (const idxtest::EngineRequest &request : m_stub.Requests(EngineRoute::Update)) {
        // Every update request carries the client's User-Agent.
        EXPECT_EQ(request.Header("User-Agent"), "idxtest-client");
    }
}

TEST_F(EngineExchangeTest, EveryAttemptCarriesTheCallersHeaderLineAndBody) {
    idxtest::VirtualClock clock;
    // An item is queued, so the empty answers are retried; their 10 s waits run on this test's
    // virtual clock.
    m_rig.MarkItemsQueued(1);
    EngineScript empty;
    empty.nCount = 2;
    empty.nStatus = 503;
    // Two empty 503 answers, then the stub answers well: three requests in all.
    m_stub.Script(EngineRoute::Update, empty);

    const std::string strBody = "<delete><query>data_source:x</query></delete>";
    CKyError error = m_rig.ptrWorker->Exchange().PostItems2(m_stub.UpdateUrl(), strBody,
                                                            "Content-Type: application/xml");

    ASSERT_FALSE(error.IsError()) << error.AsString();
    std::vector<idxtest::EngineRequest> vecRequests = m_stub.Requests(EngineRoute::Update);
    ASSERT_EQ(vecRequests.size(), 3u);
    for (const idxtest::EngineRequest &request : vecRequests) {
        // Retries resend the caller's own header line and body, not the default XML header.
        EXPECT_EQ(request.Header("Content-Type"), "application/xml");
        EXPECT_EQ(request.strBody, strBody);
    }
    // Each attempt logs its URL at level 6.
    EXPECT_EQ(m_log.CountAtLevel("Making http request, url=[" + m_stub.UpdateUrl() + "]", 6), 3u);
    // The success at the third attempt resets the consecutive-failure count.
    EXPECT_EQ(m_rig.ptrWorker->ConsecutiveFailures(), 0);
}

TEST_F(EngineExchangeTest, FinalStatus595IsSuccessWithThePushFailedFlag) {
    // The failure count and event flag are set beforehand, so the test can see a final 595 clear
    // both.
    m_rig.ptrWorker->SetConsecutiveFailures(4);
    g_bEventSent.store(true);
    m_stub.FailNext(EngineRoute::Update, 1, 595,
                    EngineStub::ErrorAnswer(595, "3 documents failed"));
    // Outcome that PostItems2 fills when it is passed one.
    CEngineExchange::SItemsOutcome outcome;

    EXPECT_FALSE(
        m_rig.ptrWorker->Exchange()
            .PostItems2(m_stub.UpdateUrl(), "<commit />", CEngineExchange::kXmlHeaderLine, &outcome)
            .IsError());

    EXPECT_TRUE(m_rig.ptrState->IfPushDataToSolrFailed());
    EXPECT_EQ(m_rig.ptrWorker->ConsecutiveFailures(), 0);
    // The flag was set, so the pending reason is withdrawn once.
    EXPECT_EQ(m_ptrCallback->ResetCount(), 1);
    EXPECT_FALSE(g_bEventSent.load());
    // 595 is final: one request only.
    EXPECT_EQ(m_stub.Requests(EngineRoute::Update).size(), 1u);
    // The caller learns that the items it sent failed, and the engine's words on it.
    EXPECT_TRUE(outcome.bFailedUnnamed);
    EXPECT_NE(outcome.strReason.find("status=[595], message=[3 documents failed]"),
              std::string::npos)
        << outcome.strReason;

    // The next request's outcome is its own.
    EXPECT_FALSE(
        m_rig.ptrWorker->Exchange()
            .PostItems2(m_stub.UpdateUrl(), "<commit />", CEngineExchange::kXmlHeaderLine, &outcome)
            .IsError());
    // The same outcome object, passed again, comes back cleared.
    EXPECT_FALSE(outcome.bFailedUnnamed);
    EXPECT_EQ(outcome.strReason, "");
}

TEST_F(EngineExchangeTest, SuccessWithdrawsAPendingReasonOnce) {
    // Flag set as if a failure episode were open.
    g_bEventSent.store(true);

    ASSERT_FALSE(PostCommit().IsError());
    ASSERT_FALSE(PostCommit().IsError());

    // Only the first success withdraws; it clears the flag, so the second finds nothing to
    // withdraw.
    EXPECT_EQ(m_ptrCallback->ResetCount(), 1);
    EXPECT_FALSE(g_bEventSent.load());
}

TEST_F(EngineExchangeTest, UrlOf64KiBOrMoreIsRefusedWholeAndNeverCut) {
    // Padding after "?pad=" brings the URL to an exact length: for 65536 the URL is strBase plus
    // 65536 - strBase.size() letters 'a'.
    const std::string strBase = m_stub.UpdateUrl() + "?pad=";
    std::string strTooLong;
    // Both lengths are at or above 65536, the limit tested here.
    for (size_t nLength : {size_t(65536), size_t(70000)}) {
        SCOPED_TRACE(nLength);
        strTooLong = strBase + std::string(nLength - strBase.size(), 'a');

        CKyError error = m_rig.ptrWorker->Exchange().PostItems2(strTooLong, "<commit />",
                                                                CEngineExchange::kXmlHeaderLine);

        ASSERT_TRUE(error.IsError());
        // Error number 87 for a URL refused before anything is sent.
        EXPECT_EQ(FXErrorUtil::GetWin32(error), 87u);
        // The refusal names the URL's own length.
        EXPECT_NE(error.AsString().find("URL of " + std::to_string(nLength) + " bytes"),
                  std::string::npos)
            << error.AsString();
        EXPECT_TRUE(m_rig.ptrState->IfPushDataToSolrFailed());
        // Nothing reached the stub, so the URL was neither cut nor sent.
        EXPECT_EQ(m_stub.RequestCount(), 0u);
    }

    // One byte less is within the limit: it is sent as it is (the stand-in may refuse it).
    const std::string strLongest = strTooLong.substr(0, 65535);
    CKyError error = m_rig.ptrWorker->Exchange().PostItems2(strLongest, "<commit />",
                                                            CEngineExchange::kXmlHeaderLine);
    // Only a refusal with 87 fails this check; any other error the stub causes is allowed.
    EXPECT_FALSE(error.IsError() && FXErrorUtil::GetWin32(error) == 87u) << error.AsString();
    // The log shows the whole URL, so it was sent uncut.
    EXPECT_EQ(m_log.Count("Making http request, url=[" + strLongest + "]"), 1u);
}

TEST_F(EngineExchangeTest, EmptyUrlIsRefusedAndNeverRetried) {
    // A virtual clock, so a retry taken in error would cost no real time.
    idxtest::VirtualClock clock;
    // An item is queued, so the policy could retry; the empty URL must still not be retried.
    m_rig.MarkItemsQueued(1);

    CKyError error =
        m_rig.ptrWorker->Exchange().PostItems2("", "<commit />", CEngineExchange::kXmlHeaderLine);

    ASSERT_TRUE(error.IsError());
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 87u);
    EXPECT_TRUE(m_rig.ptrState->IfPushDataToSolrFailed());
    EXPECT_EQ(m_stub.RequestCount(), 0u);
    // No wait was logged.
    EXPECT_EQ(m_log.Count("Thread going to sleep"), 0u);
}

TEST_F(EngineExchangeTest, ParseResultReadsAnswersAsTheEngineWritesThem) {
    // The parser on its own, for the cases the stand-in cannot produce as a failed send.
    struct ParseCase {
        const char *szName;
        uint32_t nStatusIn;
        std::string strAnswer;
        uint32_t nStatusOut;
        std::string strMessage;
    };
    // For "pre with tabs" the text inside pre loses its tabs, blanks and final full stop, giving
    // "bad gateway"; an empty answer becomes 999 whatever came in; a status element that exceeds
    // 32 bits or has text after its digits is not taken, so the 500 stays.
    const std::vector<ParseCase> vecCases = {
        {"200 is not read", 200, "<<< not xml", 200, ""},
        {"empty", 404, "", 999, ""},
        {"pre with tabs", 500, "<html><body><pre>\t bad gateway.\t</pre></body></html>", 500,
         "bad gateway"},
        {"status beyond 32 bits is no status", 500,
         "<response><lst name=\"responseHeader\"><int name=\"status\">4294967297</int></lst>"
         "</response>",
         500, ""},
        {"status with text after the digits is no status", 500,
         "<response><int name=\"status\">590 oom</int></response>", 500, ""},
    };
    for (const ParseCase &parse : vecCases) {
        SCOPED_TRACE(parse.szName);
        // ParseResult takes nStatus in and may replace it with the status it reads; strMessage is
        // its out text.
        uint32_t nStatus = parse.nStatusIn;
        std::string strMessage;
        CKyError error =
            m_rig.ptrWorker->Exchange().ParseResult(parse.strAnswer, nStatus, strMessage);
        // Reading never fails here, whatever the answer; only the status and message differ.
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(nStatus, parse.nStatusOut);
        EXPECT_EQ(strMessage, parse.strMessage);
    }
}

TEST_F(EngineExchangeTest, FuzzedEngineAnswersAreReadOrLeftToTheirHttpStatus) {
    // Builds an engine answer from a status element text and anything after the response header,
    // e.g. answer("590") holds <int name="status">590</int>.
    auto answer = [](const std::string &strStatus, const std::string &strRest = "") {
        return "<response><lst name=\"responseHeader\"><int name=\"status\">" + strStatus +
               "</int></lst>" + strRest + "</response>";
    };
    // Error lists nested far deeper than any engine writes, the message in the innermost.
    std::string strNested;
    // 3000 levels, each with its own code element, closed by 3000 end tags after the message.
    for (int i = 0; i < 3000; ++i) {
        strNested += "<lst name=\"error\"><int name=\"code\">" + std::to_string(i) + "</int>";
    }
    strNested += "<str name=\"msg\">innermost</str>";
    for (int i = 0; i < 3000; ++i) {
        strNested += "</lst>";
    }
    struct FuzzCase {
        const char *szName;
        uint32_t nStatusIn;
        std::string strAnswer;
        uint32_t nStatusOut;
        bool bMalformed;
        std::string strMessage; // logged as the engine's message when the status is read
    };
    // Leading zeros are accepted, so 23 digits still read as 594: the number's value, not its
    // digit count, decides whether it fits 32 bits.
    const std::vector<FuzzCase> vecCases = {
        // A status that does not fit 32 bits or is no decimal number is not read at all.
        {"2^32 does not wrap to 0", 500, answer("4294967296"), 500, true, ""},
        {"2^32 + 595 does not wrap to 595", 500, answer("4294967891"), 500, true, ""},
        {"twenty digits", 502, answer("18446744073709552211"), 502, true, ""},
        {"negative", 503, answer("-1"), 503, true, ""},
        {"sign", 503, answer("+590"), 503, true, ""},
        {"hexadecimal", 503, answer("0x24E"), 503, true, ""},
        {"empty element", 503, answer(""), 503, true, ""},
        {"blanks only", 503, answer(" \t\n"), 503, true, ""},
        {"digits then text", 503, answer("590 oom"), 503, true, ""},
        {"largest 32-bit number", 500, answer("4294967295"), 4294967295u, false, ""},
        {"blanks around the number", 500, answer(" 590\n"), 590, false, ""},
        {"leading zeros", 500, answer("00000000000000000000594"), 594, false, ""},
        {"status 0", 500, answer("0"), 0, false, ""},
        // The message: the first "msg" string below an error list, in document order.
        {"message below an error list", 500,
         answer("593", "<lst name=\"error\"><str name=\"msg\">index locked</str></lst>"), 593,
         false, "index locked"},
        {"a message outside every error list is not the message", 500,
         answer("593", "<str name=\"msg\">stray</str><lst name=\"other\"><str "
                       "name=\"msg\">other</str></lst><lst name=\"error\"><lst><str "
                       "name=\"msg\">nested</str></lst></lst>"),
         593, false, "nested"},
        {"first in document order", 500,
         answer("593", "<lst name=\"error\"><lst name=\"error\"><str name=\"msg\">inner</str>"
                       "</lst><str name=\"msg\">outer</str></lst>"),
         593, false, "inner"},
        {"error list as the root", 500,
         "<lst name=\"error\"><response><int name=\"status\">592</int></response><str "
         "name=\"msg\">root list</str></lst>",
         592, false, "root list"},
        {"deeply nested error lists", 500, answer("594", strNested), 594, false, "innermost"},
        {"error list without a message", 500, answer("596", "<lst name=\"error\"/>"), 596, false,
         ""},
    };
    for (const FuzzCase &fuzz : vecCases) {
        SCOPED_TRACE(fuzz.szName);
        m_log.Clear();
        uint32_t nStatus = fuzz.nStatusIn;
        std::string strMessage;
        CKyError error =
            m_rig.ptrWorker->Exchange().ParseResult(fuzz.strAnswer, nStatus, strMessage);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(nStatus, fuzz.nStatusOut);
        // The message never comes back through the out parameter here; it appears only in the log.
        EXPECT_EQ(strMessage, "");
        // Every status that is not read is logged once at level 1 as malformed.
        EXPECT_EQ(m_log.CountAtLevel("Malformed status element [", 1), fuzz.bMalformed ? 1u : 0u);
        // The engine's message line is checked only when the status was read, is not 0 and differs
        // from the one passed in, e.g. 593 in place of 500; its message is empty when no error
        // list holds one.
        if (!fuzz.bMalformed && fuzz.nStatusOut != 0 && fuzz.nStatusOut != fuzz.nStatusIn) {
            EXPECT_EQ(m_log.CountAtLevel("Processing failed, message=[" + fuzz.strMessage +
                                             "], status=[" + std::to_string(fuzz.nStatusOut) + "]",
                                         6),
                      1u);
        }
    }

    // Where it matters: a wrapped 595 made a failed post a success.
    idxtest::OneShotRig rig(m_stub);
    // A fresh rig, so this post also does its own set-up.
    EngineScript wrapped;
    wrapped.nStatus = 500;
    // 4294967891 would wrap to 595, a success; left unread, the 500 makes the post fail with 774.
    wrapped.strBody = answer("4294967891");
    m_stub.Script(EngineRoute::Update, wrapped);
    CKyError error = rig.ptrWorker->Exchange().PostItems2(m_stub.UpdateUrl(), "<commit />",
                                                          "Content-Type: text/xml");
    ASSERT_TRUE(error.IsError());
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
}

TEST_F(EngineExchangeTest, EmptyTwoHundredOfAnUpdateExtractOrCommitIsTheEmptyAnswer) {
    struct EmptyCase {
        const char *szName;
        EngineRoute eRoute;
        std::string strUrl;
        std::string strAnswer;
        // Whether the empty 200 is a success on this route.
        bool bSuccess;
    };
    // Empty 200 answers count as the empty answer (999) for commit, update, extract and the audit
    // core, but are a success for ping and folder statistics; a single blank is a body, so it is
    // not empty.
    const std::vector<EmptyCase> vecCases = {
        {"commit", EngineRoute::Update, m_stub.UpdateUrl(), "", false},
        {"update with a query", EngineRoute::Update, m_stub.UpdateUrl() + "?wt=xml", "", false},
        {"extract with literal parameters", EngineRoute::Extract,
         m_stub.ExtractUrl() + "?&literal.contentid=k1", "", false},
        {"audit core", EngineRoute::Update, m_stub.AuditUrl(), "", false},
        {"any body is an answer", EngineRoute::Update, m_stub.UpdateUrl(), " ", true},
        {"ping", EngineRoute::Ping, m_stub.PingUrl(), "", true},
        {"folder statistics", EngineRoute::FolderStats, m_stub.FolderStatsUrl(), "", true},
    };
    for (const EmptyCase &empty : vecCases) {
        SCOPED_TRACE(empty.szName);
        m_stub.ClearScripts();
        m_stub.ClearRequests();
        m_log.Clear();
        idxtest::OneShotRig rig(m_stub);
        ASSERT_FALSE(rig.ptrWorker->Exchange().InitializeCurlObject().IsError());
        // The set-up probes the ping route, so requests are cleared after it, leaving only the
        // post's own.
        m_stub.ClearRequests();
        m_stub.AnswerNext(empty.eRoute, 1, 200, empty.strAnswer);

        CKyError error = rig.ptrWorker->Exchange().PostItems2(empty.strUrl, "<commit />",
                                                              CEngineExchange::kXmlHeaderLine);

        EXPECT_EQ(m_stub.Requests(empty.eRoute).size(), 1u);
        if (empty.bSuccess) {
            EXPECT_FALSE(error.IsError()) << error.AsString();
            EXPECT_FALSE(rig.ptrState->IfPushDataToSolrFailed());
            EXPECT_EQ(m_log.Count("http post failed"), 0u);
        } else {
            // Nothing was queued, so the empty answer is not retried (the policy's gate).
            ASSERT_TRUE(error.IsError());
            EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
            // The empty answer is logged at level 6 and the failed post at level -1 with retCode
            // 999.
            EXPECT_EQ(m_log.CountAtLevel("Empty response to solr post request", 6), 1u);
            EXPECT_EQ(m_log.CountAtLevel(
                          "http post failed, Request=[" + empty.strUrl + "], retCode=[999]", -1),
                      1u);
            EXPECT_TRUE(rig.ptrState->IfPushDataToSolrFailed());
        }
    }
}

TEST_F(EngineExchangeTest, AnswerOverTheBoundIsCutAndReadByItsStatus) {
    // Items were queued and the policy would retry an empty answer (999): a cut answer must not
    // be one. A retry limit bounds what an unbounded retry would do.
    idxtest::VirtualClock clock;
    // A retry count of 1 bounds the retries, should a cut answer be taken as empty.
    idxtest::SetPlatformSetting("FileSystemAgent", "nResilientScanRetryCount", "1");
    // 2 MiB, twice the 1048576-byte bound, so every body below is cut.
    const std::string strHuge(2 * 1024 * 1024, 'm');
    struct HugeCase {
        const char *szName;
        int nHttpStatus;
        std::string strBody;
        uint32_t nResultCode; // 0: success
        bool bPushFailed;
    };
    // Cut answers keep their HTTP status: 500 becomes 774, 400 stays final as 400, 595 is a
    // success with the push-failed flag and 200 a plain success.
    const std::vector<HugeCase> vecCases = {
        {"error answer", 500, EngineStub::ErrorAnswer(500, strHuge), 774, true},
        {"bad request", 400, EngineStub::ErrorAnswer(400, strHuge), 400, true},
        {"completed with errors", 595, EngineStub::HtmlErrorPage(595, strHuge), 0, true},
        {"success", 200, EngineStub::OkAnswer() + strHuge, 0, false},
    };
    for (const HugeCase &huge : vecCases) {
        SCOPED_TRACE(huge.szName);
        m_stub.ClearScripts();
        m_stub.ClearRequests();
        m_log.Clear();
        idxtest::OneShotRig rig(m_stub);
        rig.MarkItemsQueued(1);
        ASSERT_FALSE(rig.ptrWorker->Exchange().InitializeCurlObject().IsError());
        m_stub.AnswerNext(EngineRoute::Update, 1, huge.nHttpStatus, huge.strBody);

        CKyError error = PostCommitOn(rig);

        EXPECT_EQ(m_stub.Requests(EngineRoute::Update).size(), 1u);
        if (huge.nResultCode == 0) {
            EXPECT_FALSE(error.IsError()) << error.AsString();
        } else {
            ASSERT_TRUE(error.IsError());
            EXPECT_EQ(FXErrorUtil::GetWin32(error), huge.nResultCode);
        }
        EXPECT_EQ(rig.ptrState->IfPushDataToSolrFailed(), huge.bPushFailed);
        // Each answer is cut once and logged, never read as 999 and never waited on.
        EXPECT_EQ(m_log.Count("HTTP answer cut to its first 1048576 bytes"), 1u);
        EXPECT_EQ(m_log.Count("retCode=[999]"), 0u);
        EXPECT_EQ(m_log.Count("Thread going to sleep"), 0u);
    }
}

TEST_F(EngineExchangeTest, UrlTheClientCannotUseFailsAtOnceNamingItAndWhy) {
    // Were it taken for an outage, the empty-answer retries would run (bounded here by a retry
    // limit) on the virtual clock.
    idxtest::VirtualClock clock;
    // Retry count 1 bounds the waits, should a URL failure be taken as an outage.
    idxtest::SetPlatformSetting("FileSystemAgent", "nResilientScanRetryCount", "1");
    const std::string strPort = std::to_string(m_stub.Port());
    struct UrlCase {
        const char *szName;
        std::string strUrl;
        const char *szReason; // part of the HTTP client's own text
    };
    const std::vector<UrlCase> vecCases = {
        {"unsupported scheme", "ftp://127.0.0.1:" + strPort + "/solr/collection1/update",
         "curl error 1:"},
        {"misspelt scheme", "htp://127.0.0.1:" + strPort + "/solr/collection1/update",
         "curl error 1:"},
        {"port out of range", "http://127.0.0.1:99999/solr/collection1/update", "curl error 3:"},
        {"unclosed address bracket", "http://[127.0.0.1:" + strPort + "/solr/collection1/update",
         "curl error 3:"},
    };
    for (const UrlCase &url : vecCases) {
        SCOPED_TRACE(url.szName);
        m_log.Clear();
        idxtest::OneShotRig rig(m_stub);
        rig.MarkItemsQueued(1);
        ASSERT_FALSE(rig.ptrWorker->Exchange().InitializeCurlObject().IsError());
        // Requests from the set-up are cleared, so the stub's record proves that the post sent
        // nothing.
        m_stub.ClearRequests();

        CKyError error = rig.ptrWorker->Exchange().PostItems2(url.strUrl, "<commit />",
                                                              CEngineExchange::kXmlHeaderLine);

        ASSERT_TRUE(error.IsError());
        // 87, with the URL and the client's own text, as for the over-long URL.
        EXPECT_EQ(FXErrorUtil::GetWin32(error), 87u);
        EXPECT_NE(error.AsString().find("URL [" + url.strUrl + "]"), std::string::npos)
            << error.AsString();
        EXPECT_NE(error.AsString().find(url.szReason), std::string::npos) << error.AsString();
        EXPECT_EQ(m_log.CountAtLevel("http post failed, the URL cannot be used, Request=[" +
                                         url.strUrl + "], error=",
                                     -1),
                  1u);
        EXPECT_TRUE(rig.ptrState->IfPushDataToSolrFailed());
        // The request is attempted once and fails in the client, with no wait.
        EXPECT_EQ(m_log.Count("Making http request"), 1u);
        EXPECT_EQ(m_log.Count("Thread going to sleep"), 0u);
        // Requests() with no route covers every route: nothing reached the stub.
        EXPECT_TRUE(m_stub.Requests().empty());
    }
}

TEST_F(EngineExchangeTest, EveryFailedTransferLogsTheClientsOwnReason) {
    // A local port that refuses connections, for the row where nothing listens.
    idxtest::RefusingPort refusing;
    // https to the stub's plain HTTP port, so the transfer fails in the client.
    const std::string strHttpsToPlain =
        "https://127.0.0.1:" + std::to_string(m_stub.Port()) + "/solr/collection1/update";
    struct FailedCase {
        const char *szName;
        std::string strUrl;
        std::string strClientError;
        int nHttpStatus;
        // retCode the failure line shows: 999 when no HTTP answer came, otherwise the answer's
        // status.
        uint32_t nRetCode;
    };
    const std::vector<FailedCase> vecCases = {
        {"nothing listens", refusing.Url("/solr/collection1/update"), "curl error 7:", 0, 999},
        {"https to a plain port", strHttpsToPlain, "curl error 35:", 0, 999},
        {"error status", m_stub.UpdateUrl(), "HTTP status 503", 503, 503},
    };
    for (const FailedCase &failed : vecCases) {
        SCOPED_TRACE(failed.szName);
        m_log.Clear();
        m_stub.ClearScripts();
        idxtest::OneShotRig rig(m_stub);
        ASSERT_FALSE(rig.ptrWorker->Exchange().InitializeCurlObject().IsError());
        // The 503 script serves the error-status row; it is set for every row.
        m_stub.AnswerNext(EngineRoute::Update, 1, 503, "<html><body>busy</body></html>");

        CKyError error = rig.ptrWorker->Exchange().PostItems2(failed.strUrl, "<commit />",
                                                              CEngineExchange::kXmlHeaderLine);

        ASSERT_TRUE(error.IsError());
        EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
        EXPECT_EQ(m_log.CountAtLevel("http post failed, Request=[" + failed.strUrl +
                                         "], retCode=[" + std::to_string(failed.nRetCode) + "]",
                                     -1),
                  1u);
        // Collects the client error lines at level -1; each failed transfer must log exactly one.
        std::vector<std::string> vecClientLines;
        for (const idxtest::CapturedLogLine &line : m_log.Lines()) {
            if (line.strText.rfind("HTTP client error=[", 0) == 0 && line.nLevel == -1) {
                vecClientLines.push_back(line.strText);
            }
        }
        ASSERT_EQ(vecClientLines.size(), 1u);
        EXPECT_NE(vecClientLines[0].find(failed.strClientError), std::string::npos)
            << vecClientLines[0];
        // The line gives the HTTP status, 0 when no answer came, and the request URL.
        EXPECT_NE(vecClientLines[0].find("HTTP status=[" + std::to_string(failed.nHttpStatus) +
                                         "], Request=[" + failed.strUrl + "]"),
                  std::string::npos)
            << vecClientLines[0];
    }
}

TEST_F(EngineExchangeTest, OneShotRequestAfterAnAbortIsSentButNotHeldByAStalledEngine) {
    // The commit of the end of a job still reaches an engine that answers; a stalled one is
    // given up once the request has moved nothing for a while.
    for (const bool bStalled : {false, true}) {
        SCOPED_TRACE(bStalled ? "stalled engine" : "engine answers");
        m_stub.ClearScripts();
        m_stub.ClearRequests();
        m_log.Clear();
        idxtest::OneShotRig rig(m_stub);
        ASSERT_FALSE(rig.ptrWorker->Exchange().InitializeCurlObject().IsError());
        // Aborted before the post; the request is still sent.
        rig.ptrOptions->SetAborted(true);
        if (bStalled) {
            // The stub holds the next update request unanswered.
            m_stub.StallNext(EngineRoute::Update);
        }
        const int nCommitsBefore = m_stub.CommitCount();

        // Posted on another thread, so a hang is caught by the 20 s bound and does not block the
        // test.
        std::future<CKyError> posted =
            std::async(std::launch::async, [&] { return PostCommitOn(rig); });
        const bool bEnded = posted.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // Stalls are released before the assertion, so a failing case does not leave the stub
        // holding the request.
        m_stub.ReleaseStalls();
        ASSERT_TRUE(bEnded);
        CKyError error = posted.get();

        EXPECT_EQ(m_stub.Requests(EngineRoute::Update).size(), 1u);
        if (bStalled) {
            ASSERT_TRUE(error.IsError());
            // A stalled request is given up with 774 and a level -1 line naming the URL.
            EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
            EXPECT_EQ(m_log.CountAtLevel("http post given up, the transmitter is aborted or the "
                                         "worker is stopping, Request=[" +
                                             m_stub.UpdateUrl() + "]",
                                         -1),
                      1u);
            EXPECT_TRUE(rig.ptrState->IfPushDataToSolrFailed());
        } else {
            EXPECT_FALSE(error.IsError()) << error.AsString();
            // The commit reached the stub.
            EXPECT_EQ(m_stub.CommitCount(), nCommitsBefore + 1);
        }
    }
}

// ---- The same faults through a running transmitter: every queued item is accepted by the
// engine or listed in the failures file.

class EngineExchangeJobTest : public ::testing::Test {
protected:
    // Same flag rule as the other fixtures; the destructor also releases anything the stub holds.
    EngineExchangeJobTest() : m_log(7) { g_bEventSent.store(false); }
    ~EngineExchangeJobTest() override {
        // Nothing the transmitters' end of the job sends may be held.
        m_stub.ClearScripts();
        m_stub.ReleaseStalls();
        g_bEventSent.store(false);
    }

    // A metadata job with one worker in a folder of its own; its callback is m_ptrCallback.
    std::unique_ptr<idxtest::EngineTransmitter> MakeTransmitter(const idxtest::TempDir &dir) {
        // Each transmitter points at the stub and writes its failures file into the folder it is
        // given.
        auto ptrTransmitter = std::make_unique<idxtest::EngineTransmitter>();
        idxtest::PointOptionsAtStub(ptrTransmitter->Options(), m_stub);
        ptrTransmitter->Options().SetSubClientDir(dir.Path());
        // A new callback per transmitter; m_ptrCallback always refers to the latest one.
        m_ptrCallback = boost::make_shared<idxtest::RecordingCallback>();
        EXPECT_FALSE(ptrTransmitter->SetCallback(m_ptrCallback).IsError());
        return ptrTransmitter;
    }

    // Writes nFiles files named f<i>.txt from index nFirst and queues each; nFiles 3 with nFirst 1
    // gives f1, f2 and f3. Returns their paths in queueing order.
    std::vector<std::string> QueueFiles(idxtest::EngineTransmitter &transmitter,
                                        const idxtest::TempDir &dir, int nFiles, int nFirst = 0) {
        std::vector<std::string> vecFiles;
        for (int i = nFirst; i < nFirst + nFiles; ++i) {
            vecFiles.push_back(dir.WriteFile("files/f" + std::to_string(i) + ".txt", "data"));
            EXPECT_FALSE(transmitter.BuildAndAddToQueue(vecFiles.back(), 1, 100 + i, false, false)
                             .IsError());
        }
        return vecFiles;
    }

    // One file goes through; then nFiles more are queued while the worker reports it, so that
    // they make one batch, which the engine holds. The files of that batch.
    std::vector<std::string> QueueHeldBatch(idxtest::EngineTransmitter &transmitter,
                                            const idxtest::TempDir &dir, int nFiles) {
        // Progress is held so the worker stays in its report of f0 while the next files queue.
        m_ptrCallback->HoldProgress();
        QueueFiles(transmitter, dir, 1);
        EXPECT_TRUE(m_ptrCallback->WaitForProgress(1, 20000));
        // The stall is armed only after f0 went through, so it catches the batch of f1 onward.
        m_stub.StallNext(EngineRoute::Update, -1);
        std::vector<std::string> vecFiles = QueueFiles(transmitter, dir, nFiles, 1);
        m_ptrCallback->ReleaseProgress();
        // The batch's request has reached the stub and is being held.
        EXPECT_TRUE(m_stub.WaitForStalled(1, 20000));
        return vecFiles;
    }

    // Each case of a table starts with no scripts, requests, documents or log lines.
    void ResetForCase() {
        m_stub.ClearScripts();
        m_stub.ClearRequests();
        m_stub.ClearDocuments();
        m_log.Clear();
    }

    // False while the transmitter has no worker, so a wait on it cannot end before one exists.
    static bool WorkerIdle(idxtest::EngineTransmitter &transmitter) {
        const std::list<IIdxTransmitterThreadPtr> lstWorkers = transmitter.State().GetWorkers();
        return !lstWorkers.empty() && lstWorkers.front()->IsTransmitterIdle();
    }

    // The paths the failures file lists, in order.
    static std::vector<std::string> Listed(idxtest::EngineTransmitter &transmitter,
                                           const idxtest::TempDir &dir) {
        // The failures file is closed before it is read back.
        transmitter.State().CloseSolrFailuresFile();
        std::vector<std::string> vecListed;
        // One listed path per line of SolrBackupFailures.tqf in the job's folder.
        std::istringstream lines(idxtest::ReadWholeFile(dir / "SolrBackupFailures.tqf"));
        for (std::string strLine; std::getline(lines, strLine);) {
            vecListed.push_back(strLine);
        }
        return vecListed;
    }

    idxtest::PlatformSettingsScope m_settings;
    idxtest::LogCapture m_log;
    EngineStub m_stub;
    idxtest::RecordingCallbackPtr m_ptrCallback;
};

TEST_F(EngineExchangeJobTest, EveryQueuedItemIsAcceptedOrListedWhateverTheEngineAnswers) {
    // The 10 s wait before the empty answer is retried is virtual.
    idxtest::VirtualClock clock;
    // Three files queued per case; every one must end accepted or listed.
    const int kFiles = 3;
    struct JobCase {
        const char *szName;
        std::function<void(EngineStub &)> fnScript;
        std::string strUpdateUrl; // empty: the stand-in's
        size_t nAccepted;
        // Whether a "Thread going to sleep" line is expected.
        bool bRetried;
    };
    // Empty 200: retried after a 10 s wait, then all three are accepted. Error answer beyond the
    // bound, scripted 1000 times: every batch fails at once and all three are listed. ftp URL:
    // refused by the client and all listed.
    const std::vector<JobCase> vecCases = {
        {"200 with an empty body is retried",
         [](EngineStub &stub) { stub.AnswerNext(EngineRoute::Update, 1, 200, ""); }, "", 3, true},
        {"an error answer beyond the bound fails at once",
         [](EngineStub &stub) {
             stub.AnswerNext(EngineRoute::Update, 1000, 500,
                             EngineStub::ErrorAnswer(500, std::string(2 * 1024 * 1024, 'e')));
         },
         "", 0, false},
        {"a URL the client cannot use fails at once", [](EngineStub &) {},
         "ftp://127.0.0.1:" + std::to_string(m_stub.Port()) + "/solr/collection1/update", 0, false},
    };
    for (const JobCase &job : vecCases) {
        SCOPED_TRACE(job.szName);
        m_log.Clear();
        m_stub.ClearScripts();
        m_stub.ClearRequests();
        m_stub.ClearDocuments();
        idxtest::TempDir dir;
        auto ptrTransmitter = MakeTransmitter(dir);
        if (!job.strUpdateUrl.empty()) {
            ptrTransmitter->Options().SetCompleteSolrUrl(job.strUpdateUrl);
        }
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        // Scripts are set after Start and before anything is queued.
        job.fnScript(m_stub);

        const std::vector<std::string> vecFiles = QueueFiles(*ptrTransmitter, dir, kFiles);
        ASSERT_TRUE(idxtest::WaitUntil(
            [&] {
                // Done when each file is either accepted or counted failed and the worker is idle.
                return m_stub.DocumentCount() + ptrTransmitter->GetFailedItemCount() == kFiles &&
                       WorkerIdle(*ptrTransmitter);
            },
            20000));

        EXPECT_EQ(m_stub.DocumentCount(), job.nAccepted);
        EXPECT_EQ(m_log.Count("Thread going to sleep") != 0, job.bRetried);
        const std::vector<std::string> vecListed = Listed(*ptrTransmitter, dir);
        // Accepted and listed files together make up all three.
        EXPECT_EQ(vecListed.size() + job.nAccepted, static_cast<size_t>(kFiles));
        if (job.nAccepted == 0) {
            // When nothing was accepted, the failures file lists the files in queueing order.
            EXPECT_EQ(vecListed, vecFiles);
        }
        EXPECT_EQ(ptrTransmitter->IfPushDataToSolrFailed(), job.nAccepted == 0);
        m_stub.ClearScripts();
    }
}

TEST_F(EngineExchangeJobTest, FailedBatchesLeaveTheEnginesWordsAsTheReason) {
    struct ReasonCase {
        const char *szName;
        int nHttpStatus;
        std::string strBody;
        std::string strContentType;
        uint32_t nStatusSeen;
        std::string strMessage;
    };
    // The HTML page's text loses its final full stop in the reason; the engine answer's message is
    // given whole.
    const std::vector<ReasonCase> vecCases = {
        {"engine answer", 404, EngineStub::ErrorAnswer(404, "no such core: collection9"),
         "application/xml; charset=UTF-8", 404, "no such core: collection9"},
        {"error page of the web container", 500,
         EngineStub::HtmlErrorPage(500, "Servlet failed: out of threads."),
         "text/html; charset=UTF-8", 500, "Servlet failed: out of threads"},
    };
    for (const ReasonCase &failure : vecCases) {
        SCOPED_TRACE(failure.szName);
        m_stub.ClearScripts();
        m_stub.ClearRequests();
        m_log.Clear();
        idxtest::TempDir dir;
        auto ptrTransmitter = MakeTransmitter(dir);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        EngineScript script;
        // A script with count -1, cleared at the end of the case.
        script.nCount = -1;
        script.nStatus = failure.nHttpStatus;
        script.strBody = failure.strBody;
        script.strContentType = failure.strContentType;
        m_stub.Script(EngineRoute::Update, script);

        QueueFiles(*ptrTransmitter, dir, 2);
        // Both files counted failed.
        ASSERT_TRUE(
            idxtest::WaitUntil([&] { return ptrTransmitter->GetFailedItemCount() == 2; }, 20000));

        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        // For the engine answer the reason reads "Index Engine request failed, status=[404],
        // message=[no such core: collection9], error=[HTTP status 404]. ".
        EXPECT_EQ(ptrTransmitter->GetSolrFailureReason(),
                  "Index Engine request failed, status=[" + std::to_string(failure.nStatusSeen) +
                      "], message=[" + failure.strMessage + "], error=[HTTP status " +
                      std::to_string(failure.nHttpStatus) + "]. ");
        // The failed request's line gives the engine's own words.
        EXPECT_GE(m_log.CountAtLevel("http post failed, Request=[" + m_stub.UpdateUrl() +
                                         "], retCode=[" + std::to_string(failure.nStatusSeen) +
                                         "], message=[" + failure.strMessage + "]",
                                     -1),
                  1u);
        m_stub.ClearScripts();
    }
}

TEST_F(EngineExchangeJobTest, AbortStopOrQuitFlagCutsABatchTheEngineHolds) {
    struct EndCase {
        const char *szName;
        // Ends the job one way while the engine holds a batch; the quit-flag case sets the
        // callback's flag and returns success.
        std::function<CKyError(idxtest::EngineTransmitter &, idxtest::RecordingCallback &)> fnEnd;
    };
    const std::vector<EndCase> vecCases = {
        {"abort",
         [](idxtest::EngineTransmitter &t, idxtest::RecordingCallback &) { return t.Abort(true); }},
        {"stop",
         [](idxtest::EngineTransmitter &t, idxtest::RecordingCallback &) { return t.Stop(); }},
        {"quit flag",
         [](idxtest::EngineTransmitter &, idxtest::RecordingCallback &callback) {
             callback.SetQuitFlag(true);
             return CKyError::Success();
         }},
    };
    const int kFiles = 3;
    for (const EndCase &end : vecCases) {
        SCOPED_TRACE(end.szName);
        ResetForCase();
        idxtest::TempDir dir;
        auto ptrTransmitter = MakeTransmitter(dir);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        const std::vector<std::string> vecFiles = QueueHeldBatch(*ptrTransmitter, dir, kFiles);

        // The end runs on another thread, since the held request could otherwise keep the test
        // waiting.
        std::future<CKyError> ended = std::async(
            std::launch::async, [&] { return end.fnEnd(*ptrTransmitter, *m_ptrCallback); });
        // Generous bounds, against a hang only: the engine holds the batch until released.
        const bool bEnded =
            idxtest::WaitUntil([&] { return ptrTransmitter->GetFailedItemCount() == kFiles; },
                               20000) &&
            ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // On a hang the stalls are released, so the transmitter can finish.
        if (!bEnded) {
            m_stub.ClearScripts();
            m_stub.ReleaseStalls();
        }
        EXPECT_TRUE(bEnded);
        EXPECT_FALSE(ended.get().IsError());

        // The first file was accepted, the held batch is listed: 1 + kFiles queued.
        EXPECT_EQ(m_stub.DocumentCount(), 1u);
        // Two update requests: f0's batch and the held batch; only f0 was accepted.
        EXPECT_EQ(m_stub.Requests(EngineRoute::Update).size(), 2u);
        EXPECT_EQ(m_log.CountAtLevel("http post given up, the transmitter is aborted or the "
                                     "worker is stopping",
                                     -1),
                  1u);
        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        // The held batch, f1 to f3, is listed in order.
        EXPECT_EQ(Listed(*ptrTransmitter, dir), vecFiles);
        m_stub.ClearScripts();
        m_stub.ReleaseStalls();
    }
}

TEST_F(EngineExchangeJobTest, EndOfJobAfterAnAbortIsNotHeldByAStalledEngine) {
    idxtest::TempDir dir;
    auto ptrTransmitter = MakeTransmitter(dir);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // f0 is accepted; f1 and f2 are held.
    const std::vector<std::string> vecFiles = QueueHeldBatch(*ptrTransmitter, dir, 2);

    // The abort and then the end of the job run on another thread, bounded by 20 s.
    std::future<void> ended = std::async(std::launch::async, [&] {
        ptrTransmitter->Abort(true);
        ptrTransmitter->WaitAndCommit();
    });
    const bool bEnded = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!bEnded) {
        m_stub.ClearScripts();
        m_stub.ReleaseStalls();
    }
    ASSERT_TRUE(bEnded);
    ended.get();

    // The commit was still sent, and given up behind the stalled engine.
    std::vector<idxtest::EngineRequest> vecUpdates = m_stub.Requests(EngineRoute::Update);
    // The third update is the commit of the end of the job, sent despite the abort and given up
    // behind the stall.
    ASSERT_EQ(vecUpdates.size(), 3u);
    EXPECT_EQ(vecUpdates[2].strBody, "<commit />");
    EXPECT_EQ(m_log.CountAtLevel("Failed to send commit to solr, error=", -1), 1u);
    EXPECT_EQ(m_stub.DocumentCount(), 1u);
    EXPECT_EQ(Listed(*ptrTransmitter, dir), vecFiles);
    // The transmitter's destructor ends the job once more.
    m_stub.ClearScripts();
    m_stub.ReleaseStalls();
}

// Once the transmitter is aborted, no failed request replaces the job's reason, whatever the
// request: the job's own cause (its quit flag) comes first when the job stopped it, a request that
// failed before the abort keeps its reason, and the commit of the end of the job after an abort
// leaves the abort's cause.
TEST_F(EngineExchangeJobTest, AFailedRequestsReasonGivesWayToTheAbortThatMadeItFail) {
    struct RuleCase {
        const char *szName;
        // Runs the job on a started transmitter; returns the reason the job must be told.
        std::function<std::string(idxtest::EngineTransmitter &, const idxtest::TempDir &)> fnJob;
    };
    // A port that refuses connections, for the case where the engine is down.
    idxtest::RefusingPort refusing;
    // The engine refuses one file (404): the reason the job is told of it.
    const auto RefuseOneFile = [&](idxtest::EngineTransmitter &transmitter,
                                   const idxtest::TempDir &dir) {
        // One 404 failure: the file is counted failed and its reason carries status 404.
        m_stub.FailNext(EngineRoute::Update, 1, 404);
        QueueFiles(transmitter, dir, 1);
        EXPECT_TRUE(
            idxtest::WaitUntil([&] { return transmitter.GetFailedItemCount() == 1; }, 20000));
        const std::string strRefused = transmitter.GetSolrFailureReason();
        EXPECT_NE(std::string::npos, strRefused.find("status=[404]")) << strRefused;
        return strRefused;
    };
    const std::vector<RuleCase> vecCases = {
        {"the job's quit flag while the engine holds a batch",
         [&](idxtest::EngineTransmitter &transmitter, const idxtest::TempDir &dir) {
             // The quit flag is set while the engine holds two files.
             QueueHeldBatch(transmitter, dir, 2);
             m_ptrCallback->SetQuitFlag(true);
             EXPECT_TRUE(
                 idxtest::WaitUntil([&] { return transmitter.GetFailedItemCount() == 2; }, 20000));
             // The queueing call that the job makes next is told the same.
             const CKyError refused = transmitter.BuildAndAddToQueue(
                 dir.WriteFile("files/late.txt", "data"), 1, 99, false, false);
             // Queueing after the quit flag is refused with 995 and the same reason.
             EXPECT_EQ(995u, FXErrorUtil::GetWin32(refused));
             EXPECT_NE(std::string::npos,
                       refused.AsString().find("reason=[the job's quit flag is set]"))
                 << refused.AsString();
             return std::string("the job's quit flag is set");
         }},
        {"the job's quit flag while the engine is down, after the pending reason",
         [&](idxtest::EngineTransmitter &transmitter, const idxtest::TempDir &dir) {
             // The engine URL now points at the refusing port, so every request fails to connect.
             idxtest::PointOptionsAtStub(transmitter.Options(), m_stub,
                                         refusing.Url(std::string()));
             // The first refused connection sets the pending reason; the worker then waits to
             // try again.
             transmitter.Options().SetMaxConsecutiveFailuresThreshold(1);
             QueueFiles(transmitter, dir, 1);
             EXPECT_TRUE(idxtest::WaitUntil(
                 [&] { return !m_ptrCallback->PendingReasons().empty(); }, 20000));
             m_ptrCallback->SetQuitFlag(true);
             EXPECT_TRUE(
                 idxtest::WaitUntil([&] { return transmitter.GetFailedItemCount() == 1; }, 20000));
             return std::string("the job's quit flag is set");
         }},
        {"a request that failed before the job's Abort",
         [&](idxtest::EngineTransmitter &transmitter, const idxtest::TempDir &dir) {
             const std::string strRefused = RefuseOneFile(transmitter, dir);
             // The next batch is held by the engine and given up by the abort.
             m_stub.StallNext(EngineRoute::Update, -1);
             QueueFiles(transmitter, dir, 1, 1);
             EXPECT_TRUE(m_stub.WaitForStalled(1, 20000));
             EXPECT_FALSE(transmitter.Abort(true).IsError());
             // The refused file and the held one are both counted failed; the 404 reason still
             // stands.
             EXPECT_EQ(2, transmitter.GetFailedItemCount());
             return strRefused;
         }},
        {"the commit of the end of the job after the job's Abort",
         [&](idxtest::EngineTransmitter &transmitter, const idxtest::TempDir &dir) {
             const std::string strRefused = RefuseOneFile(transmitter, dir);
             EXPECT_FALSE(transmitter.Abort(true).IsError());
             // Every later update fails with 500, the commit included.
             m_stub.FailNext(EngineRoute::Update, -1, 500);
             // WaitAndCommit reports success although its commit failed; the failure is only
             // logged.
             EXPECT_FALSE(transmitter.WaitAndCommit().IsError());
             const std::vector<idxtest::EngineRequest> vecUpdates =
                 m_stub.Requests(EngineRoute::Update);
             EXPECT_EQ("<commit />", vecUpdates.empty() ? "" : vecUpdates.back().strBody);
             EXPECT_EQ(1u, m_log.Count("Failed to send commit to solr, error="));
             return strRefused;
         }},
    };
    for (const RuleCase &job : vecCases) {
        SCOPED_TRACE(job.szName);
        ResetForCase();
        idxtest::TempDir dir;
        auto ptrTransmitter = MakeTransmitter(dir);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());

        const std::string strReason = job.fnJob(*ptrTransmitter, dir);
        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        // The reason the case returns must be the transmitter's final reason.
        EXPECT_EQ(strReason, ptrTransmitter->GetSolrFailureReason());
        m_stub.ClearScripts();
        m_stub.ReleaseStalls();
    }
}

// The first failure is what the job is told: the folder statistics that the end of a metadata job
// posts, refused (a stock engine has no such route), do not hide why its items failed, and are
// the reason only when nothing failed before them.
TEST_F(EngineExchangeJobTest, TheFirstFailuresReasonStandsAgainstTheFolderStatisticsRefusal) {
    const struct {
        const char *szName;
        bool bBatchRefused;
    } cases[] = {{"a batch refused, then the folder statistics", true},
                 {"the folder statistics alone", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szName);
        ResetForCase();
        idxtest::TempDir dir;
        auto ptrTransmitter = MakeTransmitter(dir);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        // A 400 refuses the only batch before the folder statistics are posted.
        if (c.bBatchRefused) {
            m_stub.FailNext(EngineRoute::Update, 1, 400);
        }
        QueueFiles(*ptrTransmitter, dir, 1);
        // The folder statistics post made at the end of the job fails with 404.
        m_stub.FailNext(EngineRoute::FolderStats, 1, 404);

        // The end of the job logs the refusal; the job learns of it by the flag and the reason.
        EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());

        EXPECT_EQ(1u, m_stub.Requests(EngineRoute::FolderStats).size());
        // Only the refused batch counts as a failed item; the statistics refusal counts none.
        EXPECT_EQ(c.bBatchRefused ? 1 : 0, ptrTransmitter->GetFailedItemCount());
        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        const std::string strReason = ptrTransmitter->GetSolrFailureReason();
        if (c.bBatchRefused) {
            // The earlier 400 reason stands.
            EXPECT_EQ(0u, strReason.find("Index Engine request failed, status=[400]")) << strReason;
        } else {
            // Alone, the refusal is the reason: it names the URL, the status, the message and the
            // HTTP status.
            EXPECT_EQ("the folder statistics request to [" + m_stub.FolderStatsUrl() +
                          "] failed, status=[404], message=[Scripted failure], error=[HTTP "
                          "status 404]. ",
                      strReason);
        }
        m_stub.ClearScripts();
    }
}

} // namespace
