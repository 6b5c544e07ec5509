#pragma once

#include <map>
#include <string>

class TiXmlElement;

// Order of the index maps: strcmp or strcasecmp, chosen when the map is made.
class imp_less {
public:
    explicit imp_less(bool caseSensitive);
    bool operator()(const std::string& a, const std::string& b) const;

private:
    int (*mCompare)(const char*, const char*);
};

// The index of one list element: key value, UUID and unique value to the
// child element holding it. Owned by the list element (its TinyXML user data)
// through XmlTree, which frees it with the element and remaps it on copies.
// Belongs to its tree: one thread at a time.
class DataSetUserData {
public:
    typedef std::map<std::string, TiXmlElement*, imp_less> ElementMap;

    explicit DataSetUserData(bool caseSensitive);
    DataSetUserData(const DataSetUserData&) = delete;
    DataSetUserData& operator=(const DataSetUserData&) = delete;

    ElementMap keyMap;
    ElementMap uuidMap;    // always ignores case
    ElementMap uniqueMap;  // always ignores case
    bool caseSensitive;
    // The list's child elements, kept by XmlTree so length() needs no walk.
    int children = 0;
};
