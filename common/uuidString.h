#pragma once

#include <string>

class RandomPool;

// A 16-byte UUID (libuuid layout), the identity of database objects and
// sessions, with its 36-character text form and a base64 form. A value type:
// each object belongs to one thread at a time.
class uuidString {
public:
    // A fresh UUID.
    uuidString();
    // 36 characters: the standard text form (all zeros when it does not
    // parse). Any other length: the base64 form, '_' standing for '/'.
    explicit uuidString(const char* text);
    // A fresh random UUID (version 4, as uuid_generate makes them) from
    // pool's bytes, without a system call each.
    explicit uuidString(RandomPool& pool);

    void generate();
    unsigned char* val() { return mVal; }
    const unsigned char* val() const { return mVal; }
    std::string stringVal() const;
    // The last n characters of stringVal().
    std::string lastPart(int n) const;
    // 24 characters ending in "==".
    std::string base64() const;

    static bool fromString(const char* text, unsigned char* out);
    static bool isUUID(const char* text);

private:
    unsigned char mVal[16];
};
