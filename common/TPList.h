#pragma once

#include <list>

// The system's list of pointers to objects owned elsewhere: it never copies,
// dereferences or frees an element, so removing one only unlinks it. Null may
// be stored like any other pointer. Not thread-safe: its holder guards it.
template <typename T>
class TPList {
    typedef std::list<void*> List;

public:
    class iterator {
    public:
        iterator() = default;
        explicit iterator(List::iterator it) : mIt(it) {}

        T* operator*() const { return static_cast<T*>(*mIt); }
        iterator& operator++() {
            ++mIt;
            return *this;
        }
        iterator operator++(int) {
            iterator old(*this);
            ++mIt;
            return old;
        }
        bool operator==(const iterator& other) const { return mIt == other.mIt; }
        bool operator!=(const iterator& other) const { return mIt != other.mIt; }

    private:
        friend class TPList;
        List::iterator mIt;
    };

    TPList() = default;

    bool empty() const { return mList.empty(); }
    int size() const { return static_cast<int>(mList.size()); }
    // The list must not be empty.
    T* front() { return static_cast<T*>(mList.front()); }
    void pop_front() { mList.pop_front(); }
    void push_back(T* p) { mList.push_back(p); }
    void push_front(T* p) { mList.push_front(p); }
    // Returns the position that followed the erased one.
    iterator erase(iterator it) { return iterator(mList.erase(it.mIt)); }
    // Unlinks every occurrence of p.
    void remove(T* p) { mList.remove(static_cast<void*>(p)); }
    iterator begin() { return iterator(mList.begin()); }
    iterator end() { return iterator(mList.end()); }

private:
    List mList;
};
