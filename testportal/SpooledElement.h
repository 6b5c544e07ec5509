#pragma once

// A TLV element (segments of 16384 bytes but the last, then the end) built
// from content that comes in pieces: held in memory while short, moved to
// an unlinked file of a folder once longer than a bound, so a long reply (a
// restore's listing of a million files) is never held whole. Read back in
// pieces as the reply goes out.
//
// Not thread-safe while built; read() may then be called from any thread.

#include <cstddef>
#include <memory>
#include <string>

#include "testportal/TestPortal.h"

namespace testportal {

class SpooledElement : public SpooledBody {
public:
    // dir: where the file is made; spoolFrom: the content bytes held in
    // memory at most.
    SpooledElement(int tag, std::string dir, size_t spoolFrom);
    ~SpooledElement() override;
    SpooledElement(const SpooledElement&) = delete;
    SpooledElement& operator=(const SpooledElement&) = delete;

    // Throws when the file can't be made or written.
    void add(const std::string& content);
    // The whole element: a reply body in memory, or this element spooled.
    static SyncAnswer answer(std::unique_ptr<SpooledElement> element);

    size_t size() const override { return mSize; }
    bool read(size_t at, size_t n, std::string& out) const override;

private:
    void write(const std::string& bytes);
    void spool();

    int mTag;
    std::string mDir;
    size_t mSpoolFrom;
    std::string mContent;  // before it is spooled: all of it; after: the segment not yet full
    int mFd = -1;
    size_t mSize = 0;  // written to the file
};

}  // namespace testportal
