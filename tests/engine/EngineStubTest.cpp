// The engine stand-in over real HTTP, with a plain HTTP client: what it stores, what it refuses,
// what it answers to the select form of the restart query, and how its scripts misbehave.
#include "tests/support/engine/EngineStub.h"
#include "platform/ContentIndexingMessages.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <thread>

extern char **environ;

namespace {

using idxtest::EngineRoute;
using idxtest::EngineStub;

// Fixture that gives every test its own stub and a client pointed at it. No test shares stored
// documents, logs or scripts with another.
class EngineStubTest : public ::testing::Test {
protected:
    // m_stub is declared before m_client, so it is built first and HostUrl() is already valid when
    // the client is constructed here.
    EngineStubTest() : m_client(m_stub.HostUrl()) {
        // Paths are sent exactly as written, like the library's URLs.
        m_client.set_url_encode(false);
        // Each request uses its own connection, so a dropped or delayed request cannot leave a
        // half-used connection behind for the next one.
        m_client.set_keep_alive(false);
    }

    // Path and query of one of the stub's URLs.
    std::string PathOf(const std::string &strUrl) const {
        // Assumes strUrl starts with HostUrl() and cuts that prefix off. For example, a URL of
        // HostUrl() + "/solr/collection1/update" becomes "/solr/collection1/update", which is the
        // form httplib::Client methods take.
        return strUrl.substr(m_stub.HostUrl().size());
    }
    // Posts an XML update body to the update URL of strCore, which defaults to the main core.
    httplib::Result PostXml(const std::string &strBody,
                            const std::string &strCore = "collection1") {
        return m_client.Post(PathOf(m_stub.UpdateUrl(strCore)).c_str(), strBody, "text/xml");
    }
    // strUrl must be a full stub URL, because PathOf strips the host from it.
    httplib::Result Get(const std::string &strUrl) { return m_client.Get(PathOf(strUrl).c_str()); }

    EngineStub m_stub;
    httplib::Client m_client;
};

// Builds one field element with its value in CDATA. An empty strUpdate omits the update attribute,
// so Field("contentid", "k1", "") gives <field name="contentid"><![CDATA[k1]]></field>.
std::string Field(const std::string &strName, const std::string &strValue,
                  const std::string &strUpdate = "set") {
    std::string strAttr = strUpdate.empty() ? "" : " update=\"" + strUpdate + "\"";
    return "<field name=\"" + strName + "\"" + strAttr + "><![CDATA[" + strValue + "]]></field>";
}

// The key field never carries an update attribute; a key marked update="set" is one of the bodies
// the malformed-body test expects to be refused.
std::string Doc(const std::string &strKey, const std::string &strFields) {
    return "<doc>" + Field("contentid", strKey, "") + strFields + "</doc>";
}

// Status and message of an engine-style XML answer.
void ReadEngineAnswer(const std::string &strBody, int &nStatus, std::string &strMessage) {
    // ASSERT_TRUE in a void helper returns only from this helper. On bad XML the caller goes on
    // with nStatus and strMessage unchanged, so callers preset nStatus to a value their check
    // would reject.
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(strBody.c_str())) << strBody;
    // as_int(-1) yields -1 when the status element is missing.
    nStatus = xml.select_node("/response/lst[@name='responseHeader']/int[@name='status']")
                  .node()
                  .text()
                  .as_int(-1);
    // An answer without an error list leaves strMessage empty; the malformed-body test relies on
    // this to show that a message was given.
    strMessage =
        xml.select_node("/response/lst[@name='error']/str[@name='msg']").node().text().get();
}

// Shows "set" replacing a field's values, "add" appending to them, and a document without update
// attributes replacing the whole stored document.
TEST_F(EngineStubTest, AtomicUpdatesSetAndAddFieldsOfTheDocumentNamedByContentId) {
    // The second document's value is split over two CDATA sections: the first holds "x]]", then
    // "]]>" closes it and a new section holds ">y". Joined, the value is "x]]>y".
    auto res = PostXml(
        "<add>" +
        Doc("k1", Field("FileName", "a.txt") + Field("FileAccessedByUserName", "alice", "add")) +
        Doc("k2", Field("FileName", "x]]]]><![CDATA[>y")) + "</add>");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
    int nStatus = -1;
    std::string strMessage;
    ReadEngineAnswer(res->body, nStatus, strMessage);
    EXPECT_EQ(0, nStatus);

    // k1 again: FileName set from a.txt to b.txt, bob added after alice, and Size set as a new
    // field.
    res =
        PostXml("<add>" +
                Doc("k1", Field("FileName", "b.txt") +
                              Field("FileAccessedByUserName", "bob", "add") + Field("Size", "12")) +
                "</add>");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);

    auto doc = m_stub.Document("k1");
    ASSERT_TRUE(doc);
    EXPECT_EQ("k1", doc->Value("contentid"));
    EXPECT_EQ(std::vector<std::string>({"b.txt"}), doc->Values("FileName"));
    EXPECT_EQ(std::vector<std::string>({"alice", "bob"}), doc->Values("FileAccessedByUserName"));
    EXPECT_EQ("12", doc->Value("Size"));
    // Documents stored through the update route are not marked as extracted; only the extract
    // route sets bExtracted.
    EXPECT_FALSE(doc->bExtracted);
    // A value split between two CDATA sections is one value again.
    EXPECT_EQ("x]]>y", m_stub.Document("k2")->Value("FileName"));

    // A document without update attributes replaces the stored one whole.
    res = PostXml("<add>" + Doc("k1", Field("Plain", "p", "")) + "</add>");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
    doc = m_stub.Document("k1");
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->Has("FileName"));
    EXPECT_EQ("p", doc->Value("Plain"));
    // Two documents are stored, k1 and k2; rewriting k1 does not add one.
    EXPECT_EQ(2u, m_stub.DocumentCount());
}

