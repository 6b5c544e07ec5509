#include "cloud/CloudUtils.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/StringUtils.h"

namespace {

const char kDirectory[] = "Directory";
const char kSymLink[] = "symLink";
const char kFile[] = "file";

const char* typeWord(FSUtils::fileType type) {
    if (type == FSUtils::FT_DIR) return kDirectory;
    if (type == FSUtils::FT_SYMLINK) return kSymLink;
    return kFile;
}

FSUtils::fileType typeOfWord(const std::string& word) {
    if (word.compare(0, strlen(kDirectory), kDirectory) == 0) return FSUtils::FT_DIR;
    if (word.compare(0, strlen(kSymLink), kSymLink) == 0) return FSUtils::FT_SYMLINK;
    return FSUtils::FT_FILE;
}

// An int as a classic-locale stream reads one (blanks, a sign, decimal
// digits, the rest ignored), without a stream per call.
bool readInt(const std::string& text, int& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

std::string CloudUtils::toString(const FSUtils::FileInfo& info) {
    // "Uid=%i\nGid=%i\nStMode=%hu\nSize=%lld\nWriteTime=%d\nType=%s\n" of
    // these casts, made for every entry of every scan: in one buffer, then
    // one string.
    // The longest text is about 110 bytes; each write is still held to the
    // room left, with the last byte kept for a line's newline.
    char text[160];
    char* const last = text + sizeof(text) - 1;
    char* at = text;
    auto room = [&] { return at < last ? static_cast<size_t>(last - at) : size_t(0); };
    auto put = [&](std::string_view piece) { at = std::copy_n(piece.data(), std::min(piece.size(), room()), at); };
    auto line = [&](std::string_view key, auto value) {
        put(key);
        at = std::to_chars(at, at + room(), value).ptr;
        *at++ = '\n';
    };
    line("Uid=", static_cast<int>(info.uid));
    line("Gid=", static_cast<int>(info.gid));
    line("StMode=", static_cast<unsigned short>(info.mode));
    line("Size=", static_cast<long long>(info.size));
    line("WriteTime=", static_cast<int>(info.modifiedTime));
    put("Type=");
    put(typeWord(info.type));
    *at++ = '\n';
    return std::string(text, at);
}

bool CloudUtils::toStruct(const std::string& text, FSUtils::FileInfo& info) {
    // Read in place: this runs once per file of a run. A line's key and
    // value are its first two pieces between runs of "=".
    const char* p = text.data();
    const char* const end = p + text.size();
    std::string key, value;
    while (p < end) {
        const char* lineEnd = static_cast<const char*>(memchr(p, '\n', end - p));
        if (lineEnd == nullptr) lineEnd = end;
        const char* at = p;
        p = lineEnd + 1;
        auto piece = [&](std::string& out) {
            while (at < lineEnd && *at == '=') ++at;
            const char* from = at;
            while (at < lineEnd && *at != '=') ++at;
            out.assign(from, at);
            return at > from;
        };
        if (!piece(key) || !piece(value)) continue;
        // As scanf's "%i" and "%hu" read them, without its cost per field.
        char* stop = nullptr;
        if (key == "Uid" || key == "Gid") {
            long id = strtol(value.c_str(), &stop, 0);
            if (stop != value.c_str())
                (key == "Uid" ? info.uid : info.gid) = static_cast<uint32_t>(static_cast<int>(id));
        } else if (key == "StMode") {
            unsigned long mode = strtoul(value.c_str(), &stop, 10);
            if (stop != value.c_str()) info.mode = static_cast<unsigned short>(mode);
        } else if (key == "Size") {
            long long size = 0;
            StringUtils::s2i64(value, size);
            info.size = static_cast<uint64_t>(size);
        } else if (key == "WriteTime") {
            int seconds = 0;
            if (readInt(value, seconds)) info.modifiedTime = seconds;
        } else if (key == "Type") {
            info.type = typeOfWord(value);
        }
    }
    return true;
}
