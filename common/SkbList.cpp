/*
 * Frees the held buffers front to back, unlinking each before its delete.
 */
#include "common/SkbList.h"

void SkbList::clear() {
    while (!mList.empty()) {
        uskb* skb = mList.front();
        mList.pop_front();
        delete skb;
    }
}
