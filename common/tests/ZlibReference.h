#pragma once

// zlib's own gzip writer and reader, the reference the gzip code of this
// tree is checked against.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

namespace teststreams {

// zlib's own gzip writer, with the header fields we ask for.
inline std::string zlibGzip(const std::string& data, gz_header* header) {
    z_stream z;
    memset(&z, 0, sizeof z);
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    EXPECT_EQ(deflateSetHeader(&z, header), Z_OK);
    std::string out(compressBound(data.size()) + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = data.size();
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = out.size();
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's gzip with a header CRC, a name, a comment and an extra field.
inline std::string zlibGzipWithEveryHeaderField(const std::string& data) {
    char name[] = "file.bin";
    char comment[] = "made by zlib";
    unsigned char extra[] = {'A', 'B', 3, 0, 1, 2, 3};
    gz_header header;
    memset(&header, 0, sizeof header);
    header.hcrc = 1;
    header.name = reinterpret_cast<Bytef*>(name);
    header.comment = reinterpret_cast<Bytef*>(comment);
    header.extra = extra;
    header.extra_len = sizeof extra;
    return zlibGzip(data, &header);
}

// zlib's own gzip reader.
inline std::string zlibGunzip(const std::string& gz) {
    z_stream z;
    memset(&z, 0, sizeof z);
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = gz.size();
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

}  // namespace teststreams
