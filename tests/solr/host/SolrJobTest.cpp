// Jobs of a host of the installed library against a real Solr on 127.0.0.1 (started by
// tests/solr/run-solr-tests from the solr home of tests/solr/home). What the engine stand-in only
// imitates is checked here on the engine itself: the schema's field types, atomic updates, the
// extracting handler, Solr's own refusals and its answers to the restart query.
//
// IDX_SOLR_CORE_URL names the core ("http://127.0.0.1:<port>/solr/collection1/"), IDX_SOLR_SCRATCH
// a folder for the files the jobs index. Each test runs a job of its own job id and asks Solr only
// about that id, so the tests do not see each other's documents. The library commits at the end
// of a job; the tests still wait (bounded) until a query shows what they expect, never a fixed
// time.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/Bag.h"
#include "transmitter/SolrTransmitter.h"
#include "transmitter/TransmitterCallback.h"
#include "transmitter/TransmitterConfigurationBagId.h"

namespace fs = std::filesystem;
typedef SXTransmitterConfigurationBagId BagId;

namespace {

// How long a test waits for Solr to show what a job sent and committed.
const std::chrono::seconds kVisibleWithin(120);

std::string RequiredEnv(const char *szName) {
    const char *szValue = getenv(szName);
    return szValue != nullptr ? std::string(szValue) : std::string();
}

std::string CoreUrl() {
    return RequiredEnv("IDX_SOLR_CORE_URL");
}

// A fresh folder below the scratch folder for one test's files and its subclient folder.
fs::path TestFolder(const std::string &strName) {
    const fs::path folder = fs::path(RequiredEnv("IDX_SOLR_SCRATCH")) / strName;
    fs::remove_all(folder);
    fs::create_directories(folder / "subclient");
    fs::create_directories(folder / "files");
    return folder;
}

void WriteFile(const fs::path &path, const std::string &strContent) {
    std::ofstream file(path, std::ios::binary);
    file << strContent;
}

// nFiles small files "<prefix><n>.dat" in the folder, of an extension no job includes.
std::vector<fs::path> MakeFiles(const fs::path &folder, const std::string &strPrefix, int nFiles) {
    std::vector<fs::path> vecFiles;
    for (int i = 0; i < nFiles; ++i) {
        vecFiles.push_back(folder / (strPrefix + std::to_string(i) + ".dat"));
        WriteFile(vecFiles.back(), "data " + std::to_string(i));
    }
    return vecFiles;
}

// Time as Solr shows a date: UTC to the second.
std::string UtcText(time_t tTime) {
    struct tm parts {};
    gmtime_r(&tTime, &parts);
    char szText[64];
    strftime(szText, sizeof(szText), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return szText;
}

std::string ModifiedUtc(const fs::path &path) {
    struct stat status {};
    EXPECT_EQ(0, lstat(path.c_str(), &status)) << path;
    return UtcText(status.st_mtime);
}

std::vector<std::string> ReadLines(const fs::path &path) {
    std::vector<std::string> vecLines;
    std::ifstream file(path, std::ios::binary);
    for (std::string strLine; std::getline(file, strLine);) {
        vecLines.push_back(strLine);
    }
    return vecLines;
}

// The library's log, which the host names in IDX_LOG_FILE.
std::string LogFile() {
    return RequiredEnv("IDX_LOG_FILE");
}

long long LogSize() {
    std::error_code ec;
    const uintmax_t nSize = fs::file_size(LogFile(), ec);
    return ec ? 0 : static_cast<long long>(nSize);
}

// The log lines written after llOffset that hold strText, one after another.
std::string LoggedSince(long long llOffset, const std::string &strText) {
    std::ifstream file(LogFile(), std::ios::binary);
    file.seekg(llOffset);
    std::string strFound;
    for (std::string strLine; std::getline(file, strLine);) {
        if (strLine.find(strText) != std::string::npos) {
            strFound += strLine + "\n";
        }
    }
    return strFound;
}

size_t AppendToString(char *pData, size_t nSize, size_t nCount, void *pTarget) {
    static_cast<std::string *>(pTarget)->append(pData, nSize * nCount);
    return nSize * nCount;
}

std::string Escape(const std::string &strText) {
    char *szEscaped = curl_easy_escape(nullptr, strText.c_str(), static_cast<int>(strText.size()));
    std::string strEscaped = szEscaped != nullptr ? szEscaped : "";
    curl_free(szEscaped);
    return strEscaped;
}

// A select on the core with a JSON answer; a failed request or a refusal fails the test.
nlohmann::json Select(const std::string &strQuery, const std::string &strFields = "*",
                      int nRows = 0) {
    const std::string strUrl = CoreUrl() +
                               "select?wt=json&sort=contentid%20asc&q=" + Escape(strQuery) +
                               "&fl=" + Escape(strFields) + "&rows=" + std::to_string(nRows);
    std::string strBody;
    long nStatus = 0;
    CURL *pCurl = curl_easy_init();
    curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &strBody);
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(pCurl);
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nStatus);
    curl_easy_cleanup(pCurl);
    EXPECT_EQ(CURLE_OK, code) << curl_easy_strerror(code) << " " << strUrl;
    EXPECT_EQ(200, nStatus) << strUrl << "\n" << strBody;
    nlohmann::json answer = nlohmann::json::parse(strBody, nullptr, false);
    if (!answer.is_object() || !answer.contains("response")) {
        ADD_FAILURE() << "not a select answer: " << strBody;
        return nlohmann::json::object({{"numFound", -1}, {"docs", nlohmann::json::array()}});
    }
    return answer["response"];
}

