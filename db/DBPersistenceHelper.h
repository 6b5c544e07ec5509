#pragma once

#include <string>

// Where the persistent configuration file lives: the engine asks it for the
// file to read at start-up and for the path to write, and tells it how each
// write ended. The daemon's configuration store implements it and keeps it
// for the life of the process. Main thread only.
class DBPersistenceHelper {
public:
    virtual ~DBPersistenceHelper() = default;

    // The path of a file holding the stored configuration; a path that
    // names no readable file when nothing usable is stored.
    virtual std::string loadSettings() = 0;
    // The file from loadSettings has been read; true when it is gone.
    virtual bool doneLoading() = 0;
    // The path to which the configuration is to be written now.
    virtual std::string prepareStore() = 0;
    // After each write: with ok, what was written becomes the stored
    // configuration; without, the stored one stays as it was. False when
    // the written configuration could not be stored.
    virtual bool closeStore(bool ok) = 0;
    // Removes the stored configuration.
    virtual void deleteSettings() = 0;
};
