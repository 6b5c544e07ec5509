/*
 * Builds a TLV element from pieces of content and switches from memory to a file once the content
 * passes a bound. add() collects content, spool() makes the switch once, and answer() closes the
 * element and hands it over as a reply body that read() serves by offset. After the switch,
 * mContent stays shorter than one segment between calls, and mSize is both the file's length and
 * the next write position.
 */
#include "testportal/SpooledElement.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "testportal/FileBytes.h"
#include "testportal/Wire.h"

namespace testportal {

SpooledElement::SpooledElement(int tag, std::string dir, size_t spoolFrom)
    : mTag(tag), mDir(std::move(dir)), mSpoolFrom(spoolFrom) {}

SpooledElement::~SpooledElement() {
    if (mFd >= 0) close(mFd);
}

void SpooledElement::write(const std::string& bytes) {
    if (!writeAt(mFd, bytes.data(), bytes.size(), mSize))
        throw std::runtime_error("can't write a spooled reply in " + mDir);
    mSize += bytes.size();
}

void SpooledElement::spool() {
    mFd = open(mDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (mFd < 0) {
        // A file system without unnamed files: a named one, gone at once.
        std::string name = mDir + "/spool.XXXXXX";
        mFd = mkostemp(&name[0], O_CLOEXEC);
        if (mFd >= 0) unlink(name.c_str());
    }
    if (mFd < 0) throw std::runtime_error("can't make a file for a spooled reply in " + mDir);
    write(std::string(1, static_cast<char>(mTag & 0xff)));
    // Only full segments go out: of 40000 bytes, 32768 are written as two segments and 7232 stay
    // in mContent.
    size_t full = mContent.size() - mContent.size() % kMaxTlvSegment;
    for (size_t at = 0; at < full; at += kMaxTlvSegment)
        write(be16(static_cast<uint16_t>(kMaxTlvSegment)) + mContent.substr(at, kMaxTlvSegment));
    mContent.erase(0, full);
    mContent.shrink_to_fit();
}

void SpooledElement::add(const std::string& content) {
    if (mFd < 0) {
        mContent += content;
        if (mContent.size() > mSpoolFrom) spool();
        return;
    }
    for (size_t at = 0; at < content.size();) {
        size_t n = std::min(kMaxTlvSegment - mContent.size(), content.size() - at);
        mContent.append(content, at, n);
        at += n;
        if (mContent.size() == kMaxTlvSegment) {
            write(be16(static_cast<uint16_t>(kMaxTlvSegment)) + mContent);
            mContent.clear();
        }
    }
}

SyncAnswer SpooledElement::answer(std::unique_ptr<SpooledElement> e) {
    if (e->mFd < 0) return SyncAnswer::reply(tlvElementInPlace(e->mTag, std::move(e->mContent)));
    // Content that ended exactly on a segment boundary has nothing left here, and only the zero
    // length follows.
    if (!e->mContent.empty()) e->write(be16(static_cast<uint16_t>(e->mContent.size())) + e->mContent);
    e->write(be16(0));
    e->mContent.clear();
    return SyncAnswer::reply(std::shared_ptr<const SpooledBody>(std::move(e)));
}

bool SpooledElement::read(size_t at, size_t n, std::string& out) const {
    // Testing at first keeps mSize - at from wrapping below zero.
    if (at > mSize || n > mSize - at) return false;
    out.resize(n);
    return readAt(mFd, &out[0], n, at);
}

}  // namespace testportal
