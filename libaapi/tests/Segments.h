#pragma once

#include <cstring>
#include <string>

#include "common/uskb.h"

namespace conntest {

// A new buffer holding bytes behind the given headroom; the caller owns it.
inline uskb* segmentOf(const std::string& bytes, int headroom = 16) {
    uskb* skb = alloc_uskb(static_cast<int>(bytes.size()), headroom);
    memcpy(skb->data(), bytes.data(), bytes.size());
    skb->put(static_cast<int>(bytes.size()));
    return skb;
}

inline std::string bytesOf(uskb* skb) {
    return std::string(reinterpret_cast<char*>(skb->data()), static_cast<size_t>(skb->len()));
}

}  // namespace conntest
