#pragma once

#include <string>
#include <vector>

#include "libmodules/LogEnums.h"

// One extra sort key of a query: a column of the query and its direction.
struct LogQuerySortField {
    LogQuerySortField(const std::string& f, bool asc) : field(f), ascending(asc) {}
    std::string field;
    bool ascending;
};

// The parameters of one event-log query.
struct LogQueryParams {
    E_LogTopic topic = LOG_TOPIC_ALL;  // 0: every topic
    E_LogSeverity severity = 7;        // the greatest severity ordinal returned
    int minId = 0;
    int countLimit = -1;  // -1: no limit
    int maxAgeDays = 0;   // events not older than this many days
    bool descending = true;
    std::string detailsField;
    std::string detailsValue;
    int startFrom = 0;                            // matching events skipped
    std::vector<LogQuerySortField> sortFields;    // applied before the id
    E_LogSourceType sourceType = LOG_SOURCE_ALL;  // 0: every source type
};
