/*
 * Checks values against the schema's base types. Each validator takes the text or number out of
 * the DataSet, tests it, and throws a DBException through reject() when it does not fit, so
 * returning at all means the value was accepted. The bool result answers a different question:
 * whether the value was rewritten, which is true only for a password that arrived in clear. Most
 * text types share requireText() with a predicate, and the optional limits go through
 * checkLength() or are compared in place.
 */
#include "db/BaseTypes.h"

#include <sys/socket.h>

#include <cctype>
#include <cstdint>

#include "common/IPAddress.h"
#include "common/Password.h"
#include "common/StringUtils.h"
#include "common/TimeDate.h"
#include "db/DBException.h"
#include "db/DataSet.h"

namespace {

// The cast is unchecked, so callers must pass an intLimits or null; null stays null and means no
// limits.
const intLimits* limitsOf(void* limits) { return static_cast<const intLimits*>(limits); }

bool isNetAddress(const std::string& text, int family) {
    return IPAddress(text.c_str(), family).isValid();
}

// These wrappers give each check the plain function signature that requireText() takes as a
// pointer.
bool isIPv4(const std::string& t) { return isNetAddress(t, AF_INET); }
bool isIPv6(const std::string& t) { return isNetAddress(t, AF_INET6); }
bool isDate(const std::string& t) { return tDate(t).isValid(); }
bool isTime(const std::string& t) { return tTime(t).isValid(); }
bool isDateTime(const std::string& t) { return tDateTime(t).isValid(); }
bool isDuration(const std::string& t) { return tDuration(t).isValid(); }

// Family 0 ties the address to neither IPv4 nor IPv6; a text that is no address may still pass as
// a host name.
bool isNetAddressOrHost(const std::string& text) {
    return isNetAddress(text, 0) || StringUtils::isValidHost(text);
}

// Characters of user and group names; '-' never first, '$' never last.
bool isNameChar(const std::string& text, size_t i, bool blankAllowed) {
    // isalnum() is undefined for negative values other than EOF, which a plain char above 0x7f can
    // be.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) || c == '@' || c == '_' || c == '.') return true;
    if (c == '-') return i > 0;
    // "a-b$c" passes, while in "bob$" the '$' has index 3 and 3 + 1 equals the size, so it is
    // refused.
    if (c == '$') return i + 1 < text.size();
    return blankAllowed && c == ' ';
}

// An empty text passes, because there is no character to refuse.
bool isValidName(const std::string& text, bool blankAllowed) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isNameChar(text, i, blankAllowed)) return false;
    }
    return true;
}

}  // namespace

// Throws every time, so code after a failed check never runs. The third argument, the name, stays
// empty, as the validators are not told which field they check.
void BaseType::reject(const std::string& message, const std::string& text) const {
    throw DBException(message, DBEX_INVALID_VALUE, "", text, mTypeName);
}

std::string BaseType::requireText(const DataSet& value, bool (*accepts)(const std::string&),
                                  const char* what) const {
    std::string text = value.value();
    if (!accepts(text)) reject("Value " + text + " is not a valid " + what, text);
    return text;
}

// Both bounds are inclusive, and the length is counted in bytes: a two-byte UTF-8 letter counts as
// two.
void BaseType::checkLength(const std::string& text, void* limits) const {
    const intLimits* l = limitsOf(limits);
    if (!l) return;
    int64_t length = static_cast<int64_t>(text.size());
    if (length < l->min) {
        reject("Value '" + text + "' should be at least " + std::to_string(l->min) +
                   " characters long",
               text);
    }
    if (length > l->max) {
        reject("Value '" + text + "' should be no more than " + std::to_string(l->max) +
                   " characters long",
               text);
    }
}

bool TypeInt::validate(DataSet& value, void* limits, ErrorHandling, DataSet&,
                       std::vector<std::string>*) {
    // Converted before the limits are looked at, so that a text that is no number throws even for
    // a field without limits.
    long long n = value.int64Value();
    const intLimits* l = limitsOf(limits);
    if (!l) return false;
    // The error carries the text as entered while its message shows the parsed number: "007"
    // against a minimum of 8 reports 7.
    std::string text = value.value();
    if (n < l->min) {
        reject("Value " + std::to_string(n) + " is less than the defined minimum " +
                   std::to_string(l->min),
               text);
    }
    if (n > l->max) {
        reject("Value " + std::to_string(n) + " is greater than the defined maximum " +
                   std::to_string(l->max),
               text);
    }
    return false;
}

bool TypeString::validate(DataSet& value, void* limits, ErrorHandling, DataSet&,
                          std::vector<std::string>*) {
    checkLength(value.value(), limits);
    return false;
}

