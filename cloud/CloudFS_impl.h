#pragma once

// The templates of CloudFS; included by CloudFS.h only.

#include "cloud/WholeReply.h"
#include "nas/portal/SyncDispatcher.h"
#include "nas/portal/TLVInputStream.h"

template <class Writer>
int CloudFS::sendRequest(bool throttled, Writer write) {
    std::unique_ptr<Request> req(throttled ? createThrottledSyncRequest() : createSyncRequest());
    int seq = req->getSeq();
    try {
        write(req->getOutputStream(), seq);
    } catch (...) {
        // A request cut short may never be answered: its reply is given up,
        // and the dispatcher drops it should it come.
        req->close();
        abandonReply(seq);
        throw;
    }
    // Sent with the next: every reply is waited for, and a wait sends what
    // is in the connection's buffer first.
    req->close(false);
    return seq;
}

template <class Writer, class Reader>
void CloudFS::exchange(bool throttled, Writer write, Reader read) {
    receive(sendRequest(throttled, write), read);
}

template <class Reader>
void CloudFS::receive(int seq, Reader read) {
    std::unique_ptr<Reply> reply(createSyncReply(seq));
    readWholeReply([&] {
        TLVInputStream in(seq, reply->getInputStream(), false);
        read(in);
    });
    reply->close();
}

template <class Writer>
Reply* CloudFS::request(Writer write) {
    return createSyncReply(sendRequest(false, write));
}

template <class Writer>
SentCommit CloudFS::sendAhead(bool throttled, Writer write) {
    SentCommit sent;
    sent.link = currentLink();
    sent.seq = sendRequest(throttled, write);
    return sent;
}