long long Count(const std::string &strQuery) {
    return Select(strQuery).value("numFound", -1LL);
}

// Waits until the query finds the expected number of documents (with bAtLeast, that many or
// more); gives the last count.
long long WaitForCount(const std::string &strQuery, long long llExpected, bool bAtLeast = false) {
    const auto tpEnd = std::chrono::steady_clock::now() + kVisibleWithin;
    const auto Reached = [&](long long llCount) {
        return bAtLeast ? llCount >= llExpected : llCount == llExpected;
    };
    long long llCount = Count(strQuery);
    while (!Reached(llCount) && std::chrono::steady_clock::now() < tpEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        llCount = Count(strQuery);
    }
    return llCount;
}

// The documents of one job, by their Url.
std::map<std::string, nlohmann::json> DocumentsByUrl(const std::string &strQuery) {
    std::map<std::string, nlohmann::json> mapDocuments;
    const nlohmann::json response = Select(strQuery, "*", 100000);
    for (const nlohmann::json &document : response.value("docs", nlohmann::json::array())) {
        mapDocuments[document.value("Url", std::string())] = document;
    }
    return mapDocuments;
}

// A stored value as text (a multi-valued catch-all field gives its first value).
std::string Text(const nlohmann::json &document, const char *szField) {
    if (!document.contains(szField)) {
        return "(missing)";
    }
    const nlohmann::json &value = document.at(szField);
    const nlohmann::json &first = value.is_array() && !value.empty() ? value.at(0) : value;
    return first.is_string() ? first.get<std::string>() : first.dump();
}

// The job's side of the reports: keeps the reasons the library gives.
class RecordingCallback : public CSolrTransmitterCallback {
public:
    CKyError SetJobPendingReason(long nCode, const std::string &strReason) override {
        fprintf(stderr, "pending reason %ld: %s\n", nCode, strReason.c_str());
        return CKyError::Success();
    }
};

struct SJobSpec {
    long long llJobId = 0;
    bool bScanPhase = true;       // the scan phase: metadata documents, no collect ids
    bool bPushContent = false;    // the backup phase with content through the extracting handler
    bool bCollectOwner = false;   // owner information in the documents
    int nItemsPerTransaction = 0; // 0: the library's default
    std::vector<std::string> vecPartialFields;          // partial updates of these field groups
    std::map<std::string, std::string> mapSchemaFields; // fields of fixed value in every document
};

// A metadata job of the scan phase, every setting at its default.
SJobSpec ScanJob(long long llJobId) {
    SJobSpec spec;
    spec.llJobId = llJobId;
    return spec;
}

// A job of the backup phase that pushes the content of the included files (extension "txt").
SJobSpec ContentJob(long long llJobId) {
    SJobSpec spec;
    spec.llJobId = llJobId;
    spec.bScanPhase = false;
    spec.bPushContent = true;
    return spec;
}

