#include "db/DBEngine.h"

DBEngine::DBEngine(DB* db, const std::string& name) : mDB(db), mName(name) {}

DBEngine::~DBEngine() = default;
