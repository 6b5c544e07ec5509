/*
 * Keeps one-shot answers as files in a folder: the script functions write them, and
 * takeScriptedAnswer looks up the one for a request's command, removes it and turns it into an
 * AapiAnswer. Writer and taker share nothing but the folder, so they may be different processes. A
 * new script for the same command replaces one still waiting.
 */
#include "testportal/ScriptedAnswers.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testportal/DeviceAccounts.h"

namespace testportal {

namespace {

std::string fileOf(const std::string& dir, const std::string& command) {
    return dir + "/answer." + command;
}

// Whole or not at all: the program may look for it at any time.
bool writeScript(const std::string& dir, const std::string& command, const std::string& text) {
    std::string path = fileOf(dir, command);
    {
        // The inner block ends the stream before the rename puts the file under the name the taker
        // looks for.
        std::ofstream out(path + ".tmp", std::ios::binary);
        out << text;
        if (!out) return false;
    }
    return std::rename((path + ".tmp").c_str(), path.c_str()) == 0;
}

}  // namespace

std::string commandName(const AapiRequest& request) {
    PortalCommand c;
    std::string why;
    if (!parsePortalCommand(request.uri, request.body, c, why)) return "";
    return c.name;
}

bool takeScriptedAnswer(const std::string& dir, const AapiRequest& request, AapiAnswer& answer) {
    std::string name = commandName(request);
    if (name.empty()) return false;
    // Names are the portal's own words; anything else has no file.
    for (char ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) return false;
    std::string path = fileOf(dir, name);
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string first;
    std::getline(in, first);
    std::ostringstream rest;
    rest << in.rdbuf();
    in.close();
    // Removed before its first line is judged, so a file with a bad code is used up too.
    std::remove(path.c_str());
    if (first == "hold") {
        answer = AapiAnswer::later();
        return true;
    }
    int code = atoi(first.c_str());
    // atoi gives 0 for text that is no number, so "abc" is refused like 0 or 70000.
    if (code <= 0 || code > 65535) return false;
    answer = AapiAnswer::respond(static_cast<uint16_t>(code), rest.str());
    return true;
}

bool scriptAnswer(const std::string& dir, const std::string& command, int code,
                  const std::string& body) {
    return writeScript(dir, command, std::to_string(code) + "\n" + body);
}

bool scriptHold(const std::string& dir, const std::string& command) {
    return writeScript(dir, command, "hold\n");
}

}  // namespace testportal