// A file-system job as a host drives it: an option bag, Start, the queueing calls, WaitAndCommit.
class Job {
public:
    Job(const SJobSpec &spec, const fs::path &subclient) : m_subclient(subclient) {
        const std::string strCore = CoreUrl();
        CBagPtr ptrOptions = boost::make_shared<CBag>();
        ptrOptions->Write(BagId::idUpdateUrl, strCore + "update");
        ptrOptions->Write(BagId::idCompleteSolrUrl, strCore + "update");
        ptrOptions->Write(BagId::idBaseSolrUrl, strCore);
        ptrOptions->Write(BagId::idAuditSolrUrl, std::string());
        ptrOptions->Write(BagId::idCompleteSolrExtractUrl, strCore + "update/extract");
        ptrOptions->Write(BagId::idSubClientDir, subclient.string());
        ptrOptions->Write(BagId::idJobId, spec.llJobId);
        ptrOptions->Write(BagId::idPushOnlyMetaData, !spec.bPushContent);
        ptrOptions->Write(BagId::idIsScanPhase, spec.bScanPhase);
        ptrOptions->Write(BagId::idIncludeFilters, std::string("txt"));
        ptrOptions->Write(BagId::idCollectOwnerInfo, spec.bCollectOwner);
        if (spec.nItemsPerTransaction > 0) {
            ptrOptions->Write(BagId::idMaxItemsPerTransaction, spec.nItemsPerTransaction);
        }
        if (!spec.mapSchemaFields.empty()) {
            ptrOptions->Write(BagId::idSchemaFields, spec.mapSchemaFields);
        }
        EXPECT_FALSE(m_transmitter.SetOptions(ptrOptions).IsError());
        // Several workers, so that requests reach Solr side by side.
        EXPECT_FALSE(m_transmitter.SetNumberofTransmitterThreads(4).IsError());
        EXPECT_FALSE(m_transmitter.SetCallback(boost::make_shared<RecordingCallback>()).IsError());
        if (!spec.vecPartialFields.empty()) {
            m_transmitter.SendPartialData(true);
            m_transmitter.PopulateFieldsToPush(spec.vecPartialFields);
        }
    }

    // Start, and the engine answers; false (with the reason reported) otherwise.
    bool Start() {
        CKyError error = m_transmitter.Start();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        bool bRunning = false;
        if (!error.IsError()) {
            error = m_transmitter.IsSolrEngineRunning(bRunning);
        }
        EXPECT_TRUE(bRunning) << error.AsString();
        return !error.IsError() && bRunning;
    }

    void Queue(const fs::path &path, unsigned nCollectId = 1, long long llOffset = 0,
               bool bContent = false) {
        // A content job reads the content of the files not selected for access.
        CKyError error =
            m_transmitter.BuildAndAddToQueue(path.string(), nCollectId, llOffset, false, !bContent);
        EXPECT_FALSE(error.IsError()) << path << ": " << error.AsString();
    }

    void Finish() {
        CKyError error = m_transmitter.WaitAndCommit();
        // Solr has no folder-statistics route: the end of the job may report that request's
        // 404, which these tests do not look at.
        if (error.IsError()) {
            fprintf(stderr, "end of the job: %s (%s)\n", error.AsString().c_str(),
                    m_transmitter.GetSolrFailureReason().c_str());
        }
    }

    std::vector<std::string> Failures(const char *szFile) const {
        return ReadLines(m_subclient / szFile);
    }

    CSolrTransmitter &Transmitter() { return m_transmitter; }

private:
    fs::path m_subclient;
    CSolrTransmitter m_transmitter;
};

const char kScanFailures[] = "SolrScanFailures.tqf";
const char kBackupFailures[] = "SolrBackupFailures.tqf";

// Names that a document must carry through XML, the engine's analysis and back unchanged.
const std::vector<std::string> kNameShapes = {
    "plain",
    "two  spaces",
    "accent \xC3\xA9t\xC3\xA9",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
    "emoji \xF0\x9F\x98\x80",
    "double \" quote",
    "single ' quote",
    "back\\slash",
    "amp & lt < gt >",
    "cdata ]]> end",
    "percent %20",
    "plus + hash #",
    "question ? star *",
    "colon : semi ;",
    "brackets [ ] { } ( )",
    "-leading dash",
    ".hidden",
    "tab\there",
    "equals = comma ,",
    "pipe | tilde ~ caret ^",
    "OR AND NOT",
};
const std::vector<std::string> kExtensions = {".txt", ".tar.gz", "", ".PDF", ".x y"};

