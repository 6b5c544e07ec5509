/*
 * Keeps one validator object per base type name and lends out plain pointers to them. The
 * constructor fills the map through insert, so the names registered there can be looked up as soon
 * as instance returns.
 */
#include "db/TypesMap.h"

#include "common/Dlog.h"
#include "db/BaseTypes.h"

TypesMap* TypesMap::instance() {
    static TypesMap sMap;
    return &sMap;
}

TypesMap::TypesMap() {
    insert("int", std::make_unique<TypeInt>());
    insert("str", std::make_unique<TypeString>());
    insert("bool", std::make_unique<TypeBool>());
    insert("ipv4", std::make_unique<TypeIPv4>());
    insert("ipv6", std::make_unique<TypeIPv6>());
    insert("netAddr", std::make_unique<TypeNetAddr>());
    insert("date", std::make_unique<TypeDate>());
    insert("time", std::make_unique<TypeTime>());
    insert("dateTime", std::make_unique<TypeDateTime>());
    insert("duration", std::make_unique<TypeDuration>());
    insert("password", std::make_unique<TypePassword>());
    insert("username", std::make_unique<TypeUsername>());
    insert("groupname", std::make_unique<TypeGroupname>());
    insert("email", std::make_unique<TypeEmail>());
    insert("ref", std::make_unique<TypeRef>());
    insert("objName", std::make_unique<TypeObjName>());
    insert("url", std::make_unique<TypeURL>());
}

TypesMap::~TypesMap() = default;

TypeInterface* TypesMap::find(const std::string& name) const {
    auto it = mTypes.find(name);
    // The map keeps ownership. No method here removes an entry, so the pointer stays valid as long
    // as the map does.
    return it == mTypes.end() ? nullptr : it->second.get();
}

bool TypesMap::insert(const char* name, std::unique_ptr<TypeInterface> impl) {
    // emplace leaves an existing entry alone, so pointers already lent out for that name survive a
    // second insert.
    auto res = mTypes.emplace(name, std::move(impl));
    RS_ASSERT(res.second);
    return res.second;
}
