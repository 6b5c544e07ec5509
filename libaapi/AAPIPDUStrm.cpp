/*
 * Cuts a byte stream into PDUs on the way in and writes PDUs out one after another, across calls
 * that may stop midway. The receiver keeps its phase, cursor and count of missing bytes between
 * calls, so the next readPDU resumes at the exact byte. The transmitter holds at most one
 * unfinished PDU, and both write and poll push it on through doWrite.
 */
#include "libaapi/AAPIPDUStrm.h"

#include <cstring>

#include "common/Streams.h"
#include "common/uskb.h"
#include "libaapi/AAPIConnWire.h"
#include "libaapi/AAPITrace.h"

using namespace aapiwire;

AsyncStrmPDURcvr::AsyncStrmPDURcvr(AsyncIStream* stream) : mStream(stream) { restartHeader(); }

AsyncStrmPDURcvr::~AsyncStrmPDURcvr() = default;

void AsyncStrmPDURcvr::restartHeader() {
    mPhase = kHeader;
    mCursor = mHeader;
    mBytesToRead = kPduHeaderLen;
}

int AsyncStrmPDURcvr::getFD() { return mStream->getFD(); }

int AsyncStrmPDURcvr::readPDU(uskb*& pdu, int& selectType) {
    for (;;) {
        while (mBytesToRead > 0) {
            int rc = mStream->read(mCursor, mBytesToRead, selectType);
            if (rc < 1) return rc;
            // A larger count would wrap the unsigned mBytesToRead and carry mCursor past the
            // buffer.
            if (!RS_ASSERT_TEXT(static_cast<unsigned>(rc) <= mBytesToRead,
                                "read_rc <=mBytesToRead"))
                return kAsyncIOError;
            mCursor += rc;
            mBytesToRead -= static_cast<unsigned>(rc);
        }
        if (mPhase == kHeader) {
            unsigned length = AAPIConnWire::decodePduHeader(mHeader).length;
            // Nothing is reset on refusal: mBytesToRead stays 0 in the header phase, so a further
            // call decodes the same header and refuses again.
            if (length >= kInvalidLength) {
                AAPI_TRACE("AsyncStrmPDURcvr::toData Received pdu is too large (%d)",
                           static_cast<int>(length));
                return kAsyncIOError;
            }
            mPDU.reset(alloc_uskb(static_cast<int>(length) + kPduHeaderLen, kHeadroom));
            if (!mPDU) {
                AAPI_TRACE("AsyncStrmPDURcvr::toData out of memory");
                return kAsyncIOError;
            }
            memcpy(mPDU->data(), mHeader, kPduHeaderLen);
            mPDU->put(static_cast<int>(length) + kPduHeaderLen);
            mPhase = kPayload;
            mCursor = mPDU->data() + kPduHeaderLen;
            // With length 0 the read loop is skipped and the bare header is delivered at once,
            // without touching the stream again.
            mBytesToRead = length;
            continue;
        }
        pdu = mPDU.release();
        restartHeader();
        return kAsyncOK;
    }
}

AsyncStrmPDUXmitter::AsyncStrmPDUXmitter(AsyncOStream* stream) : mStream(stream) {}

AsyncStrmPDUXmitter::~AsyncStrmPDUXmitter() = default;

int AsyncStrmPDUXmitter::getFD() { return mStream->getFD(); }

int AsyncStrmPDUXmitter::doWrite(int& selectType) {
    if (!RS_ASSERT_TEXT(mCurPDU, "mCurPDU")) return kAsyncIOError;
    bool wrote = false;
    for (;;) {
        if (mCurPDU->len() == 0) {
            mCurPDU.reset();
            selectType = kSelectNone;
            return kAsyncOK;
        }
        int rc = mStream->write(mCurPDU->data(), static_cast<unsigned>(mCurPDU->len()), selectType);
        if (rc == 0 || rc == kAsyncIOError) return kAsyncIOError;
        // Progress in this call counts as kAsyncOK even though mCurPDU is still unfinished;
        // kAsyncWouldBlock means that not one byte went out.
        if (rc < 0) return wrote ? kAsyncOK : kAsyncWouldBlock;
        mCurPDU->pull(rc > mCurPDU->len() ? mCurPDU->len() : rc);
        wrote = true;
    }
}

int AsyncStrmPDUXmitter::write(uskb* pdu, int& selectType) {
    selectType = kSelectNone;
    if (mCurPDU) {
        int rc = doWrite(selectType);
        // doWrite may report kAsyncOK for mere progress on the old PDU; the new one was not taken,
        // so that becomes kAsyncWouldBlock.
        if (mCurPDU) return rc == kAsyncIOError ? kAsyncIOError : kAsyncWouldBlock;
    }
    mCurPDU.reset(pdu);
    int rc = doWrite(selectType);
    // Without the release, mCurPDU would later delete a PDU that the caller still owns.
    if (rc != kAsyncOK) mCurPDU.release();  // the caller keeps it
    return rc;
}

int AsyncStrmPDUXmitter::poll(int& selectType) {
    selectType = kSelectNone;
    if (!mCurPDU) {
        DlogFunc(4, "Spurious call to AsyncStrmPDUXmitter::poll");
        return kAsyncOK;
    }
    return doWrite(selectType);
}
