/*
 * Tests how CBasicPathEnumerator::GetItemByPath turns a path into a CItem from the entry's lstat
 * status, and how CAnalyticsItemUnix reads marks, owner and security for such an item. Each test
 * builds entries under a TempDir, looks them up, and compares the item's answers with what lstat
 * reports. A failed lookup still gives an item named from the path, along with an error that
 * carries a Win32 code. Reuse tests dirty an item or record, make it again, and require it to
 * describe the same as a new one. Security is read by ProcessSecurityInformation after
 * SetSecurityInformation says what to read, and the answer holds until that request changes.
 */
#include "platform/ItemLookup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tests/support/AgentRecordLedger.h"
#include "tests/support/TempDir.h"

namespace {

// Converts a timespec to the 100-nanosecond ticks CTimeStamp counts from its own epoch, so the
// expected value can be compared with the item's times. For example, tv_sec 1 and tv_nsec 550 give
// 10000000 + 5 ticks plus kUnixEpochTicks; the integer division drops the last 50 ns.
CTimeStamp Stamp(const struct timespec &time) {
    // The seconds are widened to 64 bits before the multiply, so second counts past 2^31 / 10^7 do
    // not overflow.
    return CTimeStamp(static_cast<int64_t>(time.tv_sec) * 10000000LL + time.tv_nsec / 100 +
                      CTimeStamp::kUnixEpochTicks);
}

// Uses a new enumerator on each call, so no state from an earlier lookup can carry over. The error
// is returned as is, and ptrItem may be set even when the error is set.
CKyError Lookup(const std::string &strParent, const std::string &strPath, CItemPtr &ptrItem) {
    CBasicPathEnumerator enumerator;
    return enumerator.GetItemByPath(strParent, strPath, ptrItem);
}

// Each test gets its own temporary folder. operator/ joins a relative path under it, and WriteFile
// creates any missing folders and returns the full path.
class ItemLookupTest : public ::testing::Test {
protected:
    idxtest::TempDir m_dir;
};

// Checks that the item's metadata matches the lstat of the same file, taken after the chmod so the
// mode and ctime are current.
TEST_F(ItemLookupTest, AFileComesBackWithItsMetadata) {
    std::string strFile = m_dir.WriteFile("docs/report.txt", "twelve bytes");
    ASSERT_EQ(chmod(strFile.c_str(), 0644), 0);
    struct stat st;
    ASSERT_EQ(lstat(strFile.c_str(), &st), 0);

    CItemPtr ptrItem;
    CKyError error = Lookup(m_dir / "docs", strFile, ptrItem);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    ASSERT_TRUE(ptrItem);
    EXPECT_EQ(ptrItem->GetPath(), strFile);
    EXPECT_EQ(ptrItem->GetFullyQualifiedItemName(), strFile);
    EXPECT_EQ(ptrItem->GetName(), "report.txt");
    EXPECT_EQ(ptrItem->GetParentPath(), m_dir / "docs");
    EXPECT_FALSE(ptrItem->IsFolder());
    EXPECT_EQ(ptrItem->GetSize(), 12u);
    // st_blocks counts 512-byte units, so the size on disk is a multiple of 512 and may be 0 or
    // larger than 12.
    EXPECT_EQ(ptrItem->GetSizeOnDisk(), static_cast<uint64_t>(st.st_blocks) * 512);
    EXPECT_EQ(ptrItem->GetModificationTime(), Stamp(st.st_mtim));
    EXPECT_EQ(ptrItem->GetAccessTime(), Stamp(st.st_atim));
    // The item reports the status change time as its creation time as well, since lstat gives no
    // birth time here.
    EXPECT_EQ(ptrItem->GetCreationTime(), Stamp(st.st_ctim));
    EXPECT_EQ(ptrItem->GetChangeTime(), Stamp(st.st_ctim));
    EXPECT_EQ(ptrItem->GetMode(), static_cast<uint32_t>(st.st_mode));
    EXPECT_EQ(ptrItem->GetAttributes(), 0x80u); // normal
    // Unix seconds survive the round trip through 100-nanosecond ticks.
    EXPECT_EQ(ptrItem->GetModificationTime().AsUnixTime(), st.st_mtim.tv_sec);
    // The item's own bag is there for the queueing calls to write into.
    EXPECT_TRUE(ptrItem->GetItemBag());
}

// Each entry kind gets one attribute value: a folder gives 0x10, a dot-prefixed name 0x2, mode
// 0444 0x1, and any symlink 0x400. The file-type bits of the mode must agree with that kind.
TEST_F(ItemLookupTest, FoldersSymlinksAndAttributes) {
    m_dir.WriteFile("folder/inner.txt", "x");
    std::string strHidden = m_dir.WriteFile(".hidden", "x");
    std::string strReadOnly = m_dir.WriteFile("readonly.txt", "x");
    ASSERT_EQ(chmod(strReadOnly.c_str(), 0444), 0);
    std::string strLink = m_dir / "link-to-folder";
    const std::string strTarget = m_dir / "folder";
    ASSERT_EQ(symlink(strTarget.c_str(), strLink.c_str()), 0);
    std::string strDangling = m_dir / "dangling";
    // The dangling link proves the lookup never reads the target; a stat that followed it would
    // fail.
    ASSERT_EQ(symlink("/no/such/target", strDangling.c_str()), 0);

    struct Expectation {
        std::string strPath;
        bool bFolder;
        uint32_t nAttributes;
        uint32_t nType;
    };
    const Expectation expectations[] = {
        {m_dir / "folder", true, 0x10, S_IFDIR},
        {strHidden, false, 0x2, S_IFREG},
        {strReadOnly, false, 0x1, S_IFREG},
        // lstat: the link itself, never what it points at.
        {strLink, false, 0x400, S_IFLNK},
        {strDangling, false, 0x400, S_IFLNK},
    };
    for (const Expectation &expectation : expectations) {
        CItemPtr ptrItem;
        // The path is passed as both parent and item path; an absolute item path is taken as is.
        CKyError error = Lookup(expectation.strPath, expectation.strPath, ptrItem);
        ASSERT_FALSE(error.IsError()) << expectation.strPath << ": " << error.AsString();
        ASSERT_TRUE(ptrItem);
        EXPECT_EQ(ptrItem->IsFolder(), expectation.bFolder) << expectation.strPath;
        EXPECT_EQ(ptrItem->GetAttributes(), expectation.nAttributes) << expectation.strPath;
        EXPECT_EQ(ptrItem->GetMode() & S_IFMT, expectation.nType) << expectation.strPath;
    }

    CItemPtr ptrLink;
    ASSERT_FALSE(Lookup(strLink, strLink, ptrLink).IsError());
    // lstat of a symlink reports the length of the target text as its size, so the item's size
    // equals strTarget's length, not the folder's size.
    EXPECT_EQ(ptrLink->GetSize(), strTarget.size());
}

// A missing last component must give Win32 code 2, and a missing or non-folder component before it
// must give 3. In every case the error text names the path and an empty item is still returned.
TEST_F(ItemLookupTest, AMissingEntryGivesWin32TwoOrThreeAndStillAnItem) {
    std::string strFile = m_dir.WriteFile("present.txt", "x");
    struct MissingCase {
        std::string strPath;
        uint32_t nWin32;
    };
    // A path under a regular file fails with ENOTDIR, which is expected to map to 3 just like a
    // missing folder.
    const MissingCase cases[] = {
        {m_dir / "gone.txt", 2},
        {m_dir / "no-folder/gone.txt", 3},
        {m_dir / "no-folder/deeper/gone.txt", 3},
        {strFile + "/under-a-file", 3},
    };
    for (const MissingCase &missing : cases) {
        CItemPtr ptrItem;
        CKyError error = Lookup(missing.strPath, missing.strPath, ptrItem);
        EXPECT_TRUE(error.IsError()) << missing.strPath;
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, missing.nWin32))
            << missing.strPath << ": " << error.AsString();
        // The path must appear in the error text, so a logged failure can be traced to its entry.
        EXPECT_NE(error.AsString().find(missing.strPath), std::string::npos);
        // The item is made from the path alone, so that it can be queued marked failed.
        ASSERT_TRUE(ptrItem) << missing.strPath;
        EXPECT_EQ(ptrItem->GetPath(), missing.strPath);
        EXPECT_EQ(ptrItem->GetName(), FXPath::GetFileName(missing.strPath));
        EXPECT_EQ(ptrItem->GetSize(), 0u);
        EXPECT_TRUE(ptrItem->GetModificationTime().IsClear());
        EXPECT_EQ(ptrItem->GetAttributes(), 0u);
        EXPECT_FALSE(ptrItem->IsFolder());
    }

    CItemPtr ptrNone;
    // An empty path is refused with 87, and in that case no item is made, unlike the missing-entry
    // cases above.
    CKyError empty = Lookup("", "", ptrNone);
    EXPECT_TRUE(FXErrorUtil::IsWin32(empty, 87));
    EXPECT_FALSE(ptrNone);
}

