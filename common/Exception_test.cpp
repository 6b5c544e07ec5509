/*
 * Checks how exceptions keep and copy their causes, the texts and tags of the subclasses, and
 * which handler catches a time-out.
 */
#include "common/Exception.h"

#include <gtest/gtest.h>

namespace {

// A subclass with its own field, to show that a cause keeps only its message.
class TaggedEx : public Exception {
public:
    TaggedEx(const std::string& m, int tag) : Exception(m), tag(tag) {}
    int tag;
};

TEST(ExceptionTest, DetailsListsTheCauseChainOutermostFirst) {
    Exception root("root");
    Exception middle("middle", root);
    IOException outer("outer", middle);
    EXPECT_STREQ(outer.what(), "outer");
    EXPECT_EQ(outer.details(), "outer\nmiddle\nroot");
}

TEST(ExceptionTest, CauseIsKeptAsPlainException) {
    TaggedEx tagged("tagged", 7);
    Exception e("x", tagged);
    ASSERT_NE(e.cause(), nullptr);
    // The copy is made as a plain Exception, so the cast back to the subclass fails and the tag is
    // gone.
    EXPECT_EQ(dynamic_cast<const TaggedEx*>(e.cause()), nullptr);
    EXPECT_STREQ(e.cause()->what(), "tagged");
}

TEST(ExceptionTest, CopyAndAssignmentDeepCopyTheChain) {
    // The inner exceptions are temporaries that end with this statement, so the chain can live on
    // only in copies.
    auto* original = new Exception("a", Exception("b", Exception("c")));
    Exception copy(*original);
    Exception assigned("z", Exception("old cause"));
    assigned = *original;
    // Gone before the comparisons, so a copy that shared nodes with it would read freed memory.
    delete original;
    EXPECT_EQ(copy.details(), "a\nb\nc");
    EXPECT_EQ(assigned.details(), "a\nb\nc");
    const Exception& same = assigned;
    assigned = same;  // self-assignment keeps the chain
    EXPECT_EQ(assigned.details(), "a\nb\nc");
}

TEST(ExceptionTest, SubclassTexts) {
    EXPECT_STREQ(MemoryAllocFailedEx("SSL_new").what(), "Memory Allocation failed: SSL_new");
    MsgException m(-42, "portal said no");
    EXPECT_EQ(m.getMsgErrorTagID(), -42);
    MsgException copy(m);
    EXPECT_EQ(copy.getMsgErrorTagID(), -42);
    EXPECT_EQ(MsgException().getMsgErrorTagID(), 0);
}

TEST(ExceptionTest, TimeoutIsNotAnIOException) {
    bool caughtAsIO = false;
    try {
        try {
            throw TimeoutIOException("read timed out");
        } catch (const IOException&) {
            caughtAsIO = true;
        }
    } catch (const TimeoutIOException& e) {
        EXPECT_STREQ(e.what(), "read timed out");
    }
    EXPECT_FALSE(caughtAsIO);
}

}  // namespace