bool TypeBool::validate(DataSet& value, void*, ErrorHandling, DataSet&, std::vector<std::string>*) {
    // The result is not needed; the call is made because it throws when the value is not a
    // boolean.
    value.boolValue();
    return false;
}

bool TypeIPv4::validate(DataSet& value, void*, ErrorHandling, DataSet&, std::vector<std::string>*) {
    requireText(value, isIPv4, "IPv4");
    return false;
}

bool TypeIPv6::validate(DataSet& value, void*, ErrorHandling, DataSet&, std::vector<std::string>*) {
    requireText(value, isIPv6, "IPv6");
    return false;
}

bool TypeNetAddr::validate(DataSet& value, void* limits, ErrorHandling, DataSet&,
                           std::vector<std::string>*) {
    // The form is checked before the length, so a malformed name gets that message even if it is
    // also too long.
    std::string text = requireText(value, isNetAddressOrHost, "Network Address or hostname");
    checkLength(text, limits);
    return false;
}

bool TypeDate::validate(DataSet& value, void*, ErrorHandling, DataSet&, std::vector<std::string>*) {
    requireText(value, isDate, "date");
    return false;
}

bool TypeTime::validate(DataSet& value, void*, ErrorHandling, DataSet&, std::vector<std::string>*) {
    requireText(value, isTime, "time");
    return false;
}

bool TypeDateTime::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                            std::vector<std::string>*) {
    requireText(value, isDateTime, "Date time");
    return false;
}

bool TypeDuration::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                            std::vector<std::string>*) {
    requireText(value, isDuration, "duration");
    return false;
}

bool TypePassword::validate(DataSet& value, void* limits, ErrorHandling, DataSet&,
                            std::vector<std::string>*) {
    std::string text = value.value();
    // Takes clear or obscured text; getClear() yields the clear password for both, so the lengths
    // below are never those of the obscured form.
    Password password(text);
    // Errors leave the value out: it may be the password in clear.
    int64_t length = static_cast<int64_t>(password.getClear().size());
    // This range holds even without limits, so a field's own limits can only narrow it.
    if (length < 1 || length > 31) {
        reject("Invalid password (password is too short or too long)", "");
    }
    if (const intLimits* l = limitsOf(limits)) {
        if (length < l->min) {
            reject("Value should be at least " + std::to_string(l->min) + " characters long", "");
        }
        if (length > l->max) {
            reject("Value should be no more than " + std::to_string(l->max) + " characters long",
                   "");
        }
    }
    // Already in stored form: left as it is and reported as unchanged, so validating twice does
    // not obscure twice.
    if (Password::isObscured(text)) return false;
    // The configuration never keeps a password in clear.
    value.setValue(password.getObscured());
    // Tells the caller that value now differs from what was passed in. Every check came earlier,
    // so a refused password is never rewritten.
    return true;
}

bool TypeUsername::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                            std::vector<std::string>*) {
    std::string text = value.value();
    if (!isValidName(text, false)) reject(text + " is not a valid name ", text);
    return false;
}

bool TypeGroupname::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                             std::vector<std::string>*) {
    std::string text = value.value();
    // The blank is the only difference from user names; the rules for '-' and '$' apply here too.
    if (!isValidName(text, true)) reject(text + " is not a valid groupname ", text);
    return false;
}

bool TypeEmail::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                         std::vector<std::string>*) {
    requireText(value, StringUtils::isValidEmail, "Email Address");
    return false;
}

bool TypeRef::validate(DataSet& value, void*, ErrorHandling, DataSet&, std::vector<std::string>*) {
    std::string text = value.value();
    // Tested first to give an empty text its own message instead of the one about a missing '#'.
    if (text.empty()) reject("Empty Ref value", text);
    if (text[0] != '#') reject("Invalid Ref value: should start with # character", text);
    if (text.find('/') != std::string::npos) {
        reject("a Ref should contain # character instead of /", text);
    }
    std::vector<std::string> pieces;
    // "#users#bob" splits into "users" and "bob"; "###" gives no pieces and is refused below.
    StringUtils::tokenize(text, pieces, "#");
    if (pieces.empty()) reject("Empty reference value", text);
    for (const std::string& piece : pieces) {
        // One unprintable character, such as a tab, in a single piece refuses the whole reference.
        if (!StringUtils::isPrintable(piece)) reject("Invalid ref: " + text, text);
    }
    return false;
}

bool TypeObjName::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                           std::vector<std::string>*) {
    requireText(value, StringUtils::isValidObjName, "object name");
    return false;
}

bool TypeURL::validate(DataSet& value, void*, ErrorHandling, DataSet&, std::vector<std::string>*) {
    requireText(value, StringUtils::isValidURL, "URL");
    return false;
}
