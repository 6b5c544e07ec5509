#pragma once

#include <string>

// A password: clear in memory, obscured as "{Z}" + base64(salt, RC4 of the
// clear text under a fixed key) wherever it is written as text. Built from
// text, it accepts either form. A value type: one thread at a time.
class Password {
public:
    Password();
    explicit Password(const std::string& text);

    const std::string& getClear() const { return mClear; }
    std::string getObscured() const;
    static bool isObscured(const std::string& text);
    void unobscure(const std::string& text);
    // RC4 under this object's key over in, into out (in.size() bytes).
    void RC4Xor(const std::string& in, char* out) const;

private:
    std::string mClear;
    std::string mKey;
};

bool operator==(const Password& a, const Password& b);
bool operator!=(const Password& a, const Password& b);
std::string toString(const Password& password);
