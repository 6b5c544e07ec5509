#pragma once

#include <map>
#include <memory>
#include <string>

#include "db/TypeInterface.h"

// The validators of the base types ("int", "str", "ipv4", ...) by name,
// compared case-sensitively. Built on first use and kept for the life of
// the process. Main thread only (first used while the schema loads).
class TypesMap {
public:
    static TypesMap* instance();

    TypesMap(const TypesMap&) = delete;
    TypesMap& operator=(const TypesMap&) = delete;
    ~TypesMap();

    // The validator of a base type name, or null for any other name.
    TypeInterface* find(const std::string& name) const;

    // Takes impl; false (and impl freed) when the name is taken already.
    bool insert(const char* name, std::unique_ptr<TypeInterface> impl);

private:
    TypesMap();

    std::map<std::string, std::unique_ptr<TypeInterface>> mTypes;
};