struct SExpected {
    bool bFolder = false;
    std::string strName;
    std::string strFolder;
    unsigned long long ullSize = 0;
};

// Files and folders of varied names below root; what each document must hold, by path.
std::map<std::string, SExpected> MakeVariedTree(const fs::path &root, size_t nFiles) {
    std::map<std::string, SExpected> mapExpected;
    const std::vector<fs::path> vecFolders = {root, root / "sub dir \xC3\xA9",
                                              root / "quote \" & <folder>"};
    for (size_t i = 1; i < vecFolders.size(); ++i) {
        fs::create_directories(vecFolders[i]);
    }
    for (const fs::path &folder : vecFolders) {
        mapExpected[folder.string()] = {true, folder.filename().string(),
                                        folder.parent_path().string(), 0};
    }
    for (size_t i = 0; i < nFiles; ++i) {
        const std::string strName = kNameShapes[i % kNameShapes.size()] + " " + std::to_string(i) +
                                    kExtensions[i % kExtensions.size()];
        const fs::path &folder = vecFolders[i % vecFolders.size()];
        const std::string strContent(i % 7 == 0 ? 0 : 10 + i, 'a' + static_cast<char>(i % 26));
        WriteFile(folder / strName, strContent);
        mapExpected[(folder / strName).string()] = {false, strName, folder.string(),
                                                    strContent.size()};
    }
    return mapExpected;
}

std::string ExtensionOf(const std::string &strName) {
    const size_t nDot = strName.rfind('.');
    return nDot == std::string::npos ? std::string() : strName.substr(nDot + 1);
}

std::string OwnerOfThisProcess() {
    const struct passwd *pEntry = getpwuid(getuid());
    return pEntry != nullptr ? pEntry->pw_name : std::to_string(getuid());
}

} // namespace

// A metadata job of a few hundred varied names: every file and folder is in Solr with its fields
// as the schema types them; a second job's atomic update adds the owner to part of them and
// keeps every field it does not send.
TEST(SolrJobTest, MetadataJobIndexesEveryItemAndAtomicUpdateKeepsOtherFields) {
    const fs::path folder = TestFolder("metadata");
    const std::map<std::string, SExpected> mapExpected = MakeVariedTree(folder / "files", 300);
    {
        Job job(ScanJob(101), folder / "subclient");
        ASSERT_TRUE(job.Start());
        for (const auto &entry : mapExpected) {
            job.Queue(entry.first);
        }
        job.Finish();
        EXPECT_EQ(0, job.Transmitter().GetFailedItemCount());
        EXPECT_EQ(std::vector<std::string>(), job.Failures(kScanFailures));
    }
    ASSERT_EQ(static_cast<long long>(mapExpected.size()),
              WaitForCount("JobId:101", mapExpected.size()));

    const std::map<std::string, nlohmann::json> mapBefore = DocumentsByUrl("JobId:101");
    ASSERT_EQ(mapExpected.size(), mapBefore.size());
    for (const auto &entry : mapExpected) {
        SCOPED_TRACE(entry.first);
        const auto it = mapBefore.find(entry.first);
        ASSERT_NE(mapBefore.end(), it) << "not in Solr";
        const nlohmann::json &document = it->second;
        const SExpected &expected = entry.second;
        EXPECT_EQ(expected.bFolder ? "4" : "1", Text(document, "DocumentType"));
        EXPECT_EQ(expected.strName, Text(document, "FileName"));
        EXPECT_EQ(expected.strFolder, Text(document, "FolderName"));
        EXPECT_EQ(std::to_string(expected.ullSize), Text(document, "Size"));
        EXPECT_EQ(ModifiedUtc(entry.first), Text(document, "ModifiedTime"));
        EXPECT_EQ(expected.bFolder ? std::string() : ExtensionOf(expected.strName),
                  Text(document, "FileExtension"));
        EXPECT_EQ("101", Text(document, "JobId"));
        EXPECT_EQ("(missing)", Text(document, "OwnerName"));
    }

    // The second job sends only the owner of every other file, as atomic updates.
    std::vector<std::string> vecUpdated;
    for (const auto &entry : mapExpected) {
        if (!entry.second.bFolder && vecUpdated.size() < 100) {
            vecUpdated.push_back(entry.first);
        }
    }
    {
        SJobSpec spec;
        spec.llJobId = 102;
        spec.bCollectOwner = true;
        spec.vecPartialFields = {"SecurityInfo"};
        Job job(spec, folder / "subclient");
        ASSERT_TRUE(job.Start());
        for (const std::string &strPath : vecUpdated) {
            job.Queue(strPath);
        }
        job.Finish();
        EXPECT_EQ(0, job.Transmitter().GetFailedItemCount());
    }
    ASSERT_EQ(static_cast<long long>(vecUpdated.size()),
              WaitForCount("JobId:101 AND OwnerName:*", vecUpdated.size()));
    EXPECT_EQ(0, Count("JobId:102"));
    const std::map<std::string, nlohmann::json> mapAfter = DocumentsByUrl("JobId:101");
    ASSERT_EQ(mapBefore.size(), mapAfter.size());
    const std::string strOwner = OwnerOfThisProcess();
    for (const std::string &strPath : vecUpdated) {
        SCOPED_TRACE(strPath);
        const nlohmann::json &before = mapBefore.at(strPath);
        const nlohmann::json &after = mapAfter.at(strPath);
        EXPECT_EQ(strOwner, Text(after, "OwnerName"));
        for (const char *szField :
             {"contentid", "DocumentType", "FileName", "FolderName", "Size", "ModifiedTime",
              "AccessTime", "FileExtension", "JobId", "tqturboguid", "cistate"}) {
            EXPECT_EQ(Text(before, szField), Text(after, szField)) << szField;
        }
    }
}

