// The TLV body reader: an element read by a small program taken from the
// input's first bytes (content, raw integers, nested and compressed nested
// elements), and a round trip through the writer of whatever reads whole.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/BufferStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringOutputStream.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/portal/TLVInputStream.h"
#include "nas/portal/TLVOutputStream.h"

namespace {

const size_t kProgram = 8;
const int kMaxDepth = 4;

std::string readRest(InputStream& in) {
    std::string out;
    char buf[700];
    for (int i = 0; i < 100000; ++i) {
        int n = in.read(buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, n);
    }
    return out;
}

// Runs program steps on one element; nested elements get the rest.
void walk(TLVInputStream& tlv, const uint8_t* program, size_t steps, int depth) {
    for (size_t i = 0; i < steps; ++i) {
        int op = program[i] & 7, tag = program[i] >> 3;
        char buf[37];
        switch (op) {
            case 0: tlv.read(buf, sizeof(buf)); break;
            case 1: tlv.readShort(); break;
            case 2: tlv.readUnsignedInt(); break;
            case 3: tlv.readTag(200 + tag, false); break;
            case 4: tlv.readTag(200 + tag, true); break;
            case 5:
            case 6: {
                std::unique_ptr<InputStream> nested(tlv.readMsg(200 + tag, op == 6));
                auto* t = dynamic_cast<TLVInputStream*>(nested.get());
                if (t && depth < kMaxDepth) walk(*t, program + i + 1, steps - i - 1, depth + 1);
                break;
            }
            default: readRest(tlv);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gDLevel = 0;
    if (size < kProgram) return 0;
    const char* element = reinterpret_cast<const char*>(data) + kProgram;
    int length = static_cast<int>(size - kProgram);
    try {
        BufferInputStream in(element, length);
        TLVInputStream tlv(1, &in, false);
        walk(tlv, data, kProgram, 0);
    } catch (const Exception&) {
    }

    // What reads whole writes back as the same element.
    int tag;
    std::string content;
    try {
        BufferInputStream in(element, length);
        TLVInputStream tlv(1, &in, false);
        tag = tlv.getMsgType();
        content = readRest(tlv);
        if (!tlv.eof()) return 0;
    } catch (const Exception&) {
        return 0;
    }
    std::string again;
    {
        StringOutputStream out(again);
        TLVOutputStream writer(tag, 1, &out, false);
        writer.write(&content[0], static_cast<int>(content.size()));
        writer.close();
    }
    BufferInputStream in(again.data(), static_cast<int>(again.size()));
    TLVInputStream reread(1, &in, false);
    FUZZ_CHECK(reread.getMsgType() == tag && readRest(reread) == content && reread.eof(),
               "an element read whole does not write back as itself");
    return 0;
}
