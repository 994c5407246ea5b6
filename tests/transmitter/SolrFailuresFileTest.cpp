#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "foundation/FileData.h"
#include "platform/testing/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestTransmitter.h"
#include "tests/support/Waits.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::ReadWholeFile;
using idxtest::TempDir;
using idxtest::TestSolrTransmitter;
using idxtest::TestTransmitterThread;

namespace {

bool FileExists(const std::string &strPath) {
    struct stat status;
    return stat(strPath.c_str(), &status) == 0;
}

CSolrTransmitterPrivatePtr MakeState(const std::string &strSubClientDir, bool bScanPhase) {
    CSolrTransmitterPrivatePtr ptrState =
        boost::make_shared<CSolrTransmitterPrivate>(nullptr, eIDX_Transmitter_Solr);
    ptrState->m_ptrOptions->SetSubClientDir(strSubClientDir);
    ptrState->m_ptrOptions->SetScanPhase(bScanPhase);
    return ptrState;
}

} // namespace

TEST(SolrFailuresFileTest, ScanPhaseRewritesItsListAndCountsNothing) {
    TempDir dir;
    dir.WriteFile("SolrScanFailures.tqf", "old1\nold2\n");
    dir.WriteFile("SolrBackupFailures.tqf", "b1\nb2\n");
    dir.WriteFile("scan_Failures.tqf", "s1\n");
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), true);

    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
    EXPECT_EQ(0, ptrState->GetFailedItemCount());
    EXPECT_FALSE(ptrState->IfPushDataToSolrFailed());

    ASSERT_FALSE(ptrState->AddItemToSolrFailures({"/new/one", "/new/two"}).IsError());
    ptrState->CloseSolrFailuresFile();
    EXPECT_EQ("/new/one\n/new/two\n", ReadWholeFile(dir / "SolrScanFailures.tqf"));
    EXPECT_EQ(2, ptrState->GetFailedItemCount());
    // The backup phase's list is not touched.
    EXPECT_EQ("b1\nb2\n", ReadWholeFile(dir / "SolrBackupFailures.tqf"));
}

TEST(SolrFailuresFileTest, BackupPhaseWithoutEarlierListsCreatesItsFile) {
    TempDir dir;
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), false);
    idxtest::LogCapture capture(0);

    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
    EXPECT_TRUE(FileExists(dir / "SolrBackupFailures.tqf"));
    EXPECT_EQ(0, ptrState->GetFailedItemCount());
    EXPECT_FALSE(ptrState->IfPushDataToSolrFailed());
    // No scan-phase list is the list of a scan that failed nothing: no error line.
    EXPECT_EQ(0u, capture.CountAtLevel("Failed to open file to count lines", -1));
    EXPECT_EQ(0u, capture.CountAtLevel("", -1));
}

TEST(SolrFailuresFileTest, BackupPhaseCountsEarlierFailuresAndAppends) {
    TempDir dir;
    dir.WriteFile("SolrBackupFailures.tqf", "/b/1\n/b/2\n");
    dir.WriteFile("scan_Failures.tqf", "/s/1\n");
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), false);
    idxtest::LogCapture capture(0);

    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
    EXPECT_EQ(3, ptrState->GetFailedItemCount());
    EXPECT_TRUE(ptrState->IfPushDataToSolrFailed());
    EXPECT_EQ(
        1u, capture.CountAtLevel("Lines in file [" + (dir / "SolrBackupFailures.tqf") + "]=2", 0));
    EXPECT_EQ(1u, capture.CountAtLevel("Lines in file [" + (dir / "scan_Failures.tqf") + "]=1", 0));

    ASSERT_FALSE(ptrState->AddItemToSolrFailures({"/b/3"}).IsError());
    EXPECT_EQ(4, ptrState->GetFailedItemCount());
    ptrState->CloseSolrFailuresFile();
    EXPECT_EQ("/b/1\n/b/2\n/b/3\n", ReadWholeFile(dir / "SolrBackupFailures.tqf"));
}

TEST(SolrFailuresFileTest, BackupPhaseAppendsOnALineOfItsOwn) {
    struct Case {
        const char *szName;
        const char *szEarlier;
        int64_t llEarlier;
        const char *szAfter;
    };
    const Case cases[] = {
        {"empty", "", 0, "/b/3\n"},
        {"terminated", "/b/1\n/b/2\n", 2, "/b/1\n/b/2\n/b/3\n"},
        {"unterminated", "/b/1\n/b/2", 2, "/b/1\n/b/2\n/b/3\n"},
        {"unterminated-only-line", "/b/1", 1, "/b/1\n/b/3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        TempDir dir;
        dir.WriteFile("SolrBackupFailures.tqf", c.szEarlier);
        CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), false);
        ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
        EXPECT_EQ(c.llEarlier, ptrState->GetFailedItemCount());

        ASSERT_FALSE(ptrState->AddItemToSolrFailures({"/b/3"}).IsError());
        EXPECT_EQ(c.llEarlier + 1, ptrState->GetFailedItemCount());
        ptrState->CloseSolrFailuresFile();
        EXPECT_EQ(c.szAfter, ReadWholeFile(dir / "SolrBackupFailures.tqf"));

        // A later attempt counts the same lines and adds no empty one.
        CSolrTransmitterPrivatePtr ptrNext = MakeState(dir.Path(), false);
        ASSERT_FALSE(ptrNext->OpenSolrFailuresFile().IsError());
        EXPECT_EQ(c.llEarlier + 1, ptrNext->GetFailedItemCount());
        ptrNext->CloseSolrFailuresFile();
        EXPECT_EQ(c.szAfter, ReadWholeFile(dir / "SolrBackupFailures.tqf"));
    }
}