// A path over Solr's longest term (32766 bytes) gets its request refused with 400: the item is
// listed in the failures file, the reason logged with it carries Solr's message, and the rest of
// the job is indexed.
TEST(SolrJobTest, DocumentSolrRefusesIsListedWithSolrsReasonAndTheRestIsIndexed) {
    const fs::path folder = TestFolder("refused");
    const std::vector<fs::path> vecFiles = MakeFiles(folder / "files", "file ", 40);
    // Not on disk: its lookup fails (the name is too long), and it is sent as a failed item
    // whose Url and FolderName hold the whole path.
    std::string strLong = (folder / "files").string();
    while (strLong.size() <= 33000) {
        strLong += "/" + std::string(200, 'd');
    }
    strLong += "/too long.dat";

    const int nPerRequest = 5;
    SJobSpec spec;
    spec.llJobId = 201;
    spec.nItemsPerTransaction = nPerRequest;
    const long long llLogStart = LogSize();
    Job job(spec, folder / "subclient");
    ASSERT_TRUE(job.Start());
    for (size_t i = 0; i < vecFiles.size(); ++i) {
        if (i == vecFiles.size() / 2) {
            job.Queue(strLong);
        }
        job.Queue(vecFiles[i]);
    }
    job.Finish();

    const std::vector<std::string> vecFailures = job.Failures(kScanFailures);
    const std::set<std::string> setListed(vecFailures.begin(), vecFailures.end());
    ASSERT_EQ(1u, setListed.count(strLong)) << "the refused document is not listed";
    // The reason goes to the library's log with the count of the items it lists.
    const std::string strLogged = LoggedSince(llLogStart, "recorded as failed, reason=[");
    EXPECT_NE(std::string::npos, strLogged.find("status=[400]")) << strLogged;
    EXPECT_NE(std::string::npos, strLogged.find("Document contains at least one immense term"))
        << strLogged;
    EXPECT_GE(job.Transmitter().GetFailedItemCount(), 1);
    EXPECT_LE(job.Transmitter().GetFailedItemCount(), nPerRequest);

    // Every file is in Solr or listed: only the refused request's items may be missing, and
    // those ahead of the refused document in it may be in Solr as well.
    const long long llIndexed =
        WaitForCount("JobId:201", vecFiles.size() - (setListed.size() - 1), true);
    const std::map<std::string, nlohmann::json> mapIndexed = DocumentsByUrl("JobId:201");
    EXPECT_EQ(static_cast<long long>(mapIndexed.size()), llIndexed);
    EXPECT_EQ(0u, mapIndexed.count(strLong));
    EXPECT_GE(llIndexed, static_cast<long long>(vecFiles.size()) - (nPerRequest - 1));
    for (const fs::path &file : vecFiles) {
        EXPECT_TRUE(mapIndexed.count(file.string()) == 1 || setListed.count(file.string()) == 1)
            << file << " is neither in Solr nor listed";
    }
}