// A folder with mode 0 makes lstat of any entry inside it fail with EACCES, which must come back
// as Win32 code 5 with an item still made.
TEST_F(ItemLookupTest, AnUnreadableFolderGivesAccessDenied) {
    // root passes permission checks, so the lookup would succeed and the test would prove nothing.
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not hold for root";
    }
    std::string strFile = m_dir.WriteFile("locked/secret.txt", "x");
    ASSERT_EQ(chmod((m_dir / "locked").c_str(), 0), 0);
    CItemPtr ptrItem;
    CKyError error = Lookup(strFile, strFile, ptrItem);
    // The mode is restored before the expectations run, so the TempDir can still be removed even
    // when an EXPECT fails.
    chmod((m_dir / "locked").c_str(), 0755);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 5)) << error.AsString();
    EXPECT_TRUE(ptrItem);
}

// A relative item path is joined under the parent path, and the joined path becomes the item's
// path.
TEST_F(ItemLookupTest, ARelativeItemPathIsTakenUnderTheParent) {
    m_dir.WriteFile("base/child.txt", "abc");
    CItemPtr ptrItem;
    ASSERT_FALSE(Lookup(m_dir / "base", "child.txt", ptrItem).IsError());
    EXPECT_EQ(ptrItem->GetPath(), m_dir / "base/child.txt");
    EXPECT_EQ(ptrItem->GetSize(), 3u);
}