// A sync puts on the disk whatever the transmitter changed in the file since the last one: the
// names it wrote, the line break that ended an earlier list, an earlier list it emptied. A file
// it has not changed is not synced again, as an fsync then only waits for the journal.
TEST(SolrFailuresFileTest, ASyncPutsEveryChangeOnTheDiskAndSkipsAnUnchangedFile) {
    struct Case {
        const char *szName;
        bool bScanPhase;
        const char *szFile;    // the earlier list, or null for none
        const char *szEarlier; // its content
        int nSyncsAtOpen;      // fsyncs of the first sync after the open
    };
    const Case cases[] = {
        {"new backup list", false, nullptr, "", 0},
        {"backup list ending its last line", false, "SolrBackupFailures.tqf", "/b/1\n", 0},
        {"backup list whose last line is ended", false, "SolrBackupFailures.tqf", "/b/1", 1},
        {"new scan list", true, nullptr, "", 0},
        {"empty earlier scan list", true, "SolrScanFailures.tqf", "", 0},
        {"earlier scan list emptied", true, "SolrScanFailures.tqf", "/s/1\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        TempDir dir;
        if (c.szFile != nullptr) {
            dir.WriteFile(c.szFile, c.szEarlier);
        }
        CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), c.bScanPhase);
        ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
        ptrState->SyncSolrFailuresFile();
        EXPECT_EQ(c.nSyncsAtOpen, ptrState->GetFailuresSyncsForTest());
        ptrState->SyncSolrFailuresFile();
        EXPECT_EQ(c.nSyncsAtOpen, ptrState->GetFailuresSyncsForTest());

        ASSERT_FALSE(ptrState->AddItemToSolrFailures({"/b/2"}).IsError());
        ptrState->SyncSolrFailuresFile();
        EXPECT_EQ(c.nSyncsAtOpen + 1, ptrState->GetFailuresSyncsForTest());
        ASSERT_FALSE(ptrState->AddItemToSolrFailures({"/b/3"}).IsError());
        ptrState->CloseSolrFailuresFile();
        EXPECT_EQ(c.nSyncsAtOpen + 2, ptrState->GetFailuresSyncsForTest());
    }
}

// Runs in the given folder while it lives, then returns to the folder it started in.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::string &strFolder) {
        char szOld[PATH_MAX];
        m_bSaved = getcwd(szOld, sizeof(szOld)) != nullptr;
        m_strOld = m_bSaved ? szOld : "";
        m_bEntered = chdir(strFolder.c_str()) == 0;
    }
    ~ScopedWorkingFolder() {
        if (m_bSaved && chdir(m_strOld.c_str()) != 0) {
            ADD_FAILURE() << "cannot return to " << m_strOld;
        }
    }
    bool Entered() const { return m_bEntered; }

private:
    bool m_bSaved = false;
    bool m_bEntered = false;
    std::string m_strOld;
};

TEST(SolrFailuresFileTest, FailuresFileInTheWorkingFolderIsNamedInTheLog) {
    TempDir dir;
    char szReal[PATH_MAX];
    ASSERT_NE(nullptr, realpath(dir.Path().c_str(), szReal));
    const std::string strWorking = szReal;
    ScopedWorkingFolder working(strWorking);
    ASSERT_TRUE(working.Entered());

    const struct {
        bool bScanPhase;
        const char *szFile;
    } cases[] = {{true, "SolrScanFailures.tqf"}, {false, "SolrBackupFailures.tqf"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szFile);
        CSolrTransmitterPrivatePtr ptrState = MakeState("", c.bScanPhase);
        idxtest::LogCapture capture(0);
        ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
        ptrState->CloseSolrFailuresFile();

        // Where it always went, and now said where that is.
        EXPECT_TRUE(FileExists(strWorking + "/" + c.szFile));
        EXPECT_EQ(1u, capture.CountAtLevel("[" + strWorking + "/" + c.szFile + "]", 0));
    }

    // A subclient folder of its own says nothing of the kind.
    CSolrTransmitterPrivatePtr ptrState = MakeState(strWorking, true);
    idxtest::LogCapture capture(0);
    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
    EXPECT_FALSE(capture.Contains("working folder"));
}

TEST(SolrFailuresFileTest, CountLinesCountsOneLinePerStartedPiece) {
    TempDir dir;
    struct Case {
        const char *szName;
        std::string strContent;
        int64_t llExpected;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"one-line", "a\n", 1},
        {"no-final-newline", "a\nb", 2},
        {"blank-lines", "\n\n\n", 3},
        {"exactly-one-buffer", std::string(65534, 'x') + "\n", 1},
        {"one-byte-over", std::string(65535, 'x') + "\n", 2},
        {"three-pieces", std::string(65535 * 2 + 10, 'y'), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        std::string strPath = dir.WriteFile(c.szName, c.strContent);
        EXPECT_EQ(c.llExpected, CSolrTransmitterPrivate::CountLines(strPath));
    }
}

TEST(SolrFailuresFileTest, CountLinesOfAMissingFileIsZeroWithAnErrorLine) {
    TempDir dir;
    idxtest::LogCapture capture(0);
    EXPECT_EQ(0, CSolrTransmitterPrivate::CountLines(dir / "absent.tqf"));
    EXPECT_EQ(1u, capture.CountAtLevel("Failed to open file to count lines", -1));
}

TEST(SolrFailuresFileTest, DisabledLoggingOpensAndWritesNothingButCountsTheFailures) {
    TempDir dir;
    dir.WriteFile("SolrBackupFailures.tqf", "/b/1\n");
    for (bool bScanPhase : {true, false}) {
        SCOPED_TRACE(bScanPhase);
        CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), bScanPhase);
        ptrState->m_ptrOptions->SetDisableFailureLogging(true);
        idxtest::LogCapture capture(0);

        ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
        EXPECT_EQ(1u, capture.CountAtLevel("Failure logging is disabled.", 0));
        EXPECT_FALSE(capture.Contains("Lines in file"));
        EXPECT_FALSE(FileExists(dir / "SolrScanFailures.tqf"));
        EXPECT_EQ(0, ptrState->GetFailedItemCount());
        EXPECT_FALSE(ptrState->IfPushDataToSolrFailed());

        // The job keeps no list, but it learns how many items failed.
        EXPECT_FALSE(ptrState->AddItemToSolrFailures({"/x", "/y"}).IsError());
        EXPECT_EQ(2, ptrState->GetFailedItemCount());
        EXPECT_FALSE(FileExists(dir / "SolrScanFailures.tqf"));
    }
    EXPECT_EQ("/b/1\n", ReadWholeFile(dir / "SolrBackupFailures.tqf"));
}

