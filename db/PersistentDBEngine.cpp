/*
 * Keeps the configuration as an XML document in memory and writes it through the persistence
 * helper. Construction reads and checks a file, falling back to an empty configuration if allowed;
 * init then migrates, repairs and flushes. mData is a handle into the tree owned by mDoc, so edits
 * made through it are what flush prints. mDirty alone decides whether flush writes, so a change
 * that must reach the file has to set it.
 */
#include "db/PersistentDBEngine.h"

#include <strings.h>

#include <memory>
#include <string>

#include <tinyxml.h>

#include "common/AtomicFile.h"
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBLog.h"
#include "db/DBPersistenceHelper.h"
#include "db/Field.h"
#include "db/XmlText.h"
#include "db/XmlTree.h"

namespace {

const char kNotValidFile[] = "The uploaded file is not a valid ZYLOR configuration file";

// Carries the running version as firmware and an object without class or values; the values come
// from later validation against the schema.
std::string templateText(unsigned int version) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n\t<db "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:noNamespaceSchemaLocation=\"../../db/resources/db.xsd\" id=\"config\" "
           "version=\"1\" firmware=\"" +
           StringUtils::ver2s(version) + "\">\n<obj/>\n</db>\n";
}

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";

// Frees the list indexes kept in the elements' user data with the document.
struct DocumentDeleter {
    void operator()(TiXmlDocument* doc) const { XmlTree::deleteNode(doc); }
};

}  // namespace

// mPH is set before the body runs because loadDBFile already asks it. If the load check returns
// true, the data no longer matches the file and the engine becomes dirty.
PersistentDBEngine::PersistentDBEngine(DB* db, const std::string& name, const std::string& fileName,
                                       unsigned int version, DBPersistenceHelper* helper,
                                       bool resetOnError)
    : DBEngine(db, name), mVersion(version), mPH(helper) {
    XmlTree::prepareParsing();
    loadDBFile(fileName, resetOnError, version);
    DataSet none;
    try {
        if (validateData(TypeInterface::EH_LOAD_CHECK, none, nullptr)) mDirty = true;
    } catch (const Exception& e) {
        if (!resetOnError) throw;
        // A file the schema cannot even walk is as unusable as a broken one.
        resetToTemplate(version, e);
    }
}

PersistentDBEngine::~PersistentDBEngine() = default;

void PersistentDBEngine::loadDBFile(const std::string& fileName, bool resetOnError,
                                    unsigned int version) {
    // Cleared first, so a file refused before its firmware is read leaves no version behind.
    mOldVersion = 0;
    if (resetOnError && mPH && mPH->nothingStored()) {
        // A first start: the defaults are all there is, nothing was lost.
        startFromTemplate(version);
        return;
    }
    try {
        // Held here so that a failed parse frees it; from release() on, verifyDoc owns it.
        std::unique_ptr<TiXmlDocument> doc(new TiXmlDocument(fileName.c_str()));
        std::string fault;
        if (!readDocument(*doc, fileName, fault)) {
            // The exact fault goes to the log only, while the exception carries one fixed text.
            DlogFunc(DLOG_ERROR, "%s: %s", fileName.c_str(), fault.c_str());
            throw DBException(kNotValidFile);
        }
        verifyDoc(doc.release());
    } catch (const Exception& e) {
        if (!resetOnError) throw;
        resetToTemplate(version, e);
    }
}

bool PersistentDBEngine::readDocument(TiXmlDocument& doc, const std::string& fileName, std::string& fault) {
    std::string text;
    // The bytes the store has just written there, without reading them back.
    if (!mPH || !mPH->loadedText(text))
        return XmlText::loadFile(doc, fileName, XmlText::MAX_FILE_BYTES, DataSet::MAX_XML_DEPTH, &fault);
    // XmlText::parse gets only the depth limit, so the size limit loadFile applies is repeated
    // here. A text of exactly MAX_FILE_BYTES passes.
    if (text.size() > XmlText::MAX_FILE_BYTES) {
        fault = "larger than " + std::to_string(XmlText::MAX_FILE_BYTES) + " bytes";
        return false;
    }
    return XmlText::parse(doc, text, DataSet::MAX_XML_DEPTH, &fault);
}

void PersistentDBEngine::resetToTemplate(unsigned int version, const Exception& cause) {
    DlogFunc(DLOG_ERROR, "%s: %s", "loadDBFile", cause.details().c_str());
    // The defaults written next would replace what is stored.
    if (mPH) mPH->settingsUnusable(cause.details());
    // Reached only if settingsUnusable did not throw. When it throws, no reset is logged and the
    // template is never loaded.
    DBLogResetDB("");
    startFromTemplate(version);
}

void PersistentDBEngine::startFromTemplate(unsigned int version) {
    std::unique_ptr<TiXmlDocument> doc(new TiXmlDocument());
    doc->Parse(templateText(version).c_str());
    // The template passes the same checks as a stored file, which also points mData at its empty
    // object.
    verifyDoc(doc.release());
    mDirty = true;
    // No migration and no firmware-change event for a fresh configuration.
    mOldVersion = version;
}