// However a path is written, its item has the name and parent that splitting the path gives,
// and the status of the entry the parts name together: a plain path is read as it is, any other
// through the file record.
TEST_F(ItemLookupTest, EveryShapeOfPathGivesTheSplitNamesAndTheEntrysStatus) {
    // Shapes covered are doubled slashes inside and after the root, and a trailing slash on a
    // folder and on a symlink.
    m_dir.WriteFile("docs/report.txt", "twelve bytes");
    m_dir.WriteFile("docs/sub/inner.txt", "x");
    // The link points at a folder, so following it, as stat of "link/" would, would report a
    // folder.
    ASSERT_EQ(symlink((m_dir / "docs/sub").c_str(), (m_dir / "docs/link").c_str()), 0);
    struct Case {
        std::string strPath;
        uint64_t ullSize; // of a file; folders are told by bFolder
        bool bFolder;
        uint32_t nAttributes; // 0: not checked
    };
    const Case cases[] = {
        {m_dir / "docs/report.txt", 12, false, 0x80},
        {m_dir / "docs//report.txt", 12, false, 0x80},
        {m_dir.Path() + "//docs/report.txt", 12, false, 0x80},
        {m_dir / "docs/sub", 0, true, 0},
        {m_dir / "docs/sub/", 0, true, 0},
        // A link with a "/" at the end is still described, never followed.
        {m_dir / "docs/link/", 0, false, 0x400},
        {m_dir / "docs/link", 0, false, 0x400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.strPath);
        CItemPtr ptrItem;
        ASSERT_FALSE(Lookup(c.strPath, c.strPath, ptrItem).IsError());
        ASSERT_TRUE(ptrItem);
        std::string strParent, strName;
        FXPath::SplitParentPath(c.strPath, strParent, strName);
        EXPECT_EQ(ptrItem->GetPath(), c.strPath);
        EXPECT_EQ(ptrItem->GetFullyQualifiedItemName(), c.strPath);
        EXPECT_EQ(ptrItem->GetName(), strName);
        EXPECT_EQ(ptrItem->GetParentPath(), strParent);
        EXPECT_EQ(ptrItem->IsFolder(), c.bFolder);
        // Size is checked only for the regular-file rows; rows with 0 or 0x400 leave it unchecked.
        if (!c.bFolder && c.nAttributes == 0x80) {
            EXPECT_EQ(ptrItem->GetSize(), c.ullSize);
        }
        if (c.nAttributes != 0) {
            // The check is a mask, so other attribute bits may also be set.
            EXPECT_EQ(ptrItem->GetAttributes() & c.nAttributes, c.nAttributes);
        }
    }
}