// Three spellings of the commit element each count once on the main core. The audit core's commit
// is counted apart, and the total of 4 is the sum over both cores.
TEST_F(EngineStubTest, CommitsAreCountedPerCore) {
    for (const char *szBody : {"<commit />", "<commit/>", "<commit waitSearcher=\"false\"/>"}) {
        auto res = PostXml(szBody);
        ASSERT_TRUE(res);
        EXPECT_EQ(200, res->status) << szBody;
    }
    ASSERT_TRUE(PostXml("<commit />", EngineStub::kAuditCore));
    EXPECT_EQ(3, m_stub.CommitCount(EngineStub::kMainCore));
    EXPECT_EQ(1, m_stub.CommitCount(EngineStub::kAuditCore));
    EXPECT_EQ(4, m_stub.CommitCount());
}

// Each case starts from the same four documents, d1 to d4, and lists the keys left after the
// delete in ascending key order.
TEST_F(EngineStubTest, DeleteQueriesRemoveTheMatchingDocuments) {
    struct Case {
        const char *szDelete;
        std::vector<std::string> vecRemaining;
    } cases[] = {
        {"<delete><query>data_source:ds1</query></delete>", {"d2", "d3", "d4"}},
        {"<delete><query>DocumentType:(1 OR 4)</query></delete>", {"d3"}},
        {"<delete><query>ApplicationId:app7 AND EventTime:[* TO 2024-02-01T00:00:00Z]</query>"
         "</delete>",
         {"d2", "d3", "d4"}},
        {"<delete><query>ApplicationId:app7 </query></delete>", {"d3", "d4"}},
        {"<delete><query>FileName:\"a b.txt\"</query></delete>", {"d1", "d3", "d4"}},
        {"<delete><id>d4</id><query>Size:[10 TO *]</query></delete>", {"d1", "d2"}},
        {"<delete><query>*:*</query></delete>", {}},
        // An escaped blank stays in the term; an escaped "*" is the value "*", not any value.
        {"<delete><query>FileName:a\\ b.txt</query></delete>", {"d1", "d3", "d4"}},
        {"<delete><query>data_source:\\*</query></delete>", {"d1", "d2", "d3", "d4"}},
    };
    // ClearDocuments before each case keeps one delete from affecting the next case.
    for (const Case &c : cases) {
        m_stub.ClearDocuments();
        m_stub.PutDocument({{"contentid", "d1"},
                            {"data_source", "ds1"},
                            {"DocumentType", "1"},
                            {"ApplicationId", "app7"},
                            {"EventTime", "2024-01-15T10:00:00Z"}});
        m_stub.PutDocument({{"contentid", "d2"},
                            {"data_source", "ds2"},
                            {"DocumentType", "4"},
                            {"ApplicationId", "app7"},
                            {"EventTime", "2024-03-01T00:00:00Z"},
                            {"FileName", "a b.txt"}});
        m_stub.PutDocument({{"contentid", "d3"}, {"DocumentType", "2"}, {"Size", "100"}});
        m_stub.PutDocument({{"contentid", "d4"}, {"DocumentType", "1"}, {"Size", "9"}});
        // Trace for "DocumentType:(1 OR 4)": d1 and d4 have type 1 and d2 has type 4, so only d3
        // is left. For the AND case, only d1 has app7 with an EventTime before February; d2's
        // March time is outside the range.
        auto res = PostXml(c.szDelete);
        ASSERT_TRUE(res);
        EXPECT_EQ(200, res->status) << c.szDelete << "\n" << res->body;
        std::vector<std::string> vecKeys;
        // Comparing in order means Documents() must list entries sorted by key, as the expected
        // vectors are.
        for (const auto &entry : m_stub.Documents())
            vecKeys.push_back(entry.first);
        EXPECT_EQ(c.vecRemaining, vecKeys) << c.szDelete;
    }
}