// Takes ownership at once, so each throw below still leaves doc with an owner. The engine already
// holds the rejected tree by then; the caller must load the template or give up the engine.
void PersistentDBEngine::verifyDoc(TiXmlDocument* doc) {
    boost::shared_ptr<TiXmlDocument> owned(doc, DocumentDeleter());
    if (!doc || !doc->RootElement()) throw DBException("Invalid configuration file");
    mDoc = owned;
    TiXmlElement* root = doc->RootElement();
    TiXmlElement* first = root->FirstChildElement();
    // The handles keep the whole document alive.
    mData = first ? DataSet(boost::shared_ptr<TiXmlElement>(mDoc, root), first) : DataSet();

    if (strcasecmp(root->Value(), "db") != 0)
        throw DBException(std::string("Invalid configuration file: Unknown root element '") +
                          root->Value() + "'");
    const char* firmware = root->Attribute("firmware");
    if (!firmware) throw DBException("Invalid configuration file: Missing firmware version");
    // The result is not checked: a text such as "beta" ends as version 0, and init then migrates
    // from 0.0.0.0.
    StringUtils::s2ver(firmware, mOldVersion);
    const char* id = root->Attribute("id");
    if (!id) throw DBException("Invalid configuration file: Missing ID field in root element");
    if (strcasecmp(id, "config") != 0)
        throw DBException("Invalid configuration file: Unrecognized ID field in root element");
    // Without one the start-up would fail on the missing configuration.
    if (mData == DataSet::NullDataSet)
        throw DBException("Invalid configuration file: No configuration in root element");
    // Only the configuration is written back, in the one form that reads back
    // unchanged.
    for (TiXmlNode* child = root->FirstChild(); child;) {
        // Fetched before the removal, since a removed child no longer leads to its sibling. Of a
        // comment, <obj> and <extra>, only <obj> stays.
        TiXmlNode* next = child->NextSibling();
        if (child != first) XmlTree::removeChild(root, child);
        child = next;
    }
    XmlText::tidyValue(first);
    DataSet::Validator validator;
    // Nothing is read back from the validator; the walk matters for what it throws, while
    // loadDBFile can still catch it.
    mData.serialize(&validator);
}

bool PersistentDBEngine::validateData(int mode, DataSet& context, std::vector<std::string>* problems) {
    Field* field = mDB->getEngineField(mName);
    return field->validate(mData, false, static_cast<TypeInterface::ErrorHandling>(mode), context,
                           problems);
}

// Migration comes before repair, so what listeners change is validated too and goes out in the
// same write. A differing version alone makes the engine dirty, which gets the new firmware number
// into the file.
void PersistentDBEngine::init() {
    if (mOldVersion != mVersion) {
        mDB->migrateListeners(mOldVersion, mVersion);
        mDirty = true;
    }
    DataSet none;
    if (validateData(TypeInterface::EH_REPAIR, none, nullptr)) mDirty = true;
    flush();
}

void PersistentDBEngine::init(PersistentDBEngine& current, std::vector<std::string>& problems) {
    mPH = current.mPH;
    // Once committed this engine writes the file: with the running firmware,
    // or the next start would migrate from version 0.
    mVersion = current.mVersion;
    // Version 0 means the upload's firmware text gave no usable number, so nothing is migrated; a
    // start-up does migrate from 0.
    if (mOldVersion != 0 && mOldVersion != current.mVersion)
        mDB->migrateListeners(mOldVersion, current.mVersion);
    validateData(TypeInterface::EH_IMPORT, current.mData, &problems);
}

std::string PersistentDBEngine::prepareStore() {
    // Without a helper the path is empty, which flush counts as a failed write.
    if (!RS_ASSERT(mPH)) return "";
    return mPH->prepareStore();
}

bool PersistentDBEngine::closeStore(bool ok) {
    if (!RS_ASSERT(mPH)) return false;
    return mPH->closeStore(ok);
}

DataSet PersistentDBEngine::get(std::vector<std::string>& path) { return mData.get(path); }

DataSet PersistentDBEngine::set(std::vector<std::string>& path, DataSet value) {
    mDirty = true;
    // With no configuration held, a value for the whole engine becomes the root's child and mData
    // is pointed at it.
    if (path.empty() && mData == DataSet::NullDataSet && value != DataSet::NullDataSet) {
        TiXmlElement* root = mDoc->RootElement();
        mData = DataSet(boost::shared_ptr<TiXmlElement>(mDoc, root), XmlTree::insertEnd(root, *value.getElement()));
        return mData;
    }
    return mData.set(path, value);
}

DataSet PersistentDBEngine::add(std::vector<std::string>& path, DataSet value, int pos) {
    return DataSet(mData.add(path, value.clone(), pos));
}

DataSet PersistentDBEngine::remove(std::vector<std::string>& path) { return mData.remove(path); }

void PersistentDBEngine::storeElement(std::vector<std::string>& path, DataSet element, int pos) {
    // Set before the edit, so one that throws part-way still leaves a write due.
    mDirty = true;
    mData.add(path, element, pos);
}

void PersistentDBEngine::dropElement(std::vector<std::string>& path) {
    mDirty = true;
    mData.remove(path);
}

bool PersistentDBEngine::writeFile(const std::string& path, std::string& text) {
    text = kDeclaration + XmlText::print(*mDoc->RootElement(), true);
    // The working copy is gone right after the store has packed it: only
    // the store itself needs to reach the disk.
    return AtomicFile::writeScratch(path, text);
}

void PersistentDBEngine::flush() {
    if (!mDirty) return;
    // Stamped before printing, so the next start compares against the firmware that wrote the
    // file.
    mDoc->RootElement()->SetAttribute("firmware", StringUtils::ver2s(mVersion).c_str());
    std::string path = prepareStore();
    std::string text;
    bool ok = !path.empty() && writeFile(path, text);
    if (ok && mPH) mPH->written(text);
    // closeStore stands first so that it runs after a failed write too and the helper can end what
    // prepareStore began. Only when both succeeded is the engine no longer dirty; otherwise the
    // next flush writes the whole document again.
    if (closeStore(ok) && ok) {
        mDirty = false;
    } else {
        DBLogDBNotSaved("");
    }
}