// A status of all zeros yields zero size, clear times, zero mode and attributes and errno 0, even
// though the file exists on disk.
TEST_F(ItemLookupTest, AnItemMadeFromAZeroStatusIsAllZero) {
    // The deleted-item form: a record with an all-zero status never touches the disk.
    std::string strFile = m_dir.WriteFile("still-there.txt", "content");
    struct stat zero = {};
    // eParentAndName has the record split the path into parent and name; the name and parent
    // asserted below come from that split of strFile.
    FXFile::CFileData fileData(strFile, FXFile::CFileData::eParentAndName, &zero);
    // The item is built with an empty bag pointer, which is why GetWorkUnitBag reads false at the
    // end.
    CFindFirstItem item(CBagPtr(), strFile, strFile, fileData);
    EXPECT_EQ(item.GetName(), "still-there.txt");
    EXPECT_EQ(item.GetParentPath(), m_dir.Path());
    EXPECT_EQ(item.GetPath(), strFile);
    EXPECT_EQ(item.GetSize(), 0u);
    EXPECT_EQ(item.GetSizeOnDisk(), 0u);
    EXPECT_TRUE(item.GetCreationTime().IsClear());
    EXPECT_TRUE(item.GetModificationTime().IsClear());
    EXPECT_TRUE(item.GetAccessTime().IsClear());
    EXPECT_TRUE(item.GetChangeTime().IsClear());
    EXPECT_EQ(item.GetAttributes(), 0u);
    EXPECT_EQ(item.GetMode(), 0u);
    EXPECT_FALSE(item.IsFolder());
    EXPECT_EQ(item.GetStatusErrNo(), 0);
    EXPECT_FALSE(item.GetWorkUnitBag());
}

namespace {

// Everything an item answers, side by side, so that a reused item can be held to a new one.
std::string Describe(const CItemPtr &ptrItem) {
    // The cast succeeds only for CFindFirstItem, whose status fields are added at the end; other
    // items give only the CItem part.
    const CItem &item = *ptrItem;
    const CFindFirstItem *pFound = dynamic_cast<const CFindFirstItem *>(&item);
    std::string strText = "path=" + item.GetPath() + " fqn=" + item.GetFullyQualifiedItemName() +
                          " name=" + item.GetName() + " parent=" + item.GetParentPath();
    strText += " folder=" + std::to_string(item.IsFolder());
    strText += " times=" + std::to_string(item.GetCreationTime().GetTicks()) + "," +
               std::to_string(item.GetModificationTime().GetTicks()) + "," +
               std::to_string(item.GetAccessTime().GetTicks()) + "," +
               std::to_string(item.GetChangeTime().GetTicks());
    strText +=
        " size=" + std::to_string(item.GetSize()) + "," + std::to_string(item.GetSizeOnDisk());
    strText += " attributes=" + std::to_string(item.GetAttributes()) +
               " mode=" + std::to_string(item.GetMode()) +
               " flags=" + std::to_string(item.GetFlags());
    // Interface ids 0 and 42 are among those Dirty sets, so a reused item that kept any of them
    // would differ from a new one here.
    for (int nId : {0, 3, 4, 7, 8, 42}) {
        strText += " record" + std::to_string(nId) + "=" +
                   std::to_string(item.GetInterface(nId) != nullptr);
    }
    // The bag is dereferenced, so this needs an item with a bag, as lookup items have. The key
    // count shows any key left over from Dirty.
    strText += " bag=" + std::to_string(item.GetItemBag()->Keys().size()) +
               " workunit=" + std::to_string(static_cast<bool>(item.GetWorkUnitBag()));
    if (pFound != nullptr) {
        strText += " errno=" + std::to_string(pFound->GetStatusErrNo()) +
                   " status=" + std::to_string(pFound->HasStatus()) +
                   " owner=" + std::to_string(pFound->GetUserId()) + "," +
                   std::to_string(pFound->GetGroupId()) + "," +
                   std::to_string(pFound->GetStatusMode());
    }
    return strText;
}

// An item with something set everywhere a later item must not inherit it from.
void Dirty(CItem &item, idxtest::AgentRecordLedger &ledger) {
    item.SetSelectedForAccess(true);
    item.SetFlag(0x4, true);
    item.SetFullyQualifiedItemName("/somewhere/else/entirely");
    item.AddInterface(EItemInterfaceId::eAnalytics, new CLiveCrawlInterface());
    item.AddInterface(
        EItemInterfaceId::eLiveCrawl,
        new CLiveCrawlInterface(true, LIVECRAWL_AGENT_NONE, ledger.MakeRecord(), 7, 8));
    item.AddInterface(0, new CLiveCrawlInterface());
    item.AddInterface(42, new CLiveCrawlInterface());
    item.GetItemBag()->Write<uint32_t>("errorCode", 5);
    item.GetItemBag()->Write("ContentId:Transmitter", std::string("stale"));
}

} // namespace

