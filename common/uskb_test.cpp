/*
 * Exercises uskb's bounds with a fixture that records log lines. Legal moves must leave gLines
 * empty; illegal ones must log the is_legal assertion and leave the buffer reset. The sizes are
 * small, so that each limit can be met exactly and then passed by one.
 */
#include "common/uskb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Dlog.h"

namespace {

// Filled by sink, a plain function with no object to store into; SetUp empties it for each test.
std::vector<std::string> gLines;
void sink(int, const char* text) { gLines.emplace_back(text); }

class UskbTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLines.clear();
        registerLoggerFunc(sink);
        // TearDown must end this capture, as gtest allows only one of stdout at a time.
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        testing::internal::GetCapturedStdout();
        registerLoggerFunc(nullptr);
    }
    static bool assertionLogged() {
        for (const std::string& l : gLines) {
            // Comparing with 0 ties the text to the start of the line; the directory before
            // uskb.cpp may vary, so it is not matched.
            if (l.find("Assertion: \"is_legal\" failed, in file ") == 0 &&
                l.find("uskb.cpp, line ") != std::string::npos)
                return true;
        }
        return false;
    }
    static void expectReset(uskb& skb) {
        EXPECT_FALSE(skb);
        EXPECT_EQ(skb.len(), 0);
        EXPECT_EQ(skb.data(), nullptr);
        EXPECT_TRUE(assertionLogged());
    }
};

TEST_F(UskbTest, PutPushPullWithinRoom) {
    std::unique_ptr<uskb> skb(alloc_uskb(100, 16));
    ASSERT_TRUE(skb);
    ASSERT_TRUE(*skb);
    EXPECT_EQ(skb->len(), 0);
    // Taken before put, which moves only the end, so this stays the address of the first data
    // byte, at offset 16.
    unsigned char* tail = skb->data();
    skb->put(100);
    EXPECT_EQ(skb->len(), 100);
    memset(tail, 'x', 100);

    unsigned char* head = skb->push(16);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head, tail - 16);
    EXPECT_EQ(skb->len(), 116);
    memcpy(head, "0123456789abcdef", 16);

    // Drops the ten digits: start goes from 0 to 10 and 106 of the 116 bytes remain.
    EXPECT_EQ(skb->pull(10), head + 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(skb->data()), 6), "abcdef");
    EXPECT_EQ(skb->headroom(), 10);
    skb->trim(6);
    EXPECT_EQ(skb->len(), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(skb->data()), 6), "abcdef");
    EXPECT_TRUE(gLines.empty());

    // Everything pulled: live but empty.
    skb->pull(skb->len());
    // start and end now meet at 16, which is a legal empty window and not a reset.
    EXPECT_TRUE(*skb);
    EXPECT_EQ(skb->len(), 0);
    EXPECT_NE(skb->data(), nullptr);
    EXPECT_TRUE(gLines.empty());
}

TEST_F(UskbTest, IllegalMovesResetTheBuffer) {
    // Each row breaks one rule from start 16, end 26, capacity 116: put(91) would end at 117, and
    // pull(11) would start at 27, past the end.
    struct Move {
        const char* name;
        void (*apply)(uskb&);
        bool nullResult;
    } moves[] = {
        {"push past headroom", [](uskb& s) { EXPECT_EQ(s.push(17), nullptr); }, true},
        {"pull past data", [](uskb& s) { EXPECT_EQ(s.pull(11), nullptr); }, true},
        {"put past capacity", [](uskb& s) { s.put(91); }, false},
        {"negative push", [](uskb& s) { EXPECT_EQ(s.push(-1), nullptr); }, true},
        {"negative pull", [](uskb& s) { EXPECT_EQ(s.pull(-1), nullptr); }, true},
        {"negative put", [](uskb& s) { s.put(-1); }, false},
        {"huge put", [](uskb& s) { s.put(0x7FFFFFFF); }, false},
        {"huge push", [](uskb& s) { EXPECT_EQ(s.push(0x7FFFFFFF), nullptr); }, true},
        {"trim longer than data", [](uskb& s) { s.trim(11); }, false},
        {"negative trim", [](uskb& s) { s.trim(-1); }, false},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        gLines.clear();
        uskb skb(100, 16);
        skb.put(10);
        m.apply(skb);
        expectReset(skb);
        // Any move on an empty buffer is illegal too.
        gLines.clear();
        // Without a block isLegal fails whatever the bounds, so even a move by 0 is refused.
        EXPECT_EQ(skb.push(0), nullptr);
        expectReset(skb);
    }
}

TEST_F(UskbTest, FullHeadroomThenOneMore) {
    uskb skb(100, 16);
    skb.put(100);
    // The data now fills the whole block, 0 to 116, so one more byte would put start at -1.
    ASSERT_NE(skb.push(16), nullptr);
    EXPECT_TRUE(gLines.empty());
    EXPECT_EQ(skb.push(1), nullptr);
    expectReset(skb);
}

TEST_F(UskbTest, LegalityAndReset) {
    uskb skb(10, 5);
    EXPECT_TRUE(skb.isLegal(0, 15));
    // An empty window at the very end is legal; capacity is 10 + 5 = 15.
    EXPECT_TRUE(skb.isLegal(15, 15));
    EXPECT_FALSE(skb.isLegal(-1, 5));
    EXPECT_FALSE(skb.isLegal(6, 5));
    EXPECT_FALSE(skb.isLegal(0, 16));
    skb.reset();
    EXPECT_FALSE(skb);
    EXPECT_FALSE(skb.isLegal(0, 0));
    skb.reset();  // twice is harmless
}

TEST_F(UskbTest, BadSizesGiveNoBuffer) {
    EXPECT_EQ(alloc_uskb(-1, 0), nullptr);
    EXPECT_EQ(alloc_uskb(0, -1), nullptr);
    EXPECT_EQ(alloc_uskb(0x7FFFFFFF, 1), nullptr);
    // A total of 0 still allocates one byte, while capacity stays 0.
    std::unique_ptr<uskb> empty(alloc_uskb(0, 0));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(*empty);
    EXPECT_EQ(empty->len(), 0);
}

}  // namespace
