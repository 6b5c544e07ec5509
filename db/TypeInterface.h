#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

class DataSet;

// The optional bounds of a schema field: of the value for "int", of the
// text's length for "str", "netAddr" and "password".
struct intLimits {
    intLimits() = default;
    intLimits(int64_t lo, int64_t hi) : min(lo), max(hi) {}
    int64_t min = std::numeric_limits<int64_t>::min();
    int64_t max = std::numeric_limits<int64_t>::max();
};

// A validator of one schema type: base types, classes and enums. Main
// thread only.
class TypeInterface {
public:
    // How a validation run treats what it finds wrong.
    enum ErrorHandling {
        EH_STRICT = 0,
        EH_LOAD_CHECK = 1,
        EH_REPAIR = 2,
        EH_IMPORT = 3,
    };

    // Validators are owned and deleted through this interface.
    virtual ~TypeInterface() = default;

    // Checks value (limits: the field's intLimits or null). Returns true when
    // it changed the value in place; throws a DBException on a rejected one.
    virtual bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                          std::vector<std::string>* messages) = 0;
};
