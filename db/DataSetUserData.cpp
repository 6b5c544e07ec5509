/*
 * Gives each index map its order when it is made; where case is ignored, Ann and ann are one key.
 */
#include "db/DataSetUserData.h"

#include <cstring>
#include <strings.h>

imp_less::imp_less(bool caseSensitive) : mCompare(caseSensitive ? strcmp : strcasecmp) {}

bool imp_less::operator()(const std::string& a, const std::string& b) const {
    return mCompare(a.c_str(), b.c_str()) < 0;
}

DataSetUserData::DataSetUserData(bool cs)
    : keyMap(imp_less(cs)), uuidMap(imp_less(false)), uniqueMap(imp_less(false)),
      caseSensitive(cs) {}
