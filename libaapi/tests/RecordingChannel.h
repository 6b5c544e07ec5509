/*
 * Lets a test check the calls of a responder by flattening them into a list of event words, with
 * the body bytes and the last code kept beside it.
 */
#pragma once

#include <string>
#include <vector>

#include "common/uskb.h"
#include "libaapi/AAPIChannels.h"

namespace conntest {

// A response channel that writes down what a responder tells it.
class RecordingChannel : public AAPIResponseChannel {
public:
    void startResponse(const AAPIRequest*, const AAPIResponse* response) override {
        events.push_back("start " + std::to_string(response->getRc()));
        code = response->getRc();
    }
    int sendResponseBody(const AAPIRequest*, uskb* segment, AsyncMsgCallback*) override {
        body.append(reinterpret_cast<char*>(segment->data()), static_cast<size_t>(segment->len()));
        events.push_back("body");
        // The buffer belongs to the channel once it is passed in, so it is freed here after its
        // bytes are copied.
        delete segment;
        return bodyResult;
    }
    void endResponse(const AAPIRequest*) override { events.push_back("end"); }
    void abortResponse(const AAPIRequest*) override { events.push_back("abort"); }

    std::string joined() const {
        std::string out;
        // The comma goes before each event but the first, as in start 200,body,end.
        for (const std::string& e : events) out += (out.empty() ? "" : ",") + e;
        return out;
    }

    std::vector<std::string> events;
    int code = -1;
    std::string body;
    int bodyResult = 1;
};

}  // namespace conntest
