// The metadata text of a cloud entry, as listings and the cache bring it
// back: any text reads into a file description without a crash, the text
// the device writes of that description reads back to the same one, and
// the metadata MD5 is refused or 32 lower-case hex digits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/CloudTransaction.h"
#include "cloud/CloudUtils.h"
#include "common/Exception.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

bool same(const FSUtils::FileInfo& a, const FSUtils::FileInfo& b) {
    return a.type == b.type && a.size == b.size && a.modifiedTime == b.modifiedTime &&
           a.mode == b.mode && a.uid == b.uid && a.gid == b.gid;
}

FSUtils::FileInfo blank() {
    FSUtils::FileInfo info{};
    info.type = FSUtils::FT_FILE;
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setDebugLevel(0);
    const std::string text(reinterpret_cast<const char*>(data), size);
    FSUtils::FileInfo info = blank();
    CloudUtils::toStruct(text, info);
    const std::string written = CloudUtils::toString(info);
    FSUtils::FileInfo again = blank();
    CloudUtils::toStruct(written, again);
    FUZZ_CHECK(same(info, again), text + "\nwritten as\n" + written);
    FUZZ_CHECK(CloudUtils::toString(again) == written, written);
    try {
        std::string md5 = CloudTransaction::CalcMD5MetaData(text);
        FUZZ_CHECK(md5.size() == 32 && md5.find_first_not_of("0123456789abcdef") == std::string::npos,
                   md5);
    } catch (const Exception&) {
    }
    // What the device writes always has its MD5.
    try {
        CloudTransaction::CalcMD5MetaData(written);
    } catch (const Exception& e) {
        FUZZ_CHECK(false, written + e.details());
    }
    return 0;
}
