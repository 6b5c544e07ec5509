/*
 * Declares one validator class per base type on top of a shared base. A caller reaches them
 * through TypeInterface and calls validate(), which throws for a value that does not fit. The
 * derived classes differ in their type name and their check, while BaseType supplies the error,
 * the text test and the length test. Mode, context and messages belong to the common signature,
 * but the validators here do not use them.
 */
#pragma once

#include <string>
#include <vector>

#include "db/TypeInterface.h"

// The validators of the schema's base types. They hold no state, so one
// object of each serves every field of its type. Only TypePassword changes
// a value (it stores a clear password obscured). Main thread only.

// Common part: the type's name and the invalid-value error.
class BaseType : public TypeInterface {
public:
    // Keeps the pointer without copying the text, so typeName must outlive the object; the classes
    // below pass string literals.
    explicit BaseType(const char* typeName) : mTypeName(typeName) {}
    const char* typeName() const { return mTypeName; }

protected:
    // A DBException of the invalid-value kind with text as val.
    [[noreturn]] void reject(const std::string& message, const std::string& text) const;
    // The value's text; rejected as "Value <text> is not a valid <what>"
    // unless accepts(text).
    std::string requireText(const DataSet& value, bool (*accepts)(const std::string&),
                            const char* what) const;
    // The text's length against the limits (an intLimits or null).
    void checkLength(const std::string& text, void* limits) const;

private:
    // Also goes into each DBException that reject() throws, as the type of the refused value.
    const char* mTypeName;
};

// Compares the 64-bit number with inclusive limits; without limits, any text that converts is
// accepted.
class TypeInt : public BaseType {
public:
    TypeInt() : BaseType("int") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

// Checks the length only, so without limits every text passes, the empty one included.
class TypeString : public BaseType {
public:
    TypeString() : BaseType("str") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

// Leaves the decision to the DataSet's own boolean conversion and ignores limits.
class TypeBool : public BaseType {
public:
    TypeBool() : BaseType("bool") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

// Accepts a literal address of this one family; a host name or an IPv6 address is refused.
class TypeIPv4 : public BaseType {
public:
    TypeIPv4() : BaseType("ipv4") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

class TypeIPv6 : public BaseType {
public:
    TypeIPv6() : BaseType("ipv6") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

// Accepts an address of either family or a host name, and then applies the limits to the length of
// the text.
class TypeNetAddr : public BaseType {
public:
    TypeNetAddr() : BaseType("netAddr") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

// The text must form a real calendar date in full notation: 2010-02-30 and 2010-2-3 are both
// refused.
class TypeDate : public BaseType {
public:
    TypeDate() : BaseType("date") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

class TypeTime : public BaseType {
public:
    TypeTime() : BaseType("time") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

class TypeDateTime : public BaseType {
public:
    TypeDateTime() : BaseType("dateTime") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

class TypeDuration : public BaseType {
public:
    TypeDuration() : BaseType("duration") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

// Accepts clear or obscured text and measures the clear password in both cases, 1 to 31 bytes
// before any limits. A true result means that the value was replaced, so a caller holding an
// earlier copy of the text has the clear one.
class TypePassword : public BaseType {
public:
    TypePassword() : BaseType("password") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

// Letters, digits and a few signs, with no blanks. An empty name is accepted, and limits are
// ignored.
class TypeUsername : public BaseType {
public:
    TypeUsername() : BaseType("username") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

// The user name rules with blanks allowed as well.
class TypeGroupname : public BaseType {
public:
    TypeGroupname() : BaseType("groupname") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

class TypeEmail : public BaseType {
public:
    TypeEmail() : BaseType("email") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

// A path with '#' before its first element and between elements, such as "#users#bob"; it checks
// the form only and does not look up whether the object exists.
class TypeRef : public BaseType {
public:
    TypeRef() : BaseType("ref") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

class TypeObjName : public BaseType {
public:
    TypeObjName() : BaseType("objName") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};

class TypeURL : public BaseType {
public:
    TypeURL() : BaseType("url") {}
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
};