TEST(SolrFailuresFileTest, OpenFailureSetsTheReasonAndNamesThePath) {
    TempDir dir;
    for (bool bScanPhase : {true, false}) {
        SCOPED_TRACE(bScanPhase);
        CSolrTransmitterPrivatePtr ptrState = MakeState(dir / "missing-folder", bScanPhase);
        CKyError error = ptrState->OpenSolrFailuresFile();
        ASSERT_TRUE(error.IsError());
        EXPECT_NE(std::string::npos,
                  error.AsString().find(
                      "Failed to open solr failures file [" + (dir / "missing-folder") + "/" +
                      (bScanPhase ? "SolrScanFailures.tqf" : "SolrBackupFailures.tqf") +
                      "] for writing: the transmitter does not start, since items that "
                      "fail could not be listed"));
        EXPECT_EQ(std::string::npos, error.AsString().find("will not be tracked"));
        // And why the file could not be opened.
        EXPECT_NE(std::string::npos, error.AsString().find("No such file or directory"));
        EXPECT_EQ("Failed to open solr failures file. ", ptrState->GetSolrFailureReason());
    }
}

// A restart goes on with the list this transmitter began: when that list cannot be opened again
// (its folder is gone), the open fails naming the list, and the job is told why, as at a first
// open that fails.
TEST(SolrFailuresFileTest, AReopenThatFailsAtARestartSetsTheReasonAndNamesThePath) {
    TempDir dir;
    ASSERT_FALSE(FXFile::CreateDirectory(dir / "sub", false).IsError());
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir / "sub", false);
    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
    ptrState->CloseSolrFailuresFile();
    ASSERT_FALSE(FXFile::RemoveDirectoryTree(dir / "sub").IsError());

    const CKyError error = ptrState->OpenSolrFailuresFile(true);
    ASSERT_TRUE(error.IsError());
    EXPECT_NE(std::string::npos,
              error.AsString().find("Failed to open solr failures file [" +
                                    (dir / "sub/SolrBackupFailures.tqf") + "] again"))
        << error.AsString();
    EXPECT_EQ("Failed to open solr failures file. ", ptrState->GetSolrFailureReason());
    EXPECT_FALSE(ptrState->IsSolrFailuresFileOpenForTest());
}

// The failure still counts, and the job learns that the list lacks it.
TEST(SolrFailuresFileTest, WritingWithoutAnOpenFileFailsWritesNothingAndSaysTheListIsIncomplete) {
    TempDir dir;
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), true);
    EXPECT_TRUE(ptrState->AddItemToSolrFailures({"/never"}).IsError());
    EXPECT_EQ(1, ptrState->GetFailedItemCount());
    EXPECT_FALSE(FXFile::Exists(dir / "SolrScanFailures.tqf"));
    EXPECT_TRUE(ptrState->IfPushDataToSolrFailed());
    EXPECT_EQ("Solr failures file is not open: lines of failed items may be missing from it",
              ptrState->GetFailureReasonForJob());
}

// What fails after Stop closed the file (items queued after the stop, listed by the
// transmitter's end) is appended to it, even in the scan phase whose first open emptied it, and
// put on the disk at once; the file is closed again after.
TEST(SolrFailuresFileTest, AClosedFileIsOpenedAgainToAppendAndSyncTheLinesRecordedLater) {
    TempDir dir;
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), true);
    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
    ASSERT_FALSE(ptrState->AddItemToSolrFailures({"/first"}).IsError());
    ptrState->CloseSolrFailuresFile();
    const int nSyncs = ptrState->GetFailuresSyncsForTest();

    EXPECT_FALSE(ptrState->AddItemToSolrFailures({"/late", "/later"}).IsError());
    EXPECT_EQ(3, ptrState->GetFailedItemCount());
    EXPECT_EQ("/first\n/late\n/later\n", ReadWholeFile(dir / "SolrScanFailures.tqf"));
    EXPECT_FALSE(ptrState->IsSolrFailuresFileOpenForTest());
    EXPECT_EQ(nSyncs + 1, ptrState->GetFailuresSyncsForTest());
}

// Whatever part of the list fails, the failures still count, the log names the file with the
// system's words, and the job's reason says that lines may be missing: it replaces a failed
// request's reason, and an abort that comes later does not replace it.
TEST(SolrFailuresFileTest, APartOfTheListThatFailsIsCountedAndMakesTheListIncomplete) {
    struct Case {
        const char *szName;
        // Makes the next recording fail; returns the file's path.
        std::function<std::string(TempDir &, CSolrTransmitterPrivate &)> fnBreak;
        const char *szWhat;
    };
    const Case cases[] = {
        {"a disk with no space left",
         [](TempDir &dir, CSolrTransmitterPrivate &state) {
             // Every write to this device fails for want of space, as on a full disk.
             EXPECT_EQ(0, symlink("/dev/full", (dir / "SolrScanFailures.tqf").c_str()));
             EXPECT_FALSE(state.OpenSolrFailuresFile().IsError());
             return dir / "SolrScanFailures.tqf";
         },
         "could not be flushed (No space left on device)"},
        {"the folder gone when the list is opened again after Stop",
         [](TempDir &dir, CSolrTransmitterPrivate &state) {
             EXPECT_FALSE(FXFile::CreateDirectory(dir / "sub", false).IsError());
             state.m_ptrOptions->SetSubClientDir(dir / "sub");
             EXPECT_FALSE(state.OpenSolrFailuresFile().IsError());
             state.CloseSolrFailuresFile();
             EXPECT_FALSE(FXFile::RemoveDirectoryTree(dir / "sub").IsError());
             return dir / "sub/SolrScanFailures.tqf";
         },
         "could not be opened again (No such file or directory)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        TempDir dir;
        CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), true);
        const std::string strPath = c.fnBreak(dir, *ptrState);
        ptrState->NoteFailedRequest("a request failed");
        idxtest::LogCapture capture(0);

        ptrState->RecordItemsAsFailed({"/one", "/two"}, "refused");
        ptrState->CloseSolrFailuresFile();
        ptrState->SetAbortReason("aborted later");

        EXPECT_EQ(2, ptrState->GetFailedItemCount());
        EXPECT_TRUE(ptrState->IfPushDataToSolrFailed());
        const std::string strWhat = "Solr failures file [" + strPath + "] " + c.szWhat;
        EXPECT_EQ(strWhat + ": lines of failed items may be missing from it",
                  ptrState->GetFailureReasonForJob());
        EXPECT_EQ(1u,
                  capture.CountAtLevel(strWhat + ": 2 failed items may be missing from it", -1));
    }
}

