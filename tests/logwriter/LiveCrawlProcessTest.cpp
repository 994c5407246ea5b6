// The live-crawl handler table and the cloud-item handler: which agent types have a handler, and
// how the agent's record moves into the item metadata and is freed exactly once.
#include "logwriter/LiveCrawlProcess.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "logwriter/LiveCrawlhandlerCloud.h"
#include "platform/IndexRecords.h"
#include "platform/testing/LogCapture.h"

namespace {

// A cloud record that counts its destructions.
class CountedCloudRecord : public IdxMetadata::CloudIdxMetadata {
public:
    // The destruction counter is held by reference, so it must outlive the record. Each test keeps
    // it in a local that lives past the pointer's reset.
    explicit CountedCloudRecord(int &nDestroyed) : m_nDestroyed(nDestroyed) {}
    ~CountedCloudRecord() override { ++m_nDestroyed; }

private:
    int &m_nDestroyed;
};

// Matches by substring, so the expected text may sit anywhere in a longer error message.
bool HasText(const CKyError &error, const std::string &strText) {
    return error.AsString().find(strText) != std::string::npos;
}

} // namespace

TEST(LiveCrawlProcessTest, ACloudRecordMovesIntoTheItemMetadataAndIsFreedOnce) {
    // The test runs at log levels 2 and 3. The record's XML is expected in the log exactly once at
    // level 3 or above, and not at all below it.
    for (int nLevel : {2, 3}) {
        SCOPED_TRACE(nLevel);
        CLiveCrawlItemProcess table;
        table.Initialize();
        int nDestroyed = 0;
        std::unique_ptr<CNMessageBase> ptrInstance =
            std::make_unique<CountedCloudRecord>(nDestroyed);
        ptrInstance->setstring(1, 1, "cloud item");
        IdxMetadata::IdxMetaData metadata;
        idxtest::LogCapture capture(nLevel);

        // PopulateItem takes the unique_ptr by reference. On success it leaves the pointer empty
        // and destroys the record exactly once. The metadata at 69, 69 keeps a copy of the same
        // type with the same string.
        EXPECT_FALSE(
            table.PopulateItem(LIVECRAWL_AGENT_CLOUD_ITEM, ptrInstance, &metadata).IsError());
        // Nobody points at the freed record.
        EXPECT_EQ(nullptr, ptrInstance);
        EXPECT_EQ(1, nDestroyed);
        const CNMessageBase *pCopy = metadata.getObject(69, 69);
        ASSERT_NE(nullptr, pCopy);
        EXPECT_EQ("cloud item", pCopy->getstring(1, 1));
        EXPECT_EQ(IdxMetadata::CloudIdxMetadata::kType, pCopy->GetType());
        EXPECT_EQ(nLevel >= 3 ? 1u : 0u, capture.CountAtLevel(" Cloud-Metadata XML [<message", -1));
    }
}

TEST(LiveCrawlProcessTest, AgentTypesWithoutAHandlerLeaveTheRecordAlone) {
    CLiveCrawlItemProcess table;
    table.Initialize();
    // None of the types 0, 2 and -1 has a handler after Initialize. The message prints the type
    // cast to uint32_t, so -1 appears as 4294967295.
    for (int32_t nType : {0, 2, -1}) {
        SCOPED_TRACE(nType);
        int nDestroyed = 0;
        auto *pRecord = new CountedCloudRecord(nDestroyed);
        std::unique_ptr<CNMessageBase> ptrInstance(pRecord);
        IdxMetadata::IdxMetaData metadata;

        CKyError error =
            table.PopulateItem(static_cast<LiveCrawlAgentType>(nType), ptrInstance, &metadata);
        // The failure carries Win32 code 774. The record stays owned by the caller: it is neither
        // freed nor copied into the metadata.
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
        EXPECT_TRUE(HasText(error, "Handler is not initialized for Agent Type(" +
                                       std::to_string(static_cast<uint32_t>(nType)) + ")"))
            << error.AsString();
        EXPECT_EQ(pRecord, ptrInstance.get());
        EXPECT_EQ(0, nDestroyed);
        EXPECT_EQ(nullptr, metadata.getObject(69, 69));
        // Resetting only now shows the record was not freed earlier and is freed exactly once.
        ptrInstance.reset();
        EXPECT_EQ(1, nDestroyed);
    }

    // Before Initialize not even the cloud agent has a handler.
    CLiveCrawlItemProcess empty;
    // An empty pointer is enough here: the error reports the missing handler, not the null record.
    std::unique_ptr<CNMessageBase> ptrNothing;
    IdxMetadata::IdxMetaData metadata;
    EXPECT_TRUE(HasText(empty.PopulateItem(LIVECRAWL_AGENT_CLOUD_ITEM, ptrNothing, &metadata),
                        "Handler is not initialized for Agent Type(1)"));
}

TEST(LiveCrawlProcessTest, ANullCloudRecordFailsWithoutALogLine) {
    CLiveCrawlItemProcess table;
    table.Initialize();
    // Uninitialize leaves the handlers in place.
    table.Uninitialize();
    idxtest::LogCapture capture(7);
    std::unique_ptr<CNMessageBase> ptrInstance;
    IdxMetadata::IdxMetaData metadata;

    CKyError error = table.PopulateItem(LIVECRAWL_AGENT_CLOUD_ITEM, ptrInstance, &metadata);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
    EXPECT_TRUE(HasText(error, "[Error] NULL interface ")) << error.AsString();
    EXPECT_FALSE(capture.Contains("Cloud-Metadata XML"));
    EXPECT_EQ(nullptr, metadata.getObject(69, 69));

    // A record without metadata to fill stays with the caller.
    int nDestroyed = 0;
    ptrInstance = std::make_unique<CountedCloudRecord>(nDestroyed);
    // This handler is built directly and called with null metadata. It rejects the call with
    // "Invalid item metadata" and leaves the record with the caller.
    CLiveCrawlHandlerCloudItem handler;
    EXPECT_TRUE(
        HasText(handler.ProcessAndPopulateItem(ptrInstance, nullptr), "Invalid item metadata"));
    EXPECT_NE(nullptr, ptrInstance);
    EXPECT_EQ(0, nDestroyed);
    ptrInstance.reset();
    EXPECT_EQ(1, nDestroyed);
}