// Every body here must be refused with HTTP 400 and an engine-style error answer. The final counts
// show that no refused body stored a document or a commit, even when part of the body was well
// formed.
TEST_F(EngineStubTest, MalformedBodiesGet400WithAnEngineErrorAnswerAndChangeNothing) {
    // strGood is a valid document. The cases that wrap it with trailing junk or a second root show
    // that a request is refused whole, not applied in part.
    const std::string strGood = Doc("k9", Field("FileName", "ok"));
    struct Case {
        std::string strBody;
        std::string strContentType;
    } cases[] = {
        {"<add><doc>", "text/xml"},
        {"", "text/xml"},
        {"<add><doc>" + Field("FileName", "no key") + "</doc></add>", "text/xml"},
        {"<add>" + Doc("k1", Field("Size", "1", "inc")) + "</add>", "text/xml"},
        {"<add><doc>" + Field("contentid", "k1", "set") + "</doc></add>", "text/xml"},
        {"<add>" + Doc("k1", "<field update=\"set\">x</field>") + "</add>", "text/xml"},
        {"<add>" + Doc("k1", "<field name=\"a\" update=\"set\"><b/></field>") + "</add>",
         "text/xml"},
        {"<add>" + strGood + "<junk/></add>", "text/xml"},
        {"<add>" + strGood + "</add><add/>", "text/xml"},
        {"<add>" +
             Doc("k1", Field("FileName", "bad\xff"
                                         "byte")) +
             "</add>",
         "text/xml"},
        {"<add>" +
             Doc("k1", Field("FileName", "ctl\x01"
                                         "char")) +
             "</add>",
         "text/xml"},
        {"<add>" + Doc("k1", Field("FileName", "nonchar\xEF\xBF\xBE")) + "</add>", "text/xml"},
        {"<add>" + Doc("k1", "<field name=\"a\" update=\"set\">&#1;</field>") + "</add>",
         "text/xml"},
        // The schema's integer fields take whole numbers only, never an empty text.
        {"<add>" + Doc("k1", Field("ClientId", "", "")) + "</add>", "text/xml"},
        {"<add>" + Doc("k1", Field("ApplicationId", "", "set")) + "</add>", "text/xml"},
        {"<add>" + Doc("k1", Field("JobId", "7x", "")) + "</add>", "text/xml"},
        {"<add>" + Doc("k1", Field("Size", "-", "")) + "</add>", "text/xml"},
        {"<add>" + Doc("k1", Field("CollectOffset", "18446744073709551616", "")) + "</add>",
         "text/xml"},
        {"<optimize/>", "text/xml"},
        {"<delete><query>a:1 OR b:2</query></delete>", "text/xml"},
        {"<delete><query>DocumentType:(1 OR</query></delete>", "text/xml"},
        // Query syntax inside a bare term, unescaped, and a backslash with nothing after it.
        {"<delete><query>data_source:a:b</query></delete>", "text/xml"},
        {"<delete><query>data_source:ds*</query></delete>", "text/xml"},
        {"<delete><query>data_source:-ds1</query></delete>", "text/xml"},
        {"<delete><query>data_source:ds1\\</query></delete>", "text/xml"},
        // An operator word alone where a term is expected.
        {"<delete><query>data_source:OR</query></delete>", "text/xml"},
        {"<delete><query>data_source:AND</query></delete>", "text/xml"},
        {"<delete><query>data_source:NOT</query></delete>", "text/xml"},
        {"<add>" + strGood + "</add>", "application/x-www-form-urlencoded"},
    };
    // Posts directly instead of through PostXml so that each case can set its own content type;
    // the last case sends a valid body as a form and is still refused.
    for (const Case &c : cases) {
        auto res =
            m_client.Post(PathOf(m_stub.UpdateUrl()).c_str(), c.strBody, c.strContentType.c_str());
        ASSERT_TRUE(res) << c.strBody;
        EXPECT_EQ(400, res->status) << c.strBody;
        int nStatus = -1;
        std::string strMessage;
        ReadEngineAnswer(res->body, nStatus, strMessage);
        // The engine status inside the XML matches the HTTP status of 400.
        EXPECT_EQ(400, nStatus) << c.strBody;
        EXPECT_FALSE(strMessage.empty()) << c.strBody;
        EXPECT_NE(std::string::npos, res->body.find("<int name=\"code\">400</int>"));
    }
    // Neither k1 nor k9 exists after all the cases, so no refused request left a partial write.
    EXPECT_EQ(0u, m_stub.DocumentCount());
    EXPECT_EQ(0, m_stub.CommitCount());
}

// Covers the extract route: literal parameters become fields, repeated literals become multiple
// values, and the request body is stored byte for byte.
TEST_F(EngineStubTest, ExtractStoresTheLiteralsAndTheRawBytes) {
    // The length argument of 13 keeps the embedded zero byte and everything after it; without it
    // the string would stop at the zero.
    const std::string strBytes("PK\x03\x04\x00\xff body\r\n", 13);
    // The query starts with "?&", so its first parameter is empty. The logged raw query keeps that
    // "&" (substr(1) drops only the "?"), but the parsed parameter list does not contain it.
    const std::string strQuery = "?&literal.contentid=k5&literal.FileName=a%20b%26c.txt"
                                 "&literal.FileContentHash=ABCDEF&literal.Tag=t1&literal.Tag=t2";
    auto res = m_client.Post((PathOf(m_stub.ExtractUrl()) + strQuery).c_str(), strBytes,
                             "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);

    auto doc = m_stub.Document("k5");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->bExtracted);
    EXPECT_EQ(strBytes, doc->strContent);
    // Percent-decoding turns %20 into a space and %26 into "&" within the one value.
    EXPECT_EQ("a b&c.txt", doc->Value("FileName"));
    EXPECT_EQ("ABCDEF", doc->Value("FileContentHash"));
    EXPECT_EQ(std::vector<std::string>({"t1", "t2"}), doc->Values("Tag"));

    auto vecRequests = m_stub.Requests(EngineRoute::Extract);
    ASSERT_EQ(1u, vecRequests.size());
    EXPECT_EQ(strQuery.substr(1), vecRequests[0].strQuery);
    // Five parameters in order: contentid, FileName, FileContentHash and the two Tag entries; the
    // empty leading one is not counted.
    ASSERT_EQ(5u, vecRequests[0].vecParams.size());
    EXPECT_EQ("literal.contentid", vecRequests[0].vecParams[0].first);
    EXPECT_EQ("literal.Tag", vecRequests[0].vecParams[4].first);
    // Header lookup here uses the lowercase name while httplib sent "Content-Type", so the lookup
    // must ignore case.
    EXPECT_EQ("application/octet-stream", vecRequests[0].Header("content-type"));
    EXPECT_EQ(strBytes, vecRequests[0].strBody);

    // The other extract path, and a push without a key is refused.
    res = m_client.Post((PathOf(m_stub.UpdateUrl()) + "/extract?literal.FileName=x").c_str(), "x",
                        "application/octet-stream");
    // The second extract path is accepted as a route, but without literal.contentid there is no
    // key, so the answer is 400.
    ASSERT_TRUE(res);
    EXPECT_EQ(400, res->status);

    // Literals of the schema's integer fields take whole numbers of 64 bits only.
    const std::pair<const char *, int> typedCases[] = {
        {"?literal.contentid=k6&literal.ClientId=", 400},
        {"?literal.contentid=k7&literal.ApplicationId=0&literal.JobId=-1"
         "&literal.CollectOffset=18446744073709551615",
         200},
    };
    // An empty ClientId is refused. ApplicationId 0, a negative JobId and the largest unsigned
    // 64-bit CollectOffset are all accepted, so the range check spans both signs up to 2^64 - 1.
    for (const auto &[szQuery, nStatus] : typedCases) {
        res = m_client.Post((PathOf(m_stub.ExtractUrl()) + szQuery).c_str(), "x",
                            "application/octet-stream");
        ASSERT_TRUE(res) << szQuery;
        EXPECT_EQ(nStatus, res->status) << szQuery;
    }
    // The refused k6 request stores nothing.
    EXPECT_FALSE(m_stub.Document("k6"));
    EXPECT_TRUE(m_stub.Document("k7"));
}

