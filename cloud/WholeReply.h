#pragma once

#include "common/Exception.h"

// A reply is read only once the dispatcher holds all of it, so an element
// cut short or a size no reply can have is the portal's malformed answer,
// not a lost link. It fails the request as an Exception: as an
// IOException it would send the run to wait for a link that is up and to
// ask again for the same answer, without end. The portal's error replies
// pass as they are, and so does a link lost under a reply read as it
// comes.
template <class Read>
auto readWholeReply(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const MsgException&) {
        throw;
    } catch (const ReplyCutIOException&) {
        throw;
    } catch (const IOException& e) {
        throw Exception("Invalid reply from the portal", e);
    }
}
