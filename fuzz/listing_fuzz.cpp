// A listing reply: a gzip member holding element 216 with one element 204
// per entry. An even first byte sends the rest as it is: read or refused,
// no field longer than the limit. An odd one builds a listing the way the
// test portal writes it, from the rest cut at NUL bytes into path, name,
// MD5 and metadata of each entry, with segments of a size the first byte
// picks; the device must read back exactly those entries.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudFile.h"
#include "cloud/CloudMessages.h"
#include "cloud/CloudProtocol.h"
#include "common/BufferStream.h"
#include "common/Exception.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/portal/TLVInputStream.h"
#include "testportal/Wire.h"

namespace {

const int kMaxEntries = 100000;

// The entries as the listing reader of the cloud client takes them.
std::vector<CloudFile> readListing(const std::string& body) {
    std::vector<CloudFile> out;
    BufferInputStream in(body.data(), static_cast<int>(body.size()));
    TLVInputStream reply(1, &in, false);
    std::unique_ptr<InputStream> list(reply.readMsg(cloudproto::kTagNameList, true));
    if (!list) return out;
    CloudFile entry;
    for (int i = 0; i < kMaxEntries &&
                    CloudMessages::nextListingEntry(static_cast<TLVInputStream&>(*list), entry);
         ++i) {
        out.push_back(entry);
    }
    return out;
}

std::vector<size_t> segments(size_t length, size_t size) {
    std::vector<size_t> out;
    for (size_t at = size; at < length && out.size() < 64; at += size) out.push_back(size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setDebugLevel(0);
    if (size < 1) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        try {
            for (const CloudFile& e : readListing(rest)) {
                FUZZ_CHECK(e.path.size() <= CloudMessages::kMaxListingField &&
                               e.name.size() <= CloudMessages::kMaxListingField &&
                               e.md5.size() <= CloudMessages::kMaxListingField &&
                               e.metadata.size() <= CloudMessages::kMaxListingField,
                           "a field past the limit");
            }
        } catch (const Exception&) {
        }
        return 0;
    }
    const size_t segment = 1 + (data[0] >> 1);
    std::vector<std::string> fields;
    for (size_t at = 0; at <= rest.size();) {
        size_t end = rest.find('\0', at);
        if (end == std::string::npos) end = rest.size();
        fields.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    std::string list;
    const int tags[4] = {cloudproto::kTagPath, cloudproto::kTagName, cloudproto::kTagMetadataMd5,
                         cloudproto::kTagMetadataText};
    size_t count = fields.size() / 4;
    for (size_t i = 0; i < count; ++i) {
        std::string entry;
        for (int f = 0; f < 4; ++f) {
            const std::string& v = fields[i * 4 + f];
            entry += testportal::tlvElementSegmented(tags[f], v, segments(v.size(), segment));
        }
        list += testportal::tlvElementSegmented(cloudproto::kTagData, entry,
                                                segments(entry.size(), segment));
    }
    const std::string body = testportal::tlvElement(
        0, testportal::gzipPack(testportal::tlvElement(cloudproto::kTagNameList, list)));
    std::vector<CloudFile> got;
    try {
        got = readListing(body);
    } catch (const Exception& e) {
        FUZZ_CHECK(false, "the portal's listing is refused: " + e.details());
    }
    FUZZ_CHECK(got.size() == count, std::to_string(got.size()) + " of " + std::to_string(count));
    for (size_t i = 0; i < count; ++i) {
        FUZZ_CHECK(got[i].path == fields[i * 4] && got[i].name == fields[i * 4 + 1] &&
                       got[i].md5 == fields[i * 4 + 2] && got[i].metadata == fields[i * 4 + 3],
                   "entry " + std::to_string(i) + " reads otherwise");
    }
    return 0;
}
