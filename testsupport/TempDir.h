#pragma once

#include <sys/types.h>

#include <string>

// A private directory under $TMPDIR (or /tmp), removed with all it holds when
// the object goes. Creating it throws std::runtime_error; a failure to remove
// it fails the running test.
class TempDir {
public:
    // The directory is named <prefix>.XXXXXX, so one left behind shows whose.
    explicit TempDir(const std::string& prefix = "zylor");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    // The path of name inside the directory (which need not exist).
    std::string file(const std::string& name) const { return mPath + "/" + name; }
    // Creates the directory name inside (mode 0700) and returns its path.
    std::string makeDir(const std::string& name) const;
    // Writes data as the file name inside and returns its path.
    std::string write(const std::string& name, const std::string& data) const;

private:
    std::string mPath;
};

// The folder temporary files go to: $TMPDIR when set, else /tmp.
std::string tempBase();

// Removes path and, for a directory, everything below it, without following
// links or leaving the file system. Directories a test made read-only are
// opened up first. On failure, error names the first path that stayed.
bool removeTree(const std::string& path, std::string* error = nullptr);

// Gives path and everything below it (links themselves, not what they name)
// to uid and gid, without leaving the file system; false at the first
// failure. Main thread only.
bool chownTree(const std::string& path, uid_t uid, gid_t gid);

// The whole content of a file; "" when it can't be read.
std::string readFile(const std::string& path);
// Replaces the file's content with data; false when it can't be written.
bool writeFile(const std::string& path, const std::string& data);