namespace {

// fclose on a full disk: the stream is closed, but what it still buffered did not reach the file.
int CloseOnAFullDisk(FILE *pFile) {
    fclose(pFile);
    errno = ENOSPC;
    return EOF;
}

} // namespace

// A list whose close fails (a full disk) may lack lines as well: the job is told so, with the
// push-failed flag and a reason that names the list. The list's reason replaces one given before
// it, the job's abort or a worker's own reason, as it replaces a failed request's: whoever reads
// the job's reason at the end learns that the list is incomplete.
TEST(SolrFailuresFileTest, AListMadeIncompleteIsTheJobsReasonAlsoAfterAnAbortsReason) {
    struct Case {
        const char *szName;
        // Gives a reason before the list fails; empty for none.
        std::function<void(CSolrTransmitterPrivate &)> fnBefore;
        // The write of a name fails (the list is the full device); otherwise the close fails.
        bool bWriteFails;
        const char *szWhat;
    };
    const Case cases[] = {
        {"the close fails", {}, false, "could not be closed (No space left on device)"},
        {"the close fails after the job's abort",
         [](CSolrTransmitterPrivate &state) {
             state.NoteAbortCause("the job aborted the transmitter");
         },
         false, "could not be closed (No space left on device)"},
        {"a write fails after a worker's abort",
         [](CSolrTransmitterPrivate &state) { state.SetAbortReason("the engine is gone"); }, true,
         "could not be flushed (No space left on device)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        TempDir dir;
        const std::string strPath = dir / "SolrScanFailures.tqf";
        CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), true);
        if (c.bWriteFails) {
            ASSERT_EQ(0, symlink("/dev/full", strPath.c_str()));
        } else {
            ptrState->SetFailuresCloseForTest(&CloseOnAFullDisk);
        }
        ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
        if (c.fnBefore) {
            c.fnBefore(*ptrState);
        }

        if (c.bWriteFails) {
            ptrState->RecordItemsAsFailed({"/one"}, "refused");
        }
        ptrState->CloseSolrFailuresFile();

        EXPECT_TRUE(ptrState->IfPushDataToSolrFailed());
        EXPECT_EQ("Solr failures file [" + strPath + "] " + c.szWhat +
                      ": lines of failed items may be missing from it",
                  ptrState->GetFailureReasonForJob());
    }
}

TEST(SolrFailuresFileTest, EachNameIsOneLineAndOnlyALineBreakIsEscaped) {
    TempDir dir;
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), true);
    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
    idxtest::LogCapture capture(0);

    ASSERT_FALSE(ptrState->AddItemToSolrFailures({}).IsError());
    EXPECT_EQ(0, ptrState->GetFailedItemCount());

    struct Case {
        std::string strName;
        std::string strLine;
    };
    const Case cases[] = {
        // Names without a line break are written as they are, backslashes and all.
        {"/100%s%n%d", "/100%s%n%d"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"/job/a\\nb", "/job/a\\nb"},
        // A line break would list a name that is not the item's and lose the item's own.
        {"/job/evil\n/etc/passwd", "/job/evil\\n/etc/passwd"},
        {"/job/cr\r\nlf\r", "/job/cr\\r\\nlf\\r"},
        // A carriage return alone breaks the line as well for a reader that splits on either.
        {"/job/lone\rreturn", "/job/lone\\rreturn"},
        {"/job/back\\slash\nbreak", "/job/back\\\\slash\\nbreak"},
    };
    std::vector<std::string> vecNames;
    std::string strExpected;
    for (const Case &c : cases) {
        vecNames.push_back(c.strName);
        strExpected += c.strLine + "\n";
    }
    ASSERT_FALSE(ptrState->AddItemToSolrFailures(vecNames).IsError());
    EXPECT_EQ(7, ptrState->GetFailedItemCount());
    ptrState->CloseSolrFailuresFile();

    EXPECT_EQ(strExpected, ReadWholeFile(dir / "SolrScanFailures.tqf"));
    EXPECT_EQ(7, CSolrTransmitterPrivate::CountLines(dir / "SolrScanFailures.tqf"));
    // Each escaped name is named in the log as it was written.
    EXPECT_EQ(4u, capture.CountAtLevel("holds a line break", -1));
    EXPECT_EQ(1u, capture.CountAtLevel("item=[/job/evil\\n/etc/passwd]", -1));
}

TEST(SolrFailuresFileTest, ConcurrentWritersKeepTheirLinesWholeAndTheCountExact) {
    TempDir dir;
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), true);
    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());

    const int nThreads = 4;
    const int nCalls = 50;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < nThreads; ++t) {
        vecThreads.emplace_back([&, t] {
            std::string strLine = "/worker" + std::to_string(t) + "/" + std::string(200, 'z');
            for (int i = 0; i < nCalls; ++i) {
                EXPECT_FALSE(ptrState->AddItemToSolrFailures({strLine, strLine}).IsError());
            }
        });
    }
    for (auto &thread : vecThreads) {
        thread.join();
    }
    ptrState->CloseSolrFailuresFile();
    EXPECT_EQ(nThreads * nCalls * 2, ptrState->GetFailedItemCount());

    std::string strContent = ReadWholeFile(dir / "SolrScanFailures.tqf");
    size_t nLines = 0;
    size_t nStart = 0;
    while (nStart < strContent.size()) {
        size_t nEnd = strContent.find('\n', nStart);
        ASSERT_NE(std::string::npos, nEnd);
        EXPECT_EQ(209u, nEnd - nStart);
        ++nLines;
        nStart = nEnd + 1;
    }
    EXPECT_EQ(static_cast<size_t>(nThreads * nCalls * 2), nLines);
}