// Parameters are percent-decoded first and the resulting bytes, in names as well as values, must
// be valid UTF-8, or the request is refused.
TEST_F(EngineStubTest, ParametersThatAreNotUtf8AfterDecodingAreRefused) {
    struct ParameterCase {
        std::string strQuery;
        int nStatus;
    };
    const std::vector<ParameterCase> vecCases = {
        {"?literal.contentid=k1&literal.FileName=inv%ff%fe.txt", 400},
        {"?literal.contentid=k2&literal.FileName%c3=x", 400},
        {"?literal.contentid=k3&literal.FileName=%c3%28", 400},
        {"?literal.contentid=k4&literal.FileName=inv%ef%bf%bd%ef%bf%bd.txt", 200},
        {"?literal.contentid=k5&literal.FileName=stra%c3%9fe", 200},
    };
    // The decoded bytes are checked, not the escape text; the %c3 left dangling at the end of a
    // parameter name is enough to refuse k2.
    for (const ParameterCase &test : vecCases) {
        auto res = m_client.Post((PathOf(m_stub.ExtractUrl()) + test.strQuery).c_str(), "bytes",
                                 "application/octet-stream");
        ASSERT_TRUE(res) << test.strQuery;
        EXPECT_EQ(test.nStatus, res->status) << test.strQuery;
    }
    // Only k4 and k5 were accepted, so exactly two documents are stored.
    EXPECT_EQ(2u, m_stub.DocumentCount());
    auto doc = m_stub.Document("k4");
    ASSERT_TRUE(doc);
    // The accepted value is stored as the decoded bytes, not as the percent-escaped text.
    EXPECT_EQ("inv\xEF\xBF\xBD\xEF\xBF\xBD.txt", doc->Value("FileName"));
    ASSERT_TRUE(m_stub.Document("k5"));
    // Every route decodes its parameters the same way.
    auto res = Get(m_stub.SelectUrl() + "?q=%ff&wt=json");
    ASSERT_TRUE(res);
    EXPECT_EQ(400, res->status);
}

// Covers the one select form the stub answers: CollectId and JobId joined by AND, rows=1, sort by
// CollectOffset descending, and JSON output with typed numbers.
TEST_F(EngineStubTest, SelectAnswersTheRestartQueryFormAsTypedJson) {
    m_stub.PutDocument(
        {{"contentid", "a"}, {"JobId", "77"}, {"CollectId", "1"}, {"CollectOffset", "100"}});
    m_stub.PutDocument(
        {{"contentid", "b"}, {"JobId", "77"}, {"CollectId", "1"}, {"CollectOffset", "4096"}});
    m_stub.PutDocument(
        {{"contentid", "c"}, {"JobId", "77"}, {"CollectId", "1"}, {"CollectOffset", "2000"}});
    m_stub.PutDocument(
        {{"contentid", "d"}, {"JobId", "78"}, {"CollectId", "1"}, {"CollectOffset", "99999"}});
    // e and f hold offsets at and just below 2^64 - 1. Both are larger than a signed 64-bit
    // integer can hold, so the answer must keep them as unsigned.
    m_stub.PutDocument({{"contentid", "e"},
                        {"JobId", "77"},
                        {"CollectId", "3"},
                        {"CollectOffset", "18446744073709551615"}});
    m_stub.PutDocument({{"contentid", "f"},
                        {"JobId", "77"},
                        {"CollectId", "3"},
                        {"CollectOffset", "18446744073709551614"}});
    struct Case {
        int nCollectId;
        size_t nFound;
        const char *szTopOffset; // nullptr: no document
    } cases[] = {{1, 3, "4096"}, {2, 0, nullptr}, {3, 2, "18446744073709551615"}};
    for (const Case &c : cases) {
        std::string strUrl = m_stub.SelectUrl() + "?q=CollectId:" + std::to_string(c.nCollectId) +
                             "%20AND%20JobId:77&wt=json&rows=1&sort=CollectOffset%20desc";
        auto res = Get(strUrl);
        ASSERT_TRUE(res);
        ASSERT_EQ(200, res->status) << res->body;
        auto json = nlohmann::json::parse(res->body);
        EXPECT_EQ(0, json["responseHeader"]["status"]);
        // numFound counts every match, while docs holds at most rows=1 of them.
        EXPECT_EQ(c.nFound, json["response"]["numFound"].get<size_t>());
        EXPECT_EQ(0, json["response"]["start"]);
        const auto &docs = json["response"]["docs"];
        ASSERT_TRUE(docs.is_array());
        if (c.szTopOffset == nullptr) {
            EXPECT_TRUE(docs.empty());
            continue;
        }
        ASSERT_EQ(1u, docs.size());
        // CollectId must come back as a JSON integer, not as the string it was stored as.
        EXPECT_TRUE(docs[0]["CollectId"].is_number_integer());
        EXPECT_EQ(c.nCollectId, docs[0]["CollectId"].get<int>());
        EXPECT_EQ(std::stoull(c.szTopOffset), docs[0]["CollectOffset"].get<unsigned long long>());
    }

    // Field list, and queries the stand-in cannot judge are refused rather than guessed.
    auto res = Get(m_stub.SelectUrl() + "?q=JobId:78&wt=json&fl=contentid,CollectOffset");
    ASSERT_TRUE(res);
    auto json = nlohmann::json::parse(res->body);
    // fl limits the fields to contentid and CollectOffset, and the offset is a number in the
    // answer.
    EXPECT_EQ(nlohmann::json::parse(R"([{"contentid":"d","CollectOffset":99999}])"),
              json["response"]["docs"]);
    // Refused in order: an OR query, no wt=json, no q, an unknown sort direction, and a rows value
    // that is not a number.
    for (const char *szQuery :
         {"?q=JobId:77%20OR%20JobId:78&wt=json", "?q=JobId:77", "?wt=json",
          "?q=JobId:77&wt=json&sort=CollectOffset%20up", "?q=JobId:77&wt=json&rows=x"}) {
        res = Get(m_stub.SelectUrl() + szQuery);
        ASSERT_TRUE(res);
        EXPECT_EQ(400, res->status) << szQuery;
    }
}

