#include "testportal/FaultFile.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/TempDir.h"

namespace {

using testportal::FaultScript;
using testportal::SyncAnswer;
using testportal::SyncHandler;
using testportal::SyncRequest;

SyncAnswer::Kind send(SyncHandler& h, int tag) {
    SyncRequest r;
    r.tag = tag;
    return h(r).kind;
}

// Rules left for a running portal count from the moment they are taken,
// and the file is used once.
TEST(FaultFileTest, RulesCountFromWhenTaken) {
    TempDir dir("faultfile");
    FaultScript script;
    SyncHandler h = script.wrap([](const SyncRequest&) { return SyncAnswer::reply("ok"); });
    EXPECT_EQ(testportal::takeFaultFile(dir.path(), script), 0);  // nothing waiting
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(h, 110), SyncAnswer::REPLY);

    dir.write("faults.next", "110:2:error=1500\n30:1:drop\r\n\n");
    EXPECT_EQ(testportal::takeFaultFile(dir.path(), script), 2);
    EXPECT_NE(access(dir.file("faults.next").c_str(), F_OK), 0);
    EXPECT_EQ(testportal::takeFaultFile(dir.path(), script), 0);

    struct Step {
        int tag;
        SyncAnswer::Kind kind;
    };
    const std::vector<Step> steps = {
        {110, SyncAnswer::REPLY},  // the 4th seen, the 1st after the rules
        {110, SyncAnswer::ERROR},
        {110, SyncAnswer::REPLY},
        {30, SyncAnswer::DROP},
        {30, SyncAnswer::REPLY},
    };
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(send(h, steps[i].tag), steps[i].kind) << "step " << i;

    // "clear" drops what has not fired, before the rules after it.
    dir.write("faults.next", "110:1:hold\n120:1:hold\nclear\n120:2:drop\n");
    EXPECT_EQ(testportal::takeFaultFile(dir.path(), script), 3);
    EXPECT_EQ(send(h, 110), SyncAnswer::REPLY);
    EXPECT_EQ(send(h, 120), SyncAnswer::REPLY);
    EXPECT_EQ(send(h, 120), SyncAnswer::DROP);
}

TEST(FaultFileTest, BadLineIsReportedAndTheRestTaken) {
    TempDir dir("faultfile");
    FaultScript script;
    SyncHandler h = script.wrap([](const SyncRequest&) { return SyncAnswer::reply("ok"); });
    dir.write("faults.next", "not a rule\n60:1:hold\n");
    EXPECT_EQ(testportal::takeFaultFile(dir.path(), script), -1);
    EXPECT_EQ(send(h, 60), SyncAnswer::HOLD);
    // No claimed copy is left behind.
    EXPECT_EQ(system(("test -z \"$(ls -A '" + dir.path() + "')\"").c_str()), 0);
}

}  // namespace