TEST(SolrFailuresFileTest, AHostKilledInTheMiddleOfItsJobKeepsEveryRefusedName) {
    TempDir dir;
    dir.WriteFile("subclient/.keep", "");
    std::vector<std::string> vecPaths;
    std::string strCommand = "exec '" IDX_KILLED_HOST "' '" + (dir / "subclient") + "'";
    for (int i = 0; i < 12; ++i) {
        vecPaths.push_back(dir.WriteFile("tree/f" + std::to_string(i) + ".txt", "x"));
        strCommand += " '" + vecPaths.back() + "'";
    }
    strCommand += " 2>'" + (dir / "host.log") + "'";

    // The host says so once its engine has refused every item and the transmitter counts each
    // as failed; then it does nothing more and is killed before any end of its job.
    FILE *pHost = popen(strCommand.c_str(), "r");
    ASSERT_NE(nullptr, pHost);
    char szSaid[128] = "";
    long long llRecorded = -1;
    int nPid = 0;
    if (fgets(szSaid, sizeof(szSaid), pHost) != nullptr &&
        sscanf(szSaid, "recorded %lld %d", &llRecorded, &nPid) == 2 && nPid > 0) {
        kill(nPid, SIGKILL);
    }
    const int nStatus = pclose(pHost);
    ASSERT_EQ(12, llRecorded) << szSaid << ReadWholeFile(dir / "host.log");
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL);

    std::multiset<std::string> setListed;
    std::istringstream lines(ReadWholeFile(dir / "subclient/SolrBackupFailures.tqf"));
    for (std::string strLine; std::getline(lines, strLine);) {
        setListed.insert(strLine);
    }
    EXPECT_EQ(std::multiset<std::string>(vecPaths.begin(), vecPaths.end()), setListed);
}

// Whoever reads the failed count finds the lines of every name it counts: a recording counts its
// names and writes their lines in one step, so that a host that reads the count and is killed
// right after keeps the lines. The hook runs as soon as the count can be read.
TEST(SolrFailuresFileTest, WhoeverReadsTheCountFindsTheLinesOfEveryNameItCounts) {
    TempDir dir;
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), true);
    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
    std::vector<std::pair<int64_t, size_t>> vecSeen;
    ptrState->SetCountRaisedHookForTest([&] {
        const int64_t llCount = ptrState->GetFailedItemCount();
        const std::string strList = ReadWholeFile(dir / "SolrScanFailures.tqf");
        vecSeen.emplace_back(llCount, std::count(strList.begin(), strList.end(), '\n'));
    });
    ptrState->RecordItemsAsFailed({"/a", "/b"}, "refused");
    ptrState->RecordItemsAsFailed({"/c"}, "refused");
    ptrState->SetCountRaisedHookForTest(nullptr);
    const std::vector<std::pair<int64_t, size_t>> vecExpected = {{2, 2}, {3, 3}};
    EXPECT_EQ(vecExpected, vecSeen);
}

// The count is never raised in a step of its own: each time the list's lock is let go, which is
// whenever another thread could read the count, the list holds a line for every name counted.
TEST(SolrFailuresFileTest, WheneverTheListIsLetGoItHoldsTheLinesOfEveryNameCounted) {
    TempDir dir;
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), true);
    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
    std::vector<std::pair<int64_t, size_t>> vecSeen;
    bool bLooking = false;
    ptrState->SetFailuresLockReleasedHookForTest([&] {
        // The look takes the lock itself: its own release is not looked at.
        if (bLooking) {
            return;
        }
        bLooking = true;
        const int64_t llCount = ptrState->GetFailedItemCount();
        const std::string strList = ReadWholeFile(dir / "SolrScanFailures.tqf");
        vecSeen.emplace_back(llCount, std::count(strList.begin(), strList.end(), '\n'));
        bLooking = false;
    });
    ptrState->RecordItemsAsFailed({"/a", "/b"}, "refused");
    ptrState->RecordItemsAsFailed({"/c"}, "refused");
    ptrState->SetFailuresLockReleasedHookForTest(nullptr);

    ASSERT_FALSE(vecSeen.empty());
    for (const auto &seen : vecSeen) {
        EXPECT_EQ(seen.first, static_cast<int64_t>(seen.second));
    }
    EXPECT_EQ(std::make_pair(int64_t{3}, size_t{3}), vecSeen.back());
}

// A transmitter started again after a stop goes on with its list: the scan phase's list, emptied
// by the first start, is not emptied again, and what failed before the stop stays listed.
TEST(SolrFailuresFileTest, AnOpenAfterACloseGoesOnWithTheListThisTransmitterBegan) {
    TempDir dir;
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), true);
    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
    ASSERT_FALSE(ptrState->AddItemToSolrFailures({"/before"}).IsError());
    ptrState->CloseSolrFailuresFile();

    // As the next Start opens it: a start began before it.
    ASSERT_FALSE(ptrState->OpenSolrFailuresFile(true).IsError());
    EXPECT_TRUE(ptrState->IsSolrFailuresFileOpenForTest());
    ASSERT_FALSE(ptrState->AddItemToSolrFailures({"/after"}).IsError());
    ptrState->CloseSolrFailuresFile();
    EXPECT_EQ("/before\n/after\n", ReadWholeFile(dir / "SolrScanFailures.tqf"));
    EXPECT_EQ(2, ptrState->GetFailedItemCount());
}

