#pragma once

#include <string>
#include <vector>

#include "libaapi/AAPIWire.h"

class AAPIConnHandler;
class NASSession;

// The 16 opaque bytes that name the session of a request. A value.
class AAPISessionID {
public:
    // All zero.
    AAPISessionID();
    // Copies 16 bytes from buf.
    explicit AAPISessionID(const void* buf);

    void toBuf(void* buf) const;
    const unsigned char* bytes() const { return mId; }
    // 36 characters of lower-case hexadecimal with hyphens after bytes 4,
    // 6, 8 and 10.
    std::string toStr() const;

    bool operator<(const AAPISessionID& other) const;
    bool operator==(const AAPISessionID& other) const {
        return !(*this < other) && !(other < *this);
    }

    // A fresh id from a newly generated UUID.
    static AAPISessionID generate();

private:
    unsigned char mId[aapiwire::kSessionIdLen];
};

// One request as the engine, its responders and its clients see it. Main
// thread only.
class AAPIRequest {
public:
    AAPIRequest(AAPIConnHandler* connection, int seq, eAAPIMethod method,
                const AAPISessionID& id, NASSession* session, const std::string& uri);

    eAAPIMethod getMethod() const { return mMethod; }
    std::string getURI() const { return mURI; }
    const std::string& uri() const { return mURI; }
    NASSession* getSession() const { return mSession; }
    const AAPISessionID* getSessionID() const { return &mSessionID; }
    AAPIConnHandler* getChannel() const { return mConnection; }
    // Only the low 16 bits travel.
    int getSeq() const { return mSeq; }

    // The same object, or the same method and URI.
    bool operator==(const AAPIRequest& other) const;
    // The method's name, a blank and the URI, for log lines.
    std::string toString() const;

    static const char* methodName(int method);

private:
    eAAPIMethod mMethod;
    NASSession* mSession;  // not owned
    std::string mURI;
    int mSeq;
    AAPISessionID mSessionID;
    AAPIConnHandler* mConnection;  // not owned
};

// The header of a response: code, content type and header strings.
class AAPIResponse {
public:
    AAPIResponse() = default;
    explicit AAPIResponse(eAAPIRc rc) : mRc(rc) {}

    eAAPIRc getRc() const { return mRc; }
    void setRc(eAAPIRc rc) { mRc = rc; }
    operator eAAPIRc() const { return mRc; }
    eAAPICotentType getContentType() const { return mContentType; }
    void setContentType(eAAPICotentType type) { mContentType = type; }
    const std::vector<std::string>& getHeaders() const { return mHeaders; }
    std::vector<std::string>& getHeaders() { return mHeaders; }

private:
    eAAPIRc mRc = AAPI_RC_ERROR;
    eAAPICotentType mContentType = AAPI_CONTENT_DEFAULT;
    std::vector<std::string> mHeaders;
};
