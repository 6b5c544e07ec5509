#pragma once

#include "common/TPList.h"
#include "common/uskb.h"

// A list of packet buffers that owns them: whatever it still holds is deleted
// when it is cleared or destroyed. Not thread-safe: its holder guards it.
class SkbList {
public:
    SkbList() = default;
    ~SkbList() { clear(); }
    SkbList(const SkbList&) = delete;
    SkbList& operator=(const SkbList&) = delete;

    void clear();
    bool empty() const { return mList.empty(); }
    int size() const { return mList.size(); }
    // For the owner to push, pop and iterate; a buffer popped from it belongs
    // to whoever popped it.
    TPList<uskb>& getList() { return mList; }

private:
    TPList<uskb> mList;
};
