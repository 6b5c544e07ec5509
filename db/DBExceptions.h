#pragma once

#include "common/Exception.h"
#include "db/DataSet.h"

// The faults of one strict validation, thrown together. Deliberately not a
// DBException, so a handler for single errors does not take it. Values: a
// copy shares the list with the original, so keep it on one thread.
class DBExceptions : public Exception {
public:
    // errors: a list of DBException records; shared, not copied.
    explicit DBExceptions(const DataSet& errors);
    ~DBExceptions() override;

    // A handle on the list of records.
    DataSet toDataSet() const { return mErrors; }

private:
    DataSet mErrors;
};
