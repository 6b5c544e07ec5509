#pragma once

// The debug-log lines of one run about single files: the first few are
// written, the rest only counted, and their number said once, so that a
// failure that meets every file (a full volume) writes a bounded log.
// Used by the run's thread alone.

#include <string>

class FileLogLines {
public:
    static const int kShown = 10;

    explicit FileLogLines(const char* what) : mWhat(what) {}
    FileLogLines(const FileLogLines&) = delete;
    FileLogLines& operator=(const FileLogLines&) = delete;

    // Whether the next line is written; counted either way.
    bool take() { return ++mLines <= kShown; }
    // Writes how many lines were left out since the last call, if any.
    void sayLeftOut();

    // Says the lines left out at the end of its scope, however it ends.
    class Ending {
    public:
        explicit Ending(FileLogLines& lines) : mLines(lines) {}
        ~Ending() { mLines.sayLeftOut(); }
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;

    private:
        FileLogLines& mLines;
    };

private:
    std::string mWhat;
    int mLines = 0;
};
