/*
 * Carries a list of validation errors under one fixed message.
 */
#include "db/DBExceptions.h"

DBExceptions::DBExceptions(const DataSet& errors)
    : Exception("Validation Failed"), mErrors(errors) {}

DBExceptions::~DBExceptions() = default;
