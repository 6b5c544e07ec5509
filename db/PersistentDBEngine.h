#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "db/DBEngine.h"

class DBPersistenceHelper;
class Exception;
class TiXmlDocument;

// The "config" engine: the configuration kept in an XML file ("db" root
// element with the firmware version that wrote it, the configuration object
// as its first child). Written whenever a committed change made it dirty.
// The same class loads an uploaded file for an import. Main thread only.
class PersistentDBEngine : public DBEngine {
public:
    // Reads fileName and checks it against the schema's structure. With
    // resetOnError an unusable file is replaced by an empty configuration
    // (logged, event 40002) once the helper had the chance to keep the
    // stored one aside; without, it is refused with a DBException. When
    // the helper has nothing stored at all, the empty configuration is
    // taken quietly. helper is not owned and may be null (an upload).
    PersistentDBEngine(DB* db, const std::string& name, const std::string& fileName,
                       unsigned int version, DBPersistenceHelper* helper, bool resetOnError);
    ~PersistentDBEngine() override;

    void loadDBFile(const std::string& fileName, bool resetOnError, unsigned int version);
    // Takes doc as the engine's tree and checks it.
    void verifyDoc(TiXmlDocument* doc);

    // Start-up: migrates when the file's firmware differs, repairs the data
    // against the schema and writes the file when anything changed.
    void init();
    // Import: takes the running engine's helper, migrates, and validates in
    // import mode against the running data, collecting problems.
    void init(PersistentDBEngine& current, std::vector<std::string>& problems);

    DataSet& get() { return mData; }
    unsigned int getVersion() const { return mVersion; }
    unsigned int getOldVersion() const { return mOldVersion; }
    bool versionChanged() const { return mVersion != mOldVersion; }
    bool isDirty() const { return mDirty; }

    std::string prepareStore();
    // False when the helper could not store what was written.
    bool closeStore(bool ok);

    DataSet get(std::vector<std::string>& path) override;
    // Marks the engine dirty: every committed change arrives here.
    DataSet set(std::vector<std::string>& path, DataSet value) override;
    DataSet add(std::vector<std::string>& path, DataSet value, int pos) override;
    DataSet remove(std::vector<std::string>& path) override;
    // Writes the file when dirty; a failed write keeps it dirty (event 40003).
    void flush() override;
    bool holdsUnstored() const override { return mDirty; }
    // Committed element changes: unlike add and remove, these make the
    // engine dirty, as set does.
    bool keepsElements() const override { return true; }
    void storeElement(std::vector<std::string>& path, DataSet element, int pos) override;
    void dropElement(std::vector<std::string>& path) override;

private:
    // Starts over from an empty configuration (logged, event 40002); throws
    // when the helper can't keep the stored configuration aside.
    void resetToTemplate(unsigned int version, const Exception& cause);
    // An empty configuration of the running version, to be written.
    void startFromTemplate(unsigned int version);
    bool validateData(int mode, DataSet& context, std::vector<std::string>* problems);
    // Parses the file named, or the text the helper still holds of it.
    bool readDocument(TiXmlDocument& doc, const std::string& fileName, std::string& fault);
    // Prints the document into text and writes it to path, the working copy
    // (not synced: the store packs it at once); false on any failure.
    bool writeFile(const std::string& path, std::string& text);

    boost::shared_ptr<TiXmlDocument> mDoc;
    DataSet mData;  // the first child of the root element
    bool mDirty = false;
    unsigned int mOldVersion = 0;
    unsigned int mVersion;
    DBPersistenceHelper* mPH;  // owned by the daemon
};
