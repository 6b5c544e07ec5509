/*
 * Runs the tuning calls on ordinary files in a temp folder, so no kernel setting is touched. The
 * fixture points the code at that folder and fills it with three known triples before each test.
 * Afterwards it restores the default, since the folder setting outlives the fixture. Comparing the
 * complete file text shows both the changed value and the ones that had to stay. Ids appear as
 * plain numbers: 83 is tcp_mem, 84 tcp_wmem and 85 tcp_rmem.
 */
#include "common/SocketTuning.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

namespace {

// The three settings' files in a temp dir of their own.
class SocketTuningTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        setTCPParamDir(mDir);
    }
    void reset() {
        write("tcp_mem", "18000\t24000\t36000\n");
        write("tcp_wmem", "4096\t16384\t4194304\n");
        write("tcp_rmem", "4096\t131072\t6291456\n");
    }
    void TearDown() override {
        setTCPParamDir("");
    }
    void write(const char* file, const std::string& text) { mTemp.write(file, text); }
    std::string read(const char* file) { return readFile(mTemp.file(file)); }
    TempDir mTemp{"zylor-tcp"};
    // Initialised from mTemp, so it has to be declared after it.
    const std::string mDir = mTemp.path();
};

TEST_F(SocketTuningTest, RaisesButNeverLowers) {
    const struct {
        const char* name;
        int id, index, value;
        const char* file;
        const char* want;
    } cases[] = {
        {"raise wmem max", 84, 2, 8000000, "tcp_wmem", "4096\t16384\t8000000\n"},
        {"lower is ignored", 84, 2, 1000, "tcp_wmem", "4096\t16384\t4194304\n"},
        {"equal is ignored", 85, 0, 4096, "tcp_rmem", "4096\t131072\t6291456\n"},
        {"raise mem pressure", 83, 1, 30000, "tcp_mem", "18000\t30000\t36000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same triples; otherwise the 8000000 written by the first
        // would still be there when the second expects 4194304.
        reset();
        int oldValue = -1;
        int newValue = c.value;
        EXPECT_EQ(TuneTCPParam(c.id, c.index, &oldValue, &newValue), 0);
        EXPECT_NE(oldValue, -1);
        EXPECT_EQ(read(c.file), c.want);
    }
}

TEST_F(SocketTuningTest, ReadsWithoutWriting) {
    int value = 0;
    EXPECT_EQ(TuneTCPParam(85, 1, &value, nullptr), 0);
    EXPECT_EQ(value, 131072);
    EXPECT_EQ(read("tcp_rmem"), "4096\t131072\t6291456\n");
}

TEST_F(SocketTuningTest, BadIdsIndexesAndFilesFail) {
    int value = 0;
    // Larger than any value in tcp_wmem, so an accepted index would change the file; the unchanged
    // text below shows that nothing was written.
    int big = 1 << 30;
    // 82 and 86 lie just outside the known ids on either side.
    EXPECT_EQ(TuneTCPParam(82, 0, &value, nullptr), -1);
    EXPECT_EQ(TuneTCPParam(86, 0, &value, nullptr), -1);
    EXPECT_EQ(TuneTCPParam(84, 3, &value, &big), -1);
    EXPECT_EQ(TuneTCPParam(84, -1, &value, &big), -1);
    EXPECT_EQ(read("tcp_wmem"), "4096\t16384\t4194304\n");
    write("tcp_mem", "garbage\n");
    EXPECT_EQ(TuneTCPParam(83, 0, &value, nullptr), -1);
    unlink((mDir + "/tcp_rmem").c_str());
    EXPECT_EQ(TuneTCPParam(85, 0, &value, nullptr), -1);
}

TEST_F(SocketTuningTest, BufferSizeRaisesBothMaximums) {
    // 8192000 exceeds both starting maximums, 4194304 and 6291456, so both files change.
    TuneTCPBufferSize(1024000 * 8);
    EXPECT_EQ(read("tcp_wmem"), "4096\t16384\t8192000\n");
    EXPECT_EQ(read("tcp_rmem"), "4096\t131072\t8192000\n");
    TuneTCPBufferSize(1024000);  // below both: nothing changes
    EXPECT_EQ(read("tcp_wmem"), "4096\t16384\t8192000\n");
}

TEST_F(SocketTuningTest, BufferSizeLeftAloneWhenMemoryPressureIsSmall) {
    // 999 is just under the limit of 1000, so even a request for 1 GiB raises nothing.
    write("tcp_mem", "500\t999\t2000\n");
    TuneTCPBufferSize(1 << 30);
    EXPECT_EQ(read("tcp_wmem"), "4096\t16384\t4194304\n");
    EXPECT_EQ(read("tcp_rmem"), "4096\t131072\t6291456\n");
}

TEST_F(SocketTuningTest, BufferSizeWhereTheSettingsDoNotExistIsNoError) {
    // As in a network namespace of a container: no tcp_mem at all.
    unlink((mDir + "/tcp_mem").c_str());
    LogCapture log(1);
    TuneTCPBufferSize(1024000 * 8);
    // The missing file is mentioned at DLOG_DEBUG only, which must not show up in this capture.
    EXPECT_EQ(log.all(), std::vector<std::string>());
    EXPECT_EQ(read("tcp_wmem"), "4096\t16384\t4194304\n");

    // A setting there but unreadable still is.
    write("tcp_mem", "garbage\n");
    // The file exists again, so the run gets past the access check and fails in TuneTCPParam,
    // which logs id 83 and index 1.
    TuneTCPBufferSize(1024000 * 8);
    EXPECT_TRUE(log.contains("TuneTCPParam: sysctl() get 83[1]"));
}

}  // namespace