// The queueing thread makes a settled item again in place instead of a new one: whatever shape
// and status the path has, the item made again answers exactly as a new one would, and nothing
// of what was set on it before shows. An item that anything else still holds is never touched.
TEST_F(ItemLookupTest, AnItemMadeAgainAnswersAsANewOneAndOnlyWhenNothingElseHoldsIt) {
    // The paths cover a plain file, a hidden file, a folder, a 300-character name, a missing file
    // and a file in a missing folder, each made in turn on the same object.
    m_dir.WriteFile("docs/report.txt", "twelve bytes");
    m_dir.WriteFile("docs/.hidden", "x");
    m_dir.WriteFile("docs/sub/inner.txt", "x");
    const std::string strLongName(300, 'n');
    m_dir.WriteFile("docs/" + strLongName, "long");
    const std::string paths[] = {
        m_dir / "docs/report.txt",       m_dir / "docs/.hidden",  m_dir / "docs/sub",
        m_dir / ("docs/" + strLongName), m_dir / "docs/gone.txt", m_dir / "gone/gone.txt",
        m_dir / "docs/sub/inner.txt",
    };
    idxtest::AgentRecordLedger ledger;
    CItemPtr ptrReusable;
    // The item to reuse starts as a successful folder lookup; after each round it becomes the item
    // just made, so states follow one another.
    ASSERT_FALSE(Lookup(m_dir / "docs", m_dir / "docs/sub", ptrReusable).IsError());
    for (const std::string &strPath : paths) {
        SCOPED_TRACE(strPath);
        Dirty(*ptrReusable, ledger);
        const CItem *pBefore = ptrReusable.get();
        // The item is reusable only while ptrReusable is its sole holder; the moved pointer passes
        // that on to GetItemByPath.
        ASSERT_TRUE(CFindFirstItem::IsReusable(ptrReusable));

        CItemPtr ptrNew;
        const CKyError newError = Lookup(strPath, strPath, ptrNew);
        CItemPtr ptrAgain;
        const CKyError againError = CBasicPathEnumerator().GetItemByPath(strPath, strPath, ptrAgain,
                                                                         std::move(ptrReusable));
        ASSERT_TRUE(ptrNew);
        ASSERT_TRUE(ptrAgain);
        // Same address: the object was rebuilt in place rather than replaced.
        EXPECT_EQ(ptrAgain.get(), pBefore);
        // The errors must agree too, so a missing path gives the same Win32 code whether the item
        // is new or reused.
        EXPECT_EQ(newError.IsError(), againError.IsError());
        EXPECT_EQ(FXErrorUtil::GetWin32(newError), FXErrorUtil::GetWin32(againError));
        EXPECT_EQ(Describe(ptrNew), Describe(ptrAgain));
        // The live-crawl agent's record that the item held went with it, once.
        const std::vector<int> vecFrees = ledger.FreeCounts();
        // Every record the ledger ever made must have been freed once, none twice and none leaked,
        // across all rounds so far.
        EXPECT_EQ(vecFrees, std::vector<int>(vecFrees.size(), 1));
        ptrReusable = std::move(ptrAgain);
    }

    // Held elsewhere, or of another class: a new item is made, and the other is left as it was.
    CItemPtr ptrHeld = ptrReusable;
    const std::string strHeldPath = ptrHeld->GetPath();
    EXPECT_FALSE(CFindFirstItem::IsReusable(ptrReusable));
    CItemPtr ptrItem;
    // GetItemByPath must then make a separate item and leave the held one as it was, checked
    // through its unchanged path.
    ASSERT_FALSE(CBasicPathEnumerator()
                     .GetItemByPath(paths[0], paths[0], ptrItem, std::move(ptrReusable))
                     .IsError());
    EXPECT_NE(ptrItem.get(), ptrHeld.get());
    EXPECT_EQ(ptrHeld->GetPath(), strHeldPath);
    // A plain CItem is of another class, so it is never reusable, and neither is an empty pointer.
    CItemPtr ptrPlain = boost::make_shared<CItem>();
    EXPECT_FALSE(CFindFirstItem::IsReusable(ptrPlain));
    EXPECT_FALSE(CFindFirstItem::IsReusable(CItemPtr()));
}