// FailNext makes the next two update requests fail with engine status 590. The third request is
// stored normally, and ping answers 200 throughout.
TEST_F(EngineStubTest, ScriptedFailuresComeFirstThenTheRouteWorksAgain) {
    m_stub.FailNext(EngineRoute::Update, 2, 590);
    const std::string strBody = "<add>" + Doc("k1", Field("FileName", "a")) + "</add>";
    std::vector<int> vecStatus;
    for (int i = 0; i < 3; ++i) {
        auto res = PostXml(strBody);
        ASSERT_TRUE(res);
        vecStatus.push_back(res->status);
        if (res->status != 200) {
            int nStatus = -1;
            std::string strMessage;
            ReadEngineAnswer(res->body, nStatus, strMessage);
            EXPECT_EQ(590, nStatus);
        }
        // Other routes are not affected by the update route's script.
        auto resPing = Get(m_stub.PingUrl());
        ASSERT_TRUE(resPing);
        EXPECT_EQ(200, resPing->status);
    }
    EXPECT_EQ(std::vector<int>({590, 590, 200}), vecStatus);
    // Only the third post stored k1, so one document exists.
    EXPECT_EQ(1u, m_stub.DocumentCount());

    std::vector<int> vecLogged;
    for (const auto &request : m_stub.Requests(EngineRoute::Update)) {
        vecLogged.push_back(request.nStatus);
    }
    // The request log records, for each update, the status that was actually sent, failures
    // included.
    EXPECT_EQ(vecStatus, vecLogged);

    // A scripted body is answered as given, here an empty one and an HTML error page.
    idxtest::EngineScript script;
    script.nStatus = 503;
    m_stub.Script(EngineRoute::Update, script);
    script.strBody = EngineStub::HtmlErrorPage(500, "Server is shutting down.");
    script.strContentType = "text/html";
    m_stub.Script(EngineRoute::Update, script);
    auto res = PostXml(strBody);
    ASSERT_TRUE(res);
    EXPECT_EQ(503, res->status);
    EXPECT_EQ("", res->body);
    res = PostXml(strBody);
    ASSERT_TRUE(res);
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(res->body.c_str())) << res->body;
    // The HTML page indents its message text by four spaces inside the pre element.
    EXPECT_STREQ("    Server is shutting down.", xml.select_node("//pre").node().text().get());
}

// The first ping is held for 60 ms, so the measured time is at least that. The second ping is held
// for 60 s and must be released by Stop within 5 s.
TEST_F(EngineStubTest, DelayedAnswersWaitAndStopCutsTheWaitShort) {
    m_stub.DelayNext(EngineRoute::Ping, 60);
    auto tStart = std::chrono::steady_clock::now();
    auto res = Get(m_stub.PingUrl());
    auto nElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - tStart)
                          .count();
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
    EXPECT_GE(nElapsedMs, 60);

    m_stub.DelayNext(EngineRoute::Ping, 60000);
    // The client thread blocks in the delayed ping until Stop ends the wait.
    std::thread threadClient([this] { Get(m_stub.PingUrl()); });
    // Polls for up to about 2 s until the stub has counted the first ping and the delayed one.
    // RequestCount must therefore count a request on arrival, before its answer is sent; otherwise
    // Stop could run before the request reached the server.
    for (int i = 0; i < 2000 && m_stub.RequestCount() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(2u, m_stub.RequestCount());
    tStart = std::chrono::steady_clock::now();
    m_stub.Stop();
    threadClient.join();
    // Stop must not sit out the remaining delay; 5 s is far below the 60 s that was scripted.
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(5));
}

// A dropped request gets no answer at all. The client sees a read error, and the log keeps the
// request with status 0 and its full body.
TEST_F(EngineStubTest, DroppedConnectionsGiveNoAnswerAndLaterRequestsAreServed) {
    m_stub.DropNext(EngineRoute::Update, 1);
    const std::string strBody = "<add>" + Doc("k1", Field("FileName", "a")) + "</add>";
    auto res = PostXml(strBody);
    EXPECT_FALSE(res);
    // The connection closes without any HTTP answer, which httplib reports as Error::Read.
    EXPECT_EQ(httplib::Error::Read, res.error());
    res = PostXml(strBody);
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);

    auto vecRequests = m_stub.Requests(EngineRoute::Update);
    ASSERT_EQ(2u, vecRequests.size());
    EXPECT_EQ(0, vecRequests[0].nStatus);
    EXPECT_EQ(200, vecRequests[1].nStatus);
    EXPECT_EQ(strBody, vecRequests[0].strBody);
}

