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
    // names no readable file when nothing usable is stored. Throws when
    // something is stored that can't be read now: nothing may replace it.
    virtual std::string loadSettings() = 0;
    // The text of the file loadSettings just named, when the store still
    // holds it: swapped into text, once, so that it is not read back from
    // the file. The default holds none.
    virtual bool loadedText(std::string& /*text*/) { return false; }
    // True when loadSettings found nothing stored at all (a first start):
    // the defaults are then the configuration, and nothing was reset.
    virtual bool nothingStored() const { return false; }
    // The file from loadSettings has been read; true when it is gone.
    virtual bool doneLoading() = 0;
    // The path to which the configuration is to be written now.
    virtual std::string prepareStore() = 0;
    // The configuration just written to the prepareStore path, before
    // closeStore(true): a store may take it (swap it out) and pack it from
    // memory instead of reading the file back. The default leaves it.
    virtual void written(std::string& /*text*/) {}
    // After each write: with ok, what was written becomes the stored
    // configuration; without, the stored one stays as it was. False when
    // the written configuration could not be stored.
    virtual bool closeStore(bool ok) = 0;
    // Removes the stored configuration.
    virtual void deleteSettings() = 0;
    // The file from loadSettings was read but can't be used (why says what
    // is wrong), and the defaults are about to be stored in its place: the
    // stored configuration is to be kept aside first. Throws when it can't
    // be, which ends the start rather than lose it.
    virtual void settingsUnusable(const std::string& why) = 0;
};