// A metadata job whose batch Solr refuses with 400 (a value its schema cannot hold) and whose end
// then gets the folder statistics' 404 is told the batch's reason: the first failure stands.
TEST(SolrJobTest, RefusedBatchKeepsItsReasonWhenTheFolderStatisticsFailAfterIt) {
    const fs::path folder = TestFolder("first-failure");
    const std::vector<fs::path> vecFiles = MakeFiles(folder / "files", "refused ", 3);
    SJobSpec spec = ScanJob(601);
    // A long in the schema: every document of the job is refused.
    spec.mapSchemaFields["CollectId"] = "not a number";
    const long long llLogStart = LogSize();
    Job job(spec, folder / "subclient");
    ASSERT_TRUE(job.Start());
    for (const fs::path &file : vecFiles) {
        job.Queue(file);
    }
    job.Finish();

    // The later failure did happen: Solr has no folder-statistics route.
    const std::string strStats = LoggedSince(llLogStart, "computefolderstats], retCode=[");
    EXPECT_NE(std::string::npos, strStats.find("retCode=[404]")) << strStats;
    EXPECT_TRUE(job.Transmitter().IfPushDataToSolrFailed());
    EXPECT_EQ(static_cast<long long>(vecFiles.size()), job.Transmitter().GetFailedItemCount());
    const std::string strReason = job.Transmitter().GetSolrFailureReason();
    EXPECT_EQ(0u, strReason.find("Index Engine request failed, status=[400]")) << strReason;
    EXPECT_NE(std::string::npos, strReason.find("CollectId")) << strReason;
    EXPECT_EQ(std::string::npos, strReason.find("folder statistics")) << strReason;
    EXPECT_EQ(std::string::npos, strReason.find("404")) << strReason;
}

// A content job of the backup phase: each file goes through /update/extract, and its words are
// searchable in Solr afterwards.
TEST(SolrJobTest, ContentJobThroughExtractMakesTheWordsSearchable) {
    const fs::path folder = TestFolder("content");
    std::vector<fs::path> vecFiles;
    for (int i = 0; i < 20; ++i) {
        vecFiles.push_back(folder / "files" / ("report " + std::to_string(i) + ".txt"));
        WriteFile(vecFiles.back(), "Report number " + std::to_string(i) + " mentions quokka" +
                                       std::to_string(i) + " and the common zebra.\n");
    }
    Job job(ContentJob(301), folder / "subclient");
    ASSERT_TRUE(job.Start());
    for (size_t i = 0; i < vecFiles.size(); ++i) {
        job.Queue(vecFiles[i], 1, static_cast<long long>(i), true);
    }
    job.Finish();
    EXPECT_EQ(0, job.Transmitter().GetFailedItemCount());
    EXPECT_EQ(std::vector<std::string>(), job.Failures(kBackupFailures));

    ASSERT_EQ(static_cast<long long>(vecFiles.size()),
              WaitForCount("JobId:301 AND content:zebra", vecFiles.size()));
    for (size_t i = 0; i < vecFiles.size(); ++i) {
        SCOPED_TRACE(vecFiles[i]);
        const nlohmann::json response =
            Select("JobId:301 AND content:quokka" + std::to_string(i), "Url,FileContentHash", 10);
        ASSERT_EQ(1, response.value("numFound", -1LL));
        EXPECT_EQ(vecFiles[i].string(), Text(response["docs"][0], "Url"));
        EXPECT_EQ(128u, Text(response["docs"][0], "FileContentHash").size());
    }
    EXPECT_EQ(0, Count("JobId:301 AND content:platypus"));
}

