#include "foundation/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Fills the first nBytes with a pattern that tells every position apart.
void Fill(CByteBuffer &buffer, size_t nBytes, char chSeed) {
    for (size_t i = 0; i < nBytes; ++i) {
        buffer.Data()[i] = static_cast<char>(chSeed + i * 31 + i / 251);
    }
}

bool Holds(const CByteBuffer &buffer, size_t nBytes, char chSeed) {
    for (size_t i = 0; i < nBytes; ++i) {
        if (buffer.Data()[i] != static_cast<char>(chSeed + i * 31 + i / 251)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Growing keeps the bytes asked to be kept, from heap memory into the mapped huge pages and from
// one mapping into a larger one; every byte up to the capacity can be written; a smaller request
// changes nothing.
TEST(ByteBufferTest, GrowsKeepingTheBytesAskedForAndNeverShrinks) {
    const size_t kMiB = 1024 * 1024;
    CByteBuffer buffer;
    EXPECT_EQ(buffer.Data(), nullptr);
    EXPECT_EQ(buffer.Capacity(), 0u);

    struct Step {
        size_t nAsk;
        size_t nKeep;
    };
    const Step steps[] = {
        {1000, 0},        // from the heap
        {kMiB - 1, 1000}, // still the heap, just below half a huge page
        {kMiB + 1, 5000}, // into a mapping
        {5 * kMiB, kMiB}, // into a larger mapping
    };
    char chSeed = 'a';
    for (const Step &step : steps) {
        SCOPED_TRACE(step.nAsk);
        if (step.nKeep > 0) {
            Fill(buffer, step.nKeep, chSeed);
        }
        ASSERT_TRUE(buffer.Reserve(step.nAsk, step.nKeep));
        EXPECT_GE(buffer.Capacity(), step.nAsk);
        EXPECT_TRUE(Holds(buffer, step.nKeep, chSeed));
        memset(buffer.Data(), 'x', buffer.Capacity());
        ++chSeed;
    }

    Fill(buffer, 100, 'q');
    const char *pBefore = buffer.Data();
    const size_t nCapacity = buffer.Capacity();
    ASSERT_TRUE(buffer.Reserve(10));
    ASSERT_TRUE(buffer.Reserve(nCapacity, 100));
    EXPECT_EQ(buffer.Data(), pBefore);
    EXPECT_EQ(buffer.Capacity(), nCapacity);
    EXPECT_TRUE(Holds(buffer, 100, 'q'));
}