// Sends five requests on different routes and checks that the log keeps each one in order, with
// its method, path, core and status.
TEST_F(EngineStubTest, RequestLogKeepsEveryRequestInOrderWithItsRoute) {
    httplib::Headers headers = {{"X-Client-Name", "client7"}};
    ASSERT_TRUE(m_client.Post(PathOf(m_stub.PingUrl()).c_str(), headers, "", "text/json"));
    ASSERT_TRUE(m_client.Post(PathOf(m_stub.FolderStatsUrl()).c_str(), "", "text/xml"));
    const std::string strForm =
        "eventBits=4294967295&sourceUrl=" + m_stub.AuditUrl() + "&targetUrl=" + m_stub.UpdateUrl();
    auto res = m_client.Post(PathOf(m_stub.SyncUrl("app7")).c_str(), strForm,
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
    // The sync is a form post; a body without a form content type is refused.
    res = m_client.Post(PathOf(m_stub.SyncUrl("app7")).c_str(), strForm, "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(400, res->status);
    // An unknown path under a core gets a 404 HTML page with route Other and an empty core.
    res = Get(m_stub.HostUrl() + "/solr/collection1/nothing?x=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(404, res->status);
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(res->body.c_str())) << res->body;
    EXPECT_STREQ("    Not Found", xml.select_node("//pre").node().text().get());

    auto vecRequests = m_stub.Requests();
    ASSERT_EQ(5u, vecRequests.size());
    struct Expected {
        EngineRoute eRoute;
        const char *szMethod;
        std::string strPath;
        const char *szCore;
        int nStatus;
    } expected[] = {
        {EngineRoute::Ping, "POST", "/solr/collection1/admin/ping", "collection1", 200},
        {EngineRoute::FolderStats, "POST", "/solr/rest/collection1/computefolderstats",
         "collection1", 200},
        {EngineRoute::MonitoringSync, "POST", "/solr/rest/monitoring/sync/app7", "", 200},
        {EngineRoute::MonitoringSync, "POST", "/solr/rest/monitoring/sync/app7", "", 400},
        {EngineRoute::Other, "GET", "/solr/collection1/nothing", "", 404},
    };
    for (size_t i = 0; i < vecRequests.size(); ++i) {
        EXPECT_EQ(expected[i].eRoute, vecRequests[i].eRoute) << i;
        EXPECT_EQ(expected[i].szMethod, vecRequests[i].strMethod) << i;
        EXPECT_EQ(expected[i].strPath, vecRequests[i].strPath) << i;
        EXPECT_EQ(expected[i].szCore, vecRequests[i].strCore) << i;
        EXPECT_EQ(expected[i].nStatus, vecRequests[i].nStatus) << i;
    }
    // The header was sent as X-Client-Name, so this lowercase lookup must ignore case.
    EXPECT_EQ("client7", vecRequests[0].Header("x-client-name"));
    EXPECT_EQ("text/json", vecRequests[0].Header("Content-Type"));
    EXPECT_EQ(strForm, vecRequests[2].strBody);
    // strPath holds only the path; the query is kept apart in strQuery, and Param returns the
    // decoded value.
    EXPECT_EQ("x=1", vecRequests[4].strQuery);
    EXPECT_EQ("1", vecRequests[4].Param("x"));
    EXPECT_STREQ("monitoring-sync", idxtest::EngineRouteName(vecRequests[2].eRoute));
    // All five requests are already logged, so this wait returns true at once.
    EXPECT_TRUE(m_stub.WaitForRequests(5, 1000));

    // ClearRequests empties the log but leaves the running count at 5.
    m_stub.ClearRequests();
    EXPECT_TRUE(m_stub.Requests().empty());
    EXPECT_EQ(5u, m_stub.RequestCount());
}

// The export route answers a serialized search request with the scripted lines, one per line and
// each ending in "\n". A missing writer parameter, another record type, an XML body or a GET are
// all refused.
TEST_F(EngineStubTest, SearchExportAnswersASearchRequestWithItsScriptedLines) {
    std::string strRequest;
    ASSERT_EQ(PyxContentIndexing::TQSearchReq().serialize(strRequest, false), 0);
    std::string strOtherRecord;
    // A message record of another kind, used to show that only a search request is accepted.
    ASSERT_EQ(CNMessageBase(14, 168).serialize(strOtherRecord, false), 0);
    const std::string strPath = "/Stream/ExportSearchResults?writer=1";

    // No lines scripted: an empty answer.
    auto res = m_client.Post(strPath.c_str(), strRequest, "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
    EXPECT_EQ("", res->body);

    m_stub.SetExportLines({"/a/b.txt", "/a/c d.txt"});
    struct Case {
        std::string strPath;
        std::string strBody;
        int nStatus;
        const char *szAnswer; // null: an engine error answer
    };
    const Case cases[] = {
        {strPath, strRequest, 200, "/a/b.txt\n/a/c d.txt\n"},
        // A base URL ending in "/" puts two slashes before the path.
        {"/" + strPath, strRequest, 200, "/a/b.txt\n/a/c d.txt\n"},
        {"/Stream/ExportSearchResults", strRequest, 400, nullptr},
        {strPath, strOtherRecord, 400, nullptr},
        {strPath, "<add/>", 400, nullptr},
    };
    // Six export requests are logged in all: the empty answer, the five cases and the GET below.
    // The third case, index 2 in the log, is the double-slash path.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.strPath + " " + c.strBody);
        res = m_client.Post(c.strPath.c_str(), c.strBody, "text/xml");
        ASSERT_TRUE(res);
        EXPECT_EQ(c.nStatus, res->status);
        if (c.szAnswer) {
            EXPECT_EQ(c.szAnswer, res->body);
        } else {
            int nStatus = 0;
            std::string strMessage;
            ReadEngineAnswer(res->body, nStatus, strMessage);
            EXPECT_EQ(400, nStatus);
        }
    }
    res = m_client.Get(strPath.c_str());
    ASSERT_TRUE(res);
    // The export path accepts POST only, so a GET gets 405.
    EXPECT_EQ(405, res->status);

    auto vecRequests = m_stub.Requests(EngineRoute::ExportSearchResults);
    ASSERT_EQ(7u, vecRequests.size());
    // The logged path keeps the double slash as sent, with the query removed.
    EXPECT_EQ("//Stream/ExportSearchResults", vecRequests[2].strPath);
    EXPECT_EQ(strRequest, vecRequests[1].strBody);
    EXPECT_STREQ("export-search-results", idxtest::EngineRouteName(vecRequests[0].eRoute));
}

// Sends a hand-made request over a raw socket, because httplib would not send a malformed chunked
// body. The answer must still be 400 in the engine's XML form, and the request must be logged
// under its route.
TEST_F(EngineStubTest, RequestsThatTheHttpLayerRefusesAreLoggedAndAnsweredLikeTheEngine) {
    // A chunked body that is not chunked, which the HTTP server refuses before any route sees it
    // (as it does a POST without Content-Length once its read time-out has passed).
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_stub.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    // "zz" is not a hex chunk size, so the server's HTTP layer refuses the body before the ping
    // route sees it.
    const std::string strRequest =
        "POST " + PathOf(m_stub.PingUrl()) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
    ASSERT_EQ(static_cast<ssize_t>(strRequest.size()),
              send(fd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL));
    std::string strAnswer;
    char szBuffer[4096];
    // Reads until the server closes the connection (recv returns 0) or reports an error.
    for (ssize_t n; (n = recv(fd, szBuffer, sizeof szBuffer, 0)) > 0;)
        strAnswer.append(szBuffer, n);
    close(fd);
    // find returning 0 means the answer starts with the 400 status line.
    EXPECT_EQ(0u, strAnswer.find("HTTP/1.1 400")) << strAnswer;
    EXPECT_NE(std::string::npos, strAnswer.find("<int name=\"status\">400</int>")) << strAnswer;

    auto vecRequests = m_stub.Requests();
    // The refused request is still logged once, with the route matched from its path and status
    // 400.
    ASSERT_EQ(1u, vecRequests.size());
    EXPECT_EQ(EngineRoute::Ping, vecRequests[0].eRoute);
    EXPECT_EQ(400, vecRequests[0].nStatus);
    // Answers of the routes themselves keep their own bodies.
    auto res = Get(m_stub.HostUrl() + "/elsewhere");
    ASSERT_TRUE(res);
    EXPECT_NE(std::string::npos, res->body.find("<pre>"));
}

// In discard mode the stub still parses and answers, so a malformed body still gets 400. It counts
// requests and commits, but keeps no documents and no logged requests.
TEST_F(EngineStubTest, DiscardModeAnswersButKeepsNeitherDocumentsNorBodies) {
    m_stub.SetDiscard(true);
    auto res = PostXml("<add>" + Doc("k1", Field("FileName", "a")) + "</add>");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
    res = PostXml("<add><doc>");
    ASSERT_TRUE(res);
    EXPECT_EQ(400, res->status);
    res = PostXml("<commit />");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
    EXPECT_EQ(0u, m_stub.DocumentCount());
    EXPECT_TRUE(m_stub.Requests().empty());
    EXPECT_EQ(3u, m_stub.RequestCount());
    EXPECT_EQ(1, m_stub.CommitCount());
}

// The recording keeps update requests byte for byte, in arrival order, also when the stand-in
// refuses them or discards what they hold; other routes are not recorded.
TEST_F(EngineStubTest, RecordingKeepsEveryUpdateRequestAsReceivedAlsoInDiscardMode) {
    // The TempDir object owns the directory; the recording file lives inside it.
    idxtest::TempDir dir;
    const std::string strFile = dir / "updates.rec";
    std::string strError;
    ASSERT_TRUE(m_stub.RecordUpdates(strFile, strError)) << strError;
    // A second recording is refused while one is already active.
    EXPECT_FALSE(m_stub.RecordUpdates(dir / "second.rec", strError));
    m_stub.SetDiscard(true);

    struct Case {
        std::string strCore;
        std::string strBody;
        std::string strType;
        int nStatus;
    };
    // The third body is 13 bytes with an embedded zero byte and bytes that are not UTF-8, and it
    // must be recorded exactly. Refused bodies and a wrong content type are recorded like accepted
    // ones.
    const std::vector<Case> vecCases = {
        {"collection1", "<add>" + Doc("k1", Field("FileName", "a")) + "</add>", "text/xml", 200},
        {"audit", "<commit />", "application/xml", 200},
        {"collection1", std::string("<add><doc>\0\xff\xfe", 13), "text/xml", 400},
        {"collection1", "", "text/xml", 400},
        {"collection1", "<add/>", "text/plain", 400},
    };
    for (const Case &c : vecCases) {
        auto res = m_client.Post(PathOf(m_stub.UpdateUrl(c.strCore)).c_str(), c.strBody,
                                 c.strType.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(c.nStatus, res->status) << c.strBody;
        // Routes other than update are served but not recorded.
        ASSERT_TRUE(Get(m_stub.PingUrl()));
        // Extract requests with the same bodies are served but must not appear in the recording.
        ASSERT_TRUE(m_client.Post(PathOf(m_stub.ExtractUrl() + "?literal.contentid=x").c_str(),
                                  c.strBody, "application/octet-stream"));
    }
    // A GET on the update URL is not recorded either, so the recorded count stays equal to the
    // number of cases, 5.
    ASSERT_TRUE(m_client.Get(PathOf(m_stub.UpdateUrl()).c_str()));
    EXPECT_EQ(vecCases.size(), m_stub.RecordedCount());
    EXPECT_EQ(0u, m_stub.RecordSkippedCount());
    // Stop comes before reading the file, so every record has been written out.
    m_stub.Stop();

    std::vector<idxtest::RecordedUpdate> vecRecorded;
    ASSERT_TRUE(idxtest::ReadRecordedUpdates(strFile, vecRecorded, strError)) << strError;
    ASSERT_EQ(vecCases.size(), vecRecorded.size());
    for (size_t i = 0; i < vecCases.size(); ++i) {
        // Each record's target is the update path of the core it was posted to, without the host.
        EXPECT_EQ(PathOf(m_stub.UpdateUrl(vecCases[i].strCore)), vecRecorded[i].strTarget);
        EXPECT_EQ(vecCases[i].strType, vecRecorded[i].strContentType);
        EXPECT_EQ(vecCases[i].strBody, vecRecorded[i].strBody) << i;
    }
}

// Past its limit the recording counts requests instead of writing them, so the file holds whole
// records only; a file cut inside a record is refused by the reader.
TEST_F(EngineStubTest, RecordingStopsAtItsLimitWithWholeRecordsAndCutFilesAreRefused) {
    idxtest::TempDir dir;
    const std::string strFile = dir / "updates.rec";
    const std::string strBody = "<add>" + Doc("k1", Field("FileName", "a")) + "</add>";
    const std::string strTarget = PathOf(m_stub.UpdateUrl());
    const unsigned long long ullOne = 24 + strTarget.size() + strlen("text/xml") + strBody.size();
    std::string strError;
    ASSERT_TRUE(m_stub.RecordUpdates(strFile, strError, 2 * ullOne + ullOne / 2)) << strError;
    for (int i = 0; i < 4; ++i) {
        auto res = PostXml(strBody);
        ASSERT_TRUE(res);
        EXPECT_EQ(200, res->status);
    }
    EXPECT_EQ(2u, m_stub.RecordedCount());
    EXPECT_EQ(2u, m_stub.RecordSkippedCount());
    m_stub.Stop();

    std::string strBytes = idxtest::ReadWholeFile(strFile);
    // The file holds exactly two whole records; nothing is written for the third one that would
    // not fit.
    EXPECT_EQ(2 * ullOne, strBytes.size());
    std::vector<idxtest::RecordedUpdate> vecRecorded;
    ASSERT_TRUE(idxtest::ReadRecordedUpdates(strFile, vecRecorded, strError)) << strError;
    ASSERT_EQ(2u, vecRecorded.size());
    EXPECT_EQ(strBody, vecRecorded[1].strBody);

    // Cuts at 3 and 8 bytes, one byte short of the first record, and 20 bytes into the second
    // record. All of them end inside a record, so the reader must refuse each file.
    for (size_t nCut : {size_t(3), size_t(8), size_t(ullOne - 1), size_t(ullOne + 20)}) {
        const std::string strCut = dir / "cut.rec";
        std::ofstream(strCut, std::ios::binary | std::ios::trunc) << strBytes.substr(0, nCut);
        vecRecorded.clear();
        EXPECT_FALSE(idxtest::ReadRecordedUpdates(strCut, vecRecorded, strError)) << nCut;
    }
    // A file that does not exist is refused too.
    EXPECT_FALSE(idxtest::ReadRecordedUpdates(dir / "missing.rec", vecRecorded, strError));
}

// The stand-in executable: port file, SIGTERM, and the dump of what it stored.
TEST(EngineStubProcessTest, ServesUntilTerminatedAndDumpsItsDocuments) {
    char szSelf[PATH_MAX] = {};
    // readlink does not add a terminating zero. Reading at most size - 1 bytes into a zeroed
    // buffer keeps the name terminated.
    ASSERT_GT(readlink("/proc/self/exe", szSelf, sizeof szSelf - 1), 0);
    std::string strExe = std::string(szSelf);
    // The stub executable is expected next to the test binary.
    strExe = strExe.substr(0, strExe.rfind('/')) + "/idx-engine-stub";
    ASSERT_EQ(0, access(strExe.c_str(), X_OK)) << strExe;

    idxtest::TempDir dir;
    std::string strPortFile = dir / "port", strDumpFile = dir / "dump.json";
    std::string strRecordFile = dir / "updates.rec";
    std::vector<std::string> vecArgs = {strExe,      "--port-file", strPortFile,  "--dump",
                                        strDumpFile, "--record",    strRecordFile};
    // The argv pointers point into the strings in vecArgs, so vecArgs must stay alive and
    // unchanged until posix_spawn returns.
    std::vector<char *> vecArgv;
    for (std::string &strArg : vecArgs)
        vecArgv.push_back(strArg.data());
    vecArgv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawn(&pid, strExe.c_str(), nullptr, nullptr, vecArgv.data(), environ));

    std::string strPort;
    // Polls for up to about 10 s (1000 tries of 10 ms) until the child has written its port.
    for (int i = 0; i < 1000 && strPort.empty(); ++i) {
        strPort = idxtest::ReadWholeFile(strPortFile);
        if (strPort.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(strPort.empty());
    // stoi reads the leading number of the file, so a trailing newline does not matter.
    httplib::Client client("http://127.0.0.1:" + std::to_string(std::stoi(strPort)));
    auto res =
        client.Post("/solr/collection1/update",
                    "<add>" + Doc("k1", Field("CollectOffset", "4096")) + "</add>", "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
    ASSERT_TRUE(client.Post("/solr/collection1/update", "<commit />", "text/xml"));

    // SIGTERM must end the child with exit code 0 after it has written the dump and the recording.
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int nWaitStatus = 0;
    ASSERT_EQ(pid, waitpid(pid, &nWaitStatus, 0));
    ASSERT_TRUE(WIFEXITED(nWaitStatus));
    EXPECT_EQ(0, WEXITSTATUS(nWaitStatus));
    auto json = nlohmann::json::parse(idxtest::ReadWholeFile(strDumpFile));
    // The dump counts one commit and two requests. CollectOffset comes back as the number 4096,
    // not as a string.
    EXPECT_EQ(1, json["commits"]);
    EXPECT_EQ(2, json["requests"]);
    EXPECT_EQ(nlohmann::json::parse(R"([{"contentid":"k1","CollectOffset":4096}])"),
              json["documents"]["collection1"]);
    std::vector<idxtest::RecordedUpdate> vecRecorded;
    std::string strError;
    // The recording holds both update posts in order, the commit second.
    ASSERT_TRUE(idxtest::ReadRecordedUpdates(strRecordFile, vecRecorded, strError)) << strError;
    ASSERT_EQ(2u, vecRecorded.size());
    EXPECT_EQ("<commit />", vecRecorded[1].strBody);
}

} // namespace
