// The database's reference functions. NOT YET BUILT: they leave values and
// transactions as they are, except that an added element's path is given
// by its key, which callers rely on already.
#include "db/DB.h"

void DB::changeRefs(const std::string&, DataSet&, DBTransaction*) {}

void DB::verifyRefs(const std::string&, DataSet, DataSet, DBTransaction*) {}

void DB::verifyRefAdd(const std::string&, DataSet& value, DBTransaction*,
                      std::string& elementPath) {
    elementPath = updatePath(elementPath, value);
}

void DB::verifyRefRemove(const std::string&, const std::string&, DataSet&, DBTransaction*) {}

void DB::initRefHandler(DBTransaction*) {}