namespace {

// What a process that recorded failures under a file-size limit told of them: its failed count,
// its push-failed flag and its reason.
struct SLimitedLedger {
    bool bReported = false;
    int64_t llCount = -1;
    bool bFailed = false;
    std::string strReason;
};

// A name of exactly 3000 bytes, unique by its index.
std::string LongName(int nIndex) {
    std::string strName = "/job/item" + std::to_string(nIndex) + "_";
    strName.resize(3000, 'n');
    return strName;
}

// Records names 0 to 29 in batches of four in a child process whose files may not grow past
// nLimit bytes (a write past it fails with EFBIG, as on a full file system); with bRoomAfter the
// limit is then lifted and names 30 to 33 are recorded too, in two calls. fnPrepare runs in the
// child on its state before anything is recorded. The parent reads what the child's ledger said
// through a pipe; the list is left in strDir.
SLimitedLedger
RecordUnderAFileSizeLimit(const std::string &strDir, rlim_t nLimit, bool bRoomAfter,
                          const std::function<void(CSolrTransmitterPrivate &)> &fnPrepare) {
    SLimitedLedger ledger;
    int arrPipe[2];
    if (pipe(arrPipe) != 0) {
        ADD_FAILURE() << "no pipe";
        return ledger;
    }
    const pid_t nChild = fork();
    if (nChild == 0) {
        close(arrPipe[0]);
        int nExit = 0;
        {
            CSolrTransmitterPrivatePtr ptrState = MakeState(strDir, true);
            fnPrepare(*ptrState);
            struct rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            const rlim_t nOld = limit.rlim_cur;
            limit.rlim_cur = nLimit;
            signal(SIGXFSZ, SIG_IGN);
            if (ptrState->OpenSolrFailuresFile().IsError() ||
                setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                nExit = 2;
            }
            for (int i = 0; i < 30 && nExit == 0; i += 4) {
                std::vector<std::string> vecNames;
                for (int j = i; j < i + 4 && j < 30; ++j) {
                    vecNames.push_back(LongName(j));
                }
                ptrState->RecordItemsAsFailed(vecNames, "refused");
            }
            limit.rlim_cur = nOld;
            if (bRoomAfter && nExit == 0) {
                nExit = setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : 3;
                // Two recordings: what the first leaves of the file's state after the failures
                // (a line still to end, say) must not show in the second.
                ptrState->RecordItemsAsFailed({LongName(30), LongName(31)}, "refused");
                ptrState->RecordItemsAsFailed({LongName(32), LongName(33)}, "refused");
            }
            ptrState->CloseSolrFailuresFile();
            const std::string strReport = std::to_string(ptrState->GetFailedItemCount()) + "\n" +
                                          (ptrState->IfPushDataToSolrFailed() ? "1" : "0") + "\n" +
                                          ptrState->GetFailureReasonForJob();
            if (write(arrPipe[1], strReport.data(), strReport.size()) !=
                static_cast<ssize_t>(strReport.size())) {
                nExit = 4;
            }
        }
        close(arrPipe[1]);
        // No exit handlers: they belong to the parent's test run.
        _exit(nExit);
    }
    close(arrPipe[1]);
    std::string strReport;
    char szBuffer[4096];
    for (ssize_t nRead; (nRead = read(arrPipe[0], szBuffer, sizeof(szBuffer))) != 0;) {
        if (nRead < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        strReport.append(szBuffer, static_cast<size_t>(nRead));
    }
    close(arrPipe[0]);
    int nStatus = 0;
    if (nChild < 0 || waitpid(nChild, &nStatus, 0) != nChild) {
        ADD_FAILURE() << "no child";
        return ledger;
    }
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "child status " << nStatus;
    std::istringstream report(strReport);
    std::string strFlag;
    if (report >> ledger.llCount >> strFlag) {
        report.get();
        std::getline(report, ledger.strReason, '\0');
        ledger.bFailed = strFlag == "1";
        ledger.bReported = true;
    }
    return ledger;
}

} // namespace

// A disk that fills in the middle of a line (here a file-size limit of 64 KiB and names of 3000
// bytes: 21 whole lines fit, and the 22nd is cut) leaves the list at the end of its last whole
// line: a later reader never takes a part of a name for a name. Every failure still counts, and
// the job learns that lines are missing; once there is room again, the names recorded then are
// whole lines after the others, with no blank line between. If even cutting the list back fails,
// the reason says that its last line may be cut, and what comes after it still starts a line of
// its own. A disk that fills exactly at the end of a line keeps that line.
TEST(SolrFailuresFileTest, AWriteThatFailsLeavesTheListAtTheEndOfItsLastWholeLine) {
    struct Case {
        const char *szName;
        rlim_t nLimit;
        bool bRoomAfter;
        bool bTruncateFails;
    };
    const Case cases[] = {
        {"the disk stays full", 64 * 1024, false, false},
        {"the disk has room again", 64 * 1024, true, false},
        {"the list cannot be cut back either, then there is room again", 64 * 1024, true, true},
        {"the disk fills exactly at the end of a line", 21 * 3001, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        const rlim_t nLimit = c.nLimit;
        const int nWholeLines = static_cast<int>(nLimit / 3001);
        TempDir dir;
        const SLimitedLedger ledger = RecordUnderAFileSizeLimit(
            dir.Path(), nLimit, c.bRoomAfter, [&c](CSolrTransmitterPrivate &state) {
                if (c.bTruncateFails) {
                    state.SetFailuresTruncateForTest([](int, off_t) {
                        errno = EIO;
                        return -1;
                    });
                }
            });
        ASSERT_TRUE(ledger.bReported);

        std::vector<std::string> vecExpected;
        for (int i = 0; i < nWholeLines; ++i) {
            vecExpected.push_back(LongName(i));
        }
        if (c.bTruncateFails) {
            // What the limit let through of the first name that did not fit.
            vecExpected.push_back(LongName(nWholeLines).substr(0, nLimit - nWholeLines * 3001));
        }
        if (c.bRoomAfter) {
            for (int i = 30; i < 34; ++i) {
                vecExpected.push_back(LongName(i));
            }
        }
        const std::string strContent = ReadWholeFile(dir / "SolrScanFailures.tqf");
        ASSERT_FALSE(strContent.empty());
        EXPECT_EQ('\n', strContent.back());
        std::vector<std::string> vecLines;
        std::istringstream lines(strContent);
        for (std::string strLine; std::getline(lines, strLine);) {
            vecLines.push_back(strLine);
        }
        ASSERT_EQ(vecExpected.size(), vecLines.size());
        for (size_t i = 0; i < vecLines.size(); ++i) {
            EXPECT_TRUE(vecExpected[i] == vecLines[i]) << "line " << i;
        }

        EXPECT_EQ(c.bRoomAfter ? 34 : 30, ledger.llCount);
        EXPECT_TRUE(ledger.bFailed);
        const std::string strFile = "Solr failures file [" + (dir / "SolrScanFailures.tqf") + "]";
        EXPECT_EQ(0u, ledger.strReason.find(strFile)) << ledger.strReason;
        EXPECT_NE(std::string::npos, ledger.strReason.find("(File too large)")) << ledger.strReason;
        const std::string strEnd = c.bTruncateFails
                                       ? ": lines of failed items may be missing from it, and its "
                                         "last line may be cut"
                                       : ": lines of failed items may be missing from it";
        ASSERT_GE(ledger.strReason.size(), strEnd.size());
        EXPECT_EQ(strEnd, ledger.strReason.substr(ledger.strReason.size() - strEnd.size()));
    }
}

// Failures counted before the list was opened (items a worker failed while Start ran, whose
// lines could not be written) stay counted when the open finds the earlier attempts' failures:
// the count adds them, and never goes down.
TEST(SolrFailuresFileTest, TheEarlierFailuresFoundAtTheOpenAddToWhatWasCountedBefore) {
    TempDir dir;
    dir.WriteFile("SolrBackupFailures.tqf", "/b/1\n/b/2\n");
    CSolrTransmitterPrivatePtr ptrState = MakeState(dir.Path(), false);
    ptrState->RecordItemsAsFailed({"/early"}, "refused");
    EXPECT_EQ(1, ptrState->GetFailedItemCount());

    ASSERT_FALSE(ptrState->OpenSolrFailuresFile().IsError());
    EXPECT_EQ(3, ptrState->GetFailedItemCount());
    ASSERT_FALSE(ptrState->AddItemToSolrFailures({"/b/3"}).IsError());
    EXPECT_EQ(4, ptrState->GetFailedItemCount());
    ptrState->CloseSolrFailuresFile();
    // The job learns that the list lacks the early one.
    EXPECT_EQ("Solr failures file is not open: lines of failed items may be missing from it",
              ptrState->GetFailureReasonForJob());
    EXPECT_EQ("/b/1\n/b/2\n/b/3\n", ReadWholeFile(dir / "SolrBackupFailures.tqf"));
}

namespace {

// What the failures file held each time it was put on the disk, oldest first. The sync that
// replaces fsync is a plain function, so what it sees is kept here, for the test that reads it.
struct SSyncedList {
    dev_t nDevice = 0;
    ino_t nInode = 0;
    std::string strContent;
};
std::mutex g_lockSynced;
std::vector<SSyncedList> g_vecSynced;

// fsync, after noting what the file holds at that moment: what this sync puts on the disk. The
// file is read through its descriptor's name, since the list may be open for writing only.
int RecordingSync(int nFd) {
    SSyncedList synced;
    synced.strContent = ReadWholeFile("/proc/self/fd/" + std::to_string(nFd));
    struct stat status;
    if (fstat(nFd, &status) == 0) {
        synced.nDevice = status.st_dev;
        synced.nInode = status.st_ino;
    }
    {
        std::lock_guard<std::mutex> guard(g_lockSynced);
        g_vecSynced.push_back(std::move(synced));
    }
    return ::fsync(nFd);
}

bool IsSameFile(const struct stat &status, dev_t nDevice, ino_t nInode) {
    return status.st_dev == nDevice && status.st_ino == nInode;
}

// What the last sync of the file at strPath put on the disk; false when it was never synced.
bool LastSyncOf(const std::string &strPath, std::string &strContent) {
    struct stat status;
    if (stat(strPath.c_str(), &status) != 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(g_lockSynced);
    for (auto it = g_vecSynced.rbegin(); it != g_vecSynced.rend(); ++it) {
        if (IsSameFile(status, it->nDevice, it->nInode)) {
            strContent = it->strContent;
            return true;
        }
    }
    return false;
}

// Whether a descriptor of this process is still open on the file at strPath.
bool IsOpenInThisProcess(const std::string &strPath) {
    struct stat file;
    if (stat(strPath.c_str(), &file) != 0) {
        return false;
    }
    DIR *pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        ADD_FAILURE() << "cannot list the open descriptors";
        return false;
    }
    bool bOpen = false;
    for (struct dirent *pEntry; !bOpen && (pEntry = readdir(pDir)) != nullptr;) {
        struct stat status;
        const std::string strFd = std::string("/proc/self/fd/") + pEntry->d_name;
        bOpen = pEntry->d_name[0] != '.' && stat(strFd.c_str(), &status) == 0 &&
                IsSameFile(status, file.st_dev, file.st_ino);
    }
    closedir(pDir);
    return bOpen;
}

// The list at strPath holds strExpected, all of it was on the disk at the list's last sync, and
// no descriptor is open on it any more: whatever was written to it was synced before it was
// closed.
void ExpectSyncedThenClosed(const std::string &strPath, const std::string &strExpected) {
    const std::string strContent = ReadWholeFile(strPath);
    EXPECT_EQ(strExpected, strContent);
    std::string strSynced;
    ASSERT_TRUE(LastSyncOf(strPath, strSynced)) << "the list was never put on the disk";
    EXPECT_EQ(strContent, strSynced) << "lines were written after the list's last sync";
    EXPECT_FALSE(IsOpenInThisProcess(strPath)) << "the list is still open";
}

// The list a transmitter begins: a new one of the scan phase, or the backup phase's list of an
// earlier attempt whose last line was cut, which the open ends (a change of the file that must
// reach the disk like the lines after it).
struct SListCase {
    const char *szName;
    bool bScanPhase;
    const char *szFile;
    const char *szEarlier; // the earlier list's content, or null for none
    const char *szBefore;  // what the list holds before the transmitter lists anything
    int64_t llEarlier;     // failures it counts at the open
};
const SListCase kLists[] = {
    {"a new scan-phase list", true, "SolrScanFailures.tqf", nullptr, "", 0},
    {"a backup-phase list with a cut last line", false, "SolrBackupFailures.tqf", "/a\n/b",
     "/a\n/b\n", 2},
};

// Names the items /<strPrefix>0, /<strPrefix>1, ... and the lines the list gives them.
std::vector<std::string> Names(const std::string &strPrefix, int nItems, std::string &strLines) {
    std::vector<std::string> vecNames;
    for (int i = 0; i < nItems; ++i) {
        vecNames.push_back("/" + strPrefix + std::to_string(i));
        strLines += vecNames.back() + "\n";
    }
    return vecNames;
}

// How the workers of an index-log transmitter make its Start fail once the list is open, with
// lines written to it meanwhile: the first worker's start hook is held while the job queues; that
// worker then takes what was queued and keeps the batch until the list is open, and leaves it
// unsent; the second worker cannot set up its connection and aborts the transmitter in its start
// hook, once the first holds the batch (before, its abort would remove the items from the queue).
struct SFailingStart {
    idxtest::Gate startHeld; // the first worker's start hook waits here
    idxtest::Gate batchHeld; // opened by the first worker once it holds its batch
};

class HoldingWorker : public TestTransmitterThread {
public:
    HoldingWorker(CSolrTransmitterPrivatePtr ptrState, std::shared_ptr<SFailingStart> ptrStart)
        : TestTransmitterThread(ptrState, ptrState->m_ptrOptions), m_ptrStart(std::move(ptrStart)) {
    }
    ~HoldingWorker() override { StopBeforeDestruction(); }

    void OnStart() override {
        EXPECT_TRUE(m_ptrStart->startHeld.Pass());
        TestTransmitterThread::OnStart();
    }
    // Not settled: the batch lists what it holds when it goes.
    CKyError ProcessBatch(CItemBatch &) override {
        m_ptrStart->batchHeld.Open();
        EXPECT_TRUE(idxtest::WaitUntil([this] { return State().IsSolrFailuresFileOpenForTest(); }));
        return FXErrorUtil::ErrorWin32(FXLOC, 995, "the index server is not connected");
    }

private:
    CSolrTransmitterPrivate &State() { return *m_ptrSolrTransmitterPrivate; }
    const std::shared_ptr<SFailingStart> m_ptrStart;
};

class AbortingWorker : public TestTransmitterThread {
public:
    AbortingWorker(CSolrTransmitterPrivatePtr ptrState, std::shared_ptr<SFailingStart> ptrStart)
        : TestTransmitterThread(ptrState, ptrState->m_ptrOptions), m_ptrStart(std::move(ptrStart)) {
    }
    ~AbortingWorker() override { StopBeforeDestruction(); }

    void OnStart() override {
        TestTransmitterThread::OnStart();
        EXPECT_TRUE(m_ptrStart->batchHeld.Pass());
        AbortThread(FXErrorUtil::ErrorWin32(FXLOC, 995), "the index server cannot be reached");
    }

private:
    const std::shared_ptr<SFailingStart> m_ptrStart;
};

class FailingStartTransmitter : public TestSolrTransmitter {
public:
    explicit FailingStartTransmitter(std::shared_ptr<SFailingStart> ptrStart)
        : TestSolrTransmitter(eIDX_Transmitter_LogWriter), m_ptrStart(std::move(ptrStart)) {}
    IIdxTransmitterThreadPtr GetIdxTransmitterThreadObj() override {
        if (m_nMade++ == 0) {
            return boost::make_shared<HoldingWorker>(m_ptrSolrTransmitterPrivate, m_ptrStart);
        }
        return boost::make_shared<AbortingWorker>(m_ptrSolrTransmitterPrivate, m_ptrStart);
    }

private:
    const std::shared_ptr<SFailingStart> m_ptrStart;
    int m_nMade = 0;
};

// Each case begins a list in a folder of its own, with syncs that note what they put on the disk.
class SolrFailuresFileOnDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> guard(g_lockSynced);
        g_vecSynced.clear();
    }

    // Gives the transmitter the case's folder, phase and earlier list, and the recording sync.
    static void Prepare(TestSolrTransmitter &transmitter, const TempDir &dir, const SListCase &list,
                        int nWorkers) {
        if (list.szEarlier != nullptr) {
            dir.WriteFile(list.szFile, list.szEarlier);
        }
        transmitter.State().m_ptrOptions->SetSubClientDir(dir.Path());
        transmitter.State().m_ptrOptions->SetScanPhase(list.bScanPhase);
        transmitter.State().SetFailuresSyncForTest(&RecordingSync);
        EXPECT_FALSE(transmitter.SetNumberofTransmitterThreads(nWorkers).IsError());
    }
};

} // namespace