// A record made again for another item reads as a new one made for that item.
TEST(AnalyticsItemTest, ARecordMadeAgainReadsAsANewOne) {
    idxtest::TempDir dir;
    const std::string strFile = dir.WriteFile("a.txt", "a");
    CItemPtr ptrFound;
    ASSERT_FALSE(Lookup(strFile, strFile, ptrFound).IsError());
    CItemPtr ptrPlain = boost::make_shared<CItem>();
    ptrPlain->SetPath("/data/b.txt");
    CItemPtr ptrVanished;
    // The error is ignored; the missing file still gives an item, which is the vanished case.
    Lookup(dir / "gone.txt", dir / "gone.txt", ptrVanished);

    // describe calls ProcessSecurityInformation first, so it reads whatever security the record
    // was asked for, and it changes the record.
    auto describe = [](CAnalyticsItemUnix &record) {
        record.ProcessSecurityInformation();
        std::string strFields;
        for (const auto &field : record.GetSecurityFields()) {
            strFields += field.first + "=" + field.second + ";";
        }
        return "path=" + record.GetItemPath() + " owner=" + record.GetOwnerName() + "," +
               record.GetOwnerId() + " perms=" + record.GetPermissions() + " fields=" + strFields +
               " marks=" + std::to_string(record.IsItemDeleted()) +
               std::to_string(record.IsStub()) + std::to_string(record.IsItemFailed()) +
               std::to_string(record.IsSkippedForArchiving()) +
               std::to_string(record.IsPermissionsInheritanceBroken()) +
               " error=" + std::to_string(record.GetErrorCode()) +
               " collect=" + std::to_string(record.GetCollectID()) + "," +
               std::to_string(record.GetCollectOffset()) + " guid=" + record.GetAppGUID() +
               " addinfo=" + std::to_string(static_cast<bool>(record.GetAdditionalInfo())) +
               " asked=" + std::to_string(record.IsCollectOwner()) +
               std::to_string(record.IsCollectSecurity());
    };
    CAnalyticsItemUnix record(ptrFound);
    // ptrFound is given twice, so the record is also made again for the item it already describes.
    for (const CItemPtr &ptrItem : {ptrPlain, ptrFound, ptrVanished, ptrFound}) {
        SCOPED_TRACE(ptrItem->GetPath());
        // Everything set, and owner and security read, before the record is made again.
        record.SetSecurityInformation(true, true);
        record.ProcessSecurityInformation();
        record.SetAppGUID("APP-GUID");
        record.SetCollectID(3);
        record.SetCollectOffset(12);
        record.SetSkippedForArchiving(true);
        record.SetIsStub(true);
        record.SetItemFailed(true);
        record.SetErrorCode(5);
        record.SetItemDeleted(true);
        record.SetAdditionalInfo(boost::make_shared<CAnalyticsItemAddInfo>());

        // Everything set above, including the owner and security already read, must be cleared
        // here; otherwise the first comparison would differ.
        record.Reuse(ptrItem);
        CAnalyticsItemUnix fresh(ptrItem);
        EXPECT_EQ(describe(fresh), describe(record));
        // And both read the owner alike once it is asked for.
        record.SetSecurityInformation(true, true);
        fresh.SetSecurityInformation(true, true);
        EXPECT_EQ(describe(fresh), describe(record));
    }
    // IsReusable checks the interface's class: only a CAnalyticsItemUnix qualifies, and a null
    // pointer does not.
    EXPECT_TRUE(CAnalyticsItemUnix::IsReusable(&record));
    CLiveCrawlInterface other;
    EXPECT_FALSE(CAnalyticsItemUnix::IsReusable(&other));
    EXPECT_FALSE(CAnalyticsItemUnix::IsReusable(nullptr));
}