// The restart position of a backup-phase job comes from Solr: for each collect id, the largest
// collect offset Solr holds for the job (the query asks for JSON, whatever the handler's
// default).
TEST(SolrJobTest, RestartQueryAfterBackupPhaseJobGivesLargestOffsetPerCollectId) {
    const fs::path folder = TestFolder("restart");
    const std::vector<std::pair<unsigned, long long>> vecPositions = {
        {1, 3}, {1, 27}, {1, 9}, {2, 4}, {2, 16}};
    Job job(ContentJob(401), folder / "subclient");
    ASSERT_TRUE(job.Start());
    for (size_t i = 0; i < vecPositions.size(); ++i) {
        // Not of the included extension: metadata documents, which carry the collect position.
        const fs::path file = folder / "files" / ("item " + std::to_string(i) + ".dat");
        WriteFile(file, "data");
        job.Queue(file, vecPositions[i].first, vecPositions[i].second);
    }
    job.Finish();
    EXPECT_EQ(0, job.Transmitter().GetFailedItemCount());
    ASSERT_EQ(static_cast<long long>(vecPositions.size()),
              WaitForCount("JobId:401", vecPositions.size()));
    EXPECT_EQ(3, Count("JobId:401 AND CollectId:1"));

    std::string strRestart;
    CKyError error = job.Transmitter().GetRestartString(2, strRestart);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ("-o 1|27@2|16", strRestart);
}

// Clearing a data source whose name holds query syntax or blanks deletes nothing else: the name
// is one term of the delete query.
TEST(SolrJobTest, ClearDataSourceWithQuerySyntaxInTheNameDeletesNothingElse) {
    const fs::path folder = TestFolder("clear");
    const std::vector<fs::path> vecFiles = MakeFiles(folder / "files", "kept ", 10);
    Job job(ScanJob(501), folder / "subclient");
    ASSERT_TRUE(job.Start());
    for (const fs::path &file : vecFiles) {
        job.Queue(file);
    }
    job.Finish();
    ASSERT_EQ(static_cast<long long>(vecFiles.size()), WaitForCount("JobId:501", vecFiles.size()));
    const long long llAll = Count("*:*");
    ASSERT_GE(llAll, static_cast<long long>(vecFiles.size()));

    for (const char *szName :
         {"nosuch OR DocumentType:1", "nosuch OR *:*", "My Source", "a:b", "(x", "\"q\" \\"}) {
        const std::string strName = szName;
        SCOPED_TRACE(strName);
        CKyError error = job.Transmitter().ClearDataSource(strName);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        // The clear commits before it returns: what it deleted is gone from a search now.
        EXPECT_EQ(llAll, Count("*:*"));
        EXPECT_EQ(static_cast<long long>(vecFiles.size()), Count("JobId:501"));
    }
}

// A data source named as one of the query parser's operator words is cleared like any other: its
// documents go, those of the other sources (one whose name only begins with such a word) stay.
TEST(SolrJobTest, ClearDataSourceNamedAsAnOperatorWordDeletesOnlyItsDocuments) {
    const std::vector<std::string> vecSources = {"OR", "AND", "NOT", "ORDERS"};
    const size_t nFiles = 5;
    std::map<std::string, long long> mapJobIds;
    for (const std::string &strSource : vecSources) {
        const long long llJobId = 511 + static_cast<long long>(mapJobIds.size());
        mapJobIds[strSource] = llJobId;
        const fs::path folder = TestFolder("clear-" + strSource);
        SJobSpec spec = ScanJob(llJobId);
        spec.mapSchemaFields["data_source"] = strSource;
        Job job(spec, folder / "subclient");
        ASSERT_TRUE(job.Start());
        for (const fs::path &file : MakeFiles(folder / "files", strSource + " ", nFiles)) {
            job.Queue(file);
        }
        job.Finish();
        ASSERT_EQ(static_cast<long long>(nFiles),
                  WaitForCount("JobId:" + std::to_string(llJobId), nFiles));
    }

    std::set<std::string> setCleared;
    for (const std::string strSource : {"OR", "AND", "NOT"}) {
        SCOPED_TRACE(strSource);
        Job job(ScanJob(519), TestFolder("clearing-" + strSource) / "subclient");
        ASSERT_TRUE(job.Start());
        CKyError error = job.Transmitter().ClearDataSource(strSource);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        setCleared.insert(strSource);
        // The clear commits before it returns: what it deleted is gone from a search now.
        for (const auto &[strName, llJobId] : mapJobIds) {
            EXPECT_EQ(setCleared.count(strName) != 0 ? 0 : static_cast<long long>(nFiles),
                      Count("JobId:" + std::to_string(llJobId)))
                << "source " << strName;
        }
    }
}