// A Start that fails once it has opened its list closes the list again, and what was written to
// it by then is on the disk before the close: here the lines of the items the job queued while
// the Start ran, failed by the worker that took them, and the line break that ended the earlier
// attempt's cut line.
TEST_F(SolrFailuresFileOnDiskTest, AStartThatFailsOnceItsListIsOpenClosesItWithItsLinesOnTheDisk) {
    for (const SListCase &list : kLists) {
        SCOPED_TRACE(list.szName);
        TempDir dir;
        auto ptrStart = std::make_shared<SFailingStart>();
        FailingStartTransmitter transmitter(ptrStart);
        Prepare(transmitter, dir, list, 2);

        auto starting = std::async(std::launch::async, [&] { return transmitter.Start(); });
        EXPECT_TRUE(ptrStart->startHeld.WaitForWaiter());
        std::string strLines = list.szBefore;
        for (const std::string &strName : Names("queued", 3, strLines)) {
            EXPECT_FALSE(transmitter.AddToQueue(idxtest::MakeTestItem(strName)).IsError());
        }
        ptrStart->startHeld.Open();
        const CKyError started = starting.get();

        EXPECT_TRUE(started.IsError());
        EXPECT_EQ(list.llEarlier + 3, transmitter.GetFailedItemCount());
        EXPECT_FALSE(transmitter.State().IsSolrFailuresFileOpenForTest());
        ExpectSyncedThenClosed(dir / list.szFile, strLines);
    }
}