TEST(AnalyticsItemTest, MarksDefaultToNothingAndTravelWithTheItem) {
    CItemPtr ptrItem = boost::make_shared<CItem>();
    ptrItem->SetPath("/data/a.txt");
    // An item without an eAnalytics interface gives a null pointer from FromItem.
    EXPECT_EQ(CAnalyticsItemInterface::FromItem(*ptrItem), nullptr);

    // pRecord is never deleted here; after AddInterface, the test reaches it only through the
    // item.
    CAnalyticsItemUnix *pRecord = new CAnalyticsItemUnix(ptrItem);
    // An item without a status of its own is read from its path.
    EXPECT_EQ(pRecord->GetItemPath(), "/data/a.txt");
    // The collect ID defaults to the largest uint32_t value and the offset to -1, meaning none has
    // been set.
    EXPECT_EQ(pRecord->GetCollectID(), 4294967295u);
    EXPECT_EQ(pRecord->GetCollectOffset(), -1);
    EXPECT_FALSE(pRecord->IsItemDeleted());
    EXPECT_FALSE(pRecord->IsStub());
    EXPECT_FALSE(pRecord->IsItemFailed());
    EXPECT_EQ(pRecord->GetErrorCode(), 0u);
    EXPECT_FALSE(pRecord->IsSkippedForArchiving());
    EXPECT_EQ(pRecord->GetAppGUID(), "");
    EXPECT_FALSE(pRecord->GetAdditionalInfo());

    pRecord->SetAppGUID("APP-GUID");
    pRecord->SetCollectID(3);
    // The offset is larger than 32 bits, so this checks that it is stored in 64 bits.
    pRecord->SetCollectOffset(123456789012LL);
    pRecord->SetSkippedForArchiving(true);
    pRecord->SetIsStub(true);
    pRecord->SetItemFailed(true);
    pRecord->SetErrorCode(5);
    CAnalyticsItemAddInfoPtr ptrAddInfo = boost::make_shared<CAnalyticsItemAddInfo>();
    ptrAddInfo->SetOwnerBeforeChange("bob");
    pRecord->SetAdditionalInfo(ptrAddInfo);
    ptrItem->AddInterface(EItemInterfaceId::eAnalytics, pRecord);

    CAnalyticsItemInterface *pFound = CAnalyticsItemInterface::FromItem(*ptrItem);
    ASSERT_EQ(pFound, pRecord);
    EXPECT_EQ(pFound->GetAppGUID(), "APP-GUID");
    EXPECT_EQ(pFound->GetCollectID(), 3u);
    EXPECT_EQ(pFound->GetCollectOffset(), 123456789012LL);
    EXPECT_TRUE(pFound->IsSkippedForArchiving());
    EXPECT_TRUE(pFound->IsStub());
    EXPECT_TRUE(pFound->IsItemFailed());
    EXPECT_EQ(pFound->GetErrorCode(), 5u);
    EXPECT_EQ(pFound->GetAdditionalInfo()->GetOwnerBeforeChange(), "bob");

    // A shared GUID text reads like a copied one; an empty one reads as no GUID.
    auto ptrGUID = boost::make_shared<const std::string>("SHARED-GUID");
    pRecord->SetAppGUID(ptrGUID);
    EXPECT_EQ(pFound->GetAppGUID(), "SHARED-GUID");
    // The record keeps the shared string itself rather than a copy, so the text returned has the
    // same address.
    EXPECT_EQ(&pFound->GetAppGUID(), ptrGUID.get());
    pRecord->SetAppGUID(std::string());
    EXPECT_EQ(pFound->GetAppGUID(), "");
}

class AnalyticsSecurityTest : public ::testing::Test {
protected:
    // The lookup error is ignored; a missing path still returns an item, which the vanished case
    // uses.
    CItemPtr LookUp(const std::string &strPath) {
        CItemPtr ptrItem;
        CBasicPathEnumerator().GetItemByPath(strPath, strPath, ptrItem);
        return ptrItem;
    }
    idxtest::TempDir m_dir;
};

TEST_F(AnalyticsSecurityTest, OwnerAndSecurityAreReadAsAskedFor) {
    std::string strFile = m_dir.WriteFile("owned.txt", "x");
    ASSERT_EQ(chmod(strFile.c_str(), 0640), 0);
    struct stat st;
    ASSERT_EQ(lstat(strFile.c_str(), &st), 0);
    struct passwd *pUser = getpwuid(st.st_uid);
    // When the uid has no passwd entry, the owner name is expected to be the uid in digits.
    std::string strExpectedName = pUser ? pUser->pw_name : std::to_string(st.st_uid);

    struct Ask {
        bool bOwner;
        bool bSecurity;
        bool bExpectOwner;
        bool bExpectFields;
    };
    // Asking for security alone also reads the owner, while asking for the owner alone never fills
    // the security fields.
    for (const Ask &ask : {Ask{false, false, false, false}, Ask{true, false, true, false},
                           Ask{false, true, true, true}, Ask{true, true, true, true}}) {
        CItemPtr ptrItem = LookUp(strFile);
        ASSERT_TRUE(ptrItem);
        CAnalyticsItemUnix record(ptrItem);
        EXPECT_FALSE(record.SetSecurityInformation(ask.bOwner, ask.bSecurity).IsError());
        CKyError error = record.ProcessSecurityInformation();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(record.GetOwnerName(), ask.bExpectOwner ? strExpectedName : "");
        EXPECT_EQ(record.GetOwnerId(), ask.bExpectOwner ? std::to_string(st.st_uid) : "");
        EXPECT_EQ(record.GetPermissions(), ask.bExpectOwner ? "-rw-r-----" : "");
        // The security fields number exactly three: Mode as four octal digits, GroupId and
        // GroupName.
        EXPECT_EQ(record.GetSecurityFields().size(), ask.bExpectFields ? 3u : 0u);
        if (ask.bExpectFields) {
            EXPECT_EQ(record.GetSecurityFields().at("Mode"), "0640");
            EXPECT_EQ(record.GetSecurityFields().at("GroupId"), std::to_string(st.st_gid));
            EXPECT_FALSE(record.GetSecurityFields().at("GroupName").empty());
        }
        EXPECT_FALSE(record.IsPermissionsInheritanceBroken());
    }
}

