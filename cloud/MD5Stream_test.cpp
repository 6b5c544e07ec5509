/*
 * Runs the digest filter against known MD5 values, against the openssl command and over a next
 * stream that throws. One filter object goes through several rounds of init, write and close, so
 * bytes left over from one round would spoil the next digest. In the failure cases the next stream
 * is destroyed before the filter restarts or dies, so neither step may reach back to it.
 */
#include "cloud/MD5Stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/tests/CloudTestSupport.h"
#include "common/Exception.h"
#include "common/tests/TestStreams.h"

namespace {

std::string digestHex(const MD5Stream& s) {
    return cloudtest::hex(std::string(reinterpret_cast<const char*>(s.getMD5()), 16));
}

TEST(MD5StreamTest, DigestsWhatPassesThrough) {
    struct Case {
        std::string data;
        const char* md5;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    MD5Stream md5(nullptr);  // one object, request after request
    for (const Case& c : cases) {
        teststreams::StringOutputStream next;
        md5.init(&next);
        std::string work = c.data;
        // The empty case never enters this loop, so close straight after init must give the digest
        // of no bytes.
        for (size_t i = 0; i < work.size(); ++i) md5.write(&work[i], 1);
        EXPECT_TRUE(md5.isActive());
        md5.close();
        EXPECT_FALSE(md5.isActive());
        EXPECT_EQ(digestHex(md5), c.md5);
        EXPECT_EQ(next.mData, c.data);
        EXPECT_EQ(next.mCloses, 1);
        md5.close();  // closed already: nothing more
        EXPECT_EQ(next.mCloses, 1);
    }

    // Without a next stream it only digests; a large input matches openssl.
    teststreams::TempDir dir;
    // The 5 extra bytes leave a partial 64-byte MD5 block for close to finish.
    std::string big = cloudtest::randomBytes(3 * 1024 * 1024 + 5, 3);
    teststreams::writeFile(dir.path("big"), big);
    md5.init(nullptr);
    md5.write(&big[0], static_cast<int>(big.size()));
    md5.close();
    std::string peer = cloudtest::runCommand("openssl dgst -md5 -r '" + dir.path("big") + "'");
    // With -r the digest comes first on the line: 16 bytes make 32 hex digits.
    EXPECT_EQ(digestHex(md5), peer.substr(0, 32));
}

class FailingStream : public OutputStream {
public:
    void write(char*, int) override { throw IOException("connection lost"); }
    void close() override { ADD_FAILURE() << "closed"; }
};

TEST(MD5StreamTest, FailedRequestLeavesTheNextStreamAlone) {
    MD5Stream md5;
    {
        // The request's stream fails and is gone before the filter.
        std::unique_ptr<FailingStream> next(new FailingStream);
        md5.init(next.get());
        char data[] = "payload";
        EXPECT_THROW(md5.write(data, 7), IOException);
        EXPECT_TRUE(md5.isActive());
    }
    // A new request starts a new digest.
    teststreams::StringOutputStream next;
    // The filter digested the 7 bytes of "payload" before the next stream threw, and no close
    // followed; init must drop them, or the result would be the MD5 of "payloadabc".
    md5.init(&next);
    char abc[] = "abc";
    md5.write(abc, 3);
    md5.close();
    EXPECT_EQ(digestHex(md5), "900150983cd24fb0d6963f7d28e17f72");

    // Destroyed while active after a failure: nothing is closed or touched.
    std::unique_ptr<MD5Stream> dying(new MD5Stream);
    {
        std::unique_ptr<FailingStream> gone(new FailingStream);
        dying->init(gone.get());
        EXPECT_THROW(dying->write(abc, 3), IOException);
    }
    dying.reset();

    MD5Stream idle;
    EXPECT_THROW(idle.write(abc, 3), IOException);
}

}  // namespace