// Items the job queues after Stop stay queued, as no worker runs; the transmitter's end (its
// destruction, or the end of a job) lists them in the list opened again, and puts them on the
// disk before it closes the list again, as Stop did with the lines before them.
TEST_F(SolrFailuresFileOnDiskTest, LinesListedAfterStopAreOnTheDiskBeforeTheListIsClosedAgain) {
    for (const SListCase &list : kLists) {
        for (const bool bEndOfJob : {false, true}) {
            SCOPED_TRACE(std::string(list.szName) +
                         (bEndOfJob ? ", the end of a job" : ", the transmitter's destruction"));
            TempDir dir;
            auto ptrTransmitter = std::make_unique<TestSolrTransmitter>();
            Prepare(*ptrTransmitter, dir, list, 1);
            ASSERT_FALSE(ptrTransmitter->Start().IsError());
            ASSERT_FALSE(ptrTransmitter->Stop().IsError());

            std::string strLines = list.szBefore;
            for (const std::string &strName : Names("late", 3, strLines)) {
                ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeTestItem(strName)).IsError());
            }
            EXPECT_EQ(3u, ptrTransmitter->State().GetQueueLength());
            const CSolrTransmitterPrivatePtr ptrState = ptrTransmitter->StatePtr();
            if (bEndOfJob) {
                EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
            }
            ptrTransmitter.reset();

            EXPECT_EQ(list.llEarlier + 3, ptrState->GetFailedItemCount());
            EXPECT_FALSE(ptrState->IsSolrFailuresFileOpenForTest());
            ExpectSyncedThenClosed(dir / list.szFile, strLines);
        }
    }
}