// As in ls: the sticky bit shows as t, and the set-group-id bit as s, where the execute bit is
// set. They show as T or S where it is not.
TEST_F(AnalyticsSecurityTest, SpecialModeBitsShowAsLsShowsThem) {
    struct ModeCase {
        mode_t nMode;
        const char *szText;
    };
    for (const ModeCase &modeCase : {ModeCase{01777, "drwxrwxrwt"}, ModeCase{02755, "drwxr-sr-x"},
                                     ModeCase{01700, "drwx-----T"}}) {
        std::string strFolder = m_dir / ("mode" + std::to_string(modeCase.nMode));
        // mkdir's mode is filtered by the umask, so the exact bits, special ones included, are set
        // by chmod afterwards.
        ASSERT_EQ(mkdir(strFolder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(strFolder.c_str(), modeCase.nMode), 0);
        CAnalyticsItemUnix record(LookUp(strFolder));
        record.SetSecurityInformation(true, false);
        EXPECT_FALSE(record.ProcessSecurityInformation().IsError());
        EXPECT_EQ(record.GetPermissions(), modeCase.szText);
    }
}

// Neither a failed lookup nor a record marked deleted is read from disk; both give no error and an
// empty owner.
TEST_F(AnalyticsSecurityTest, NothingIsReadForDeletedOrVanishedItems) {
    // A vanished item: its lookup failed, so there is nothing to read and no error.
    CItemPtr ptrGone = LookUp(m_dir / "gone.txt");
    ASSERT_TRUE(ptrGone);
    CAnalyticsItemUnix vanished(ptrGone);
    vanished.SetSecurityInformation(true, true);
    EXPECT_FALSE(vanished.ProcessSecurityInformation().IsError());
    EXPECT_EQ(vanished.GetOwnerName(), "");

    std::string strFile = m_dir.WriteFile("deleted.txt", "x");
    CAnalyticsItemUnix deleted(LookUp(strFile));
    deleted.SetItemDeleted(true);
    deleted.SetSecurityInformation(true, true);
    EXPECT_FALSE(deleted.ProcessSecurityInformation().IsError());
    EXPECT_EQ(deleted.GetOwnerName(), "");
}

// A CItem with no status of its own is read by path. A failure is an error that names the file,
// and that error is given again until the request changes.
TEST_F(AnalyticsSecurityTest, AFileThatCannotBeReadIsAnErrorGivenAgainOnTheNextCall) {
    // An item that did not come from a lookup is read from its path when asked.
    CItemPtr ptrItem = boost::make_shared<CItem>();
    ptrItem->SetPath(m_dir / "made-up.txt");
    CAnalyticsItemUnix record(ptrItem);
    record.SetSecurityInformation(true, false);
    CKyError first = record.ProcessSecurityInformation();
    EXPECT_TRUE(first.IsError());
    EXPECT_NE(first.AsString().find("made-up.txt"), std::string::npos);

    // The file appears later: the first answer stands until other information is asked for.
    m_dir.WriteFile("made-up.txt", "x");
    // Asking for the same information again returns the first error, even though the file now
    // exists.
    EXPECT_TRUE(record.ProcessSecurityInformation().IsError());
    // Changing the request makes the next call read again, and this time it succeeds.
    record.SetSecurityInformation(true, true);
    EXPECT_FALSE(record.ProcessSecurityInformation().IsError());
    // The file was just created by this process, so its owner is the process's effective uid.
    EXPECT_EQ(record.GetOwnerId(), std::to_string(geteuid()));
}

} // namespace
