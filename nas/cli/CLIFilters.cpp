/*
 * Turns the words after a bar into an output filter and supplies the functions that do the
 * filtering. cliFilterInit picks a function by its name or a prefix of it and attaches heap data;
 * the function then judges one line per call, CLI_OK letting it through and CLI_ERROR dropping it.
 * A last call with a null line makes the function delete its data, so it must not be called again
 * after that.
 */
#include "nas/cli/CLIFilters.h"

#include <cctype>
#include <cstring>

#include "common/StringUtils.h"

namespace {

struct MatchData {
    std::string pattern;
    bool include;
};

struct RangeData {
    std::string from;
    std::string to;  // empty: no end
    bool matched = false;
};

struct CountData {
    int count = 0;
};

int matchFilter(cli_def*, const char* line, void* data) {
    MatchData* d = static_cast<MatchData*>(data);
    if (!line) {
        delete d;
        return CLI_OK;
    }
    bool contains = strstr(line, d->pattern.c_str()) != nullptr;
    return contains == d->include ? CLI_OK : CLI_ERROR;
}

int rangeFilter(cli_def*, const char* line, void* data) {
    RangeData* d = static_cast<RangeData*>(data);
    if (!line) {
        delete d;
        return CLI_OK;
    }
    // An open range stays open across lines. With from "beta" and to "gamma", the line "beta"
    // opens it, "gamma beta" still passes and closes it, and "delta" is dropped; a later line with
    // "beta" would open it again.
    if (!d->matched) d->matched = strstr(line, d->from.c_str()) != nullptr;
    if (!d->matched) return CLI_ERROR;
    if (!d->to.empty() && strstr(line, d->to.c_str())) d->matched = false;
    return CLI_OK;
}

// Drops each line it is given and prints the total when the null line comes. Lines of nothing but
// whitespace aren't counted.
int countFilter(cli_def* cli, const char* line, void* data) {
    CountData* d = static_cast<CountData*>(data);
    if (!line) {
        cli_printf(cli, "%d\r\n", d->count);
        delete d;
        return CLI_OK;
    }
    for (const char* p = line; *p; ++p) {
        if (!isspace(static_cast<unsigned char>(*p))) {
            ++d->count;
            break;
        }
    }
    return CLI_ERROR;
}

std::string joined(const std::vector<std::string>& words, size_t first) {
    if (first >= words.size()) return std::string();
    return StringUtils::untokenize(words.begin() + static_cast<long>(first), words.end(), " ");
}

// name is a prefix of full (compared case-sensitively).
bool prefixOf(const std::string& name, const char* full) {
    return strncmp(full, name.c_str(), name.size()) == 0;
}

}  // namespace

const std::vector<CLIFilterCmd>& cliFilterCmds() {
    // These rows hold only names and help texts. cliFilterInit compares against names of its own,
    // so a new filter needs a change in both places.
    static const std::vector<CLIFilterCmd> rows = {
        {"begin", "Begin with lines that match"},
        {"between", "Between lines that match"},
        {"count", "Count of lines"},
        {"exclude", "Exclude lines that match"},
        {"include", "Include lines that match"},
    };
    return rows;
}

// words[0] is the filter's name, so words must not be empty. On failure a message has been printed
// and filter is left untouched.
int cliFilterInit(cli_def* cli, const std::vector<std::string>& words, cli_filter* filter) {
    const std::string& name = words[0];
    if (name.size() < 3 && name[0] == 'b') {
        cli_error(cli, "Ambiguous filter \"%s\" (begin, between)", name.c_str());
        return CLI_ERROR;
    }
    if (prefixOf(name, "include") || prefixOf(name, "exclude")) {
        if (words.size() < 2) {
            cli_printf(cli, "Match filter requires an argument\r\n");
            return CLI_ERROR;
        }
        filter->filter = matchFilter;
        filter->data = new MatchData{joined(words, 1), prefixOf(name, "include")};
        return CLI_OK;
    }
    if (prefixOf(name, "begin") || prefixOf(name, "between")) {
        std::unique_ptr<RangeData> d(new RangeData());
        // The name has at least three letters here, so the third tells "beg" from "bet". Between
        // takes one word as from and joins the rest into to; begin leaves to empty, so its range
        // never closes.
        if (name.compare(0, 3, "bet") == 0) {
            if (words.size() < 3) {
                cli_printf(cli, "Between filter requires 2 arguments\r\n");
                return CLI_ERROR;
            }
            d->from = words[1];
            d->to = joined(words, 2);
        } else {
            if (words.size() < 2) {
                cli_printf(cli, "Begin filter requires an argument\r\n");
                return CLI_ERROR;
            }
            d->from = joined(words, 1);
        }
        filter->filter = rangeFilter;
        filter->data = d.release();
        return CLI_OK;
    }
    if (prefixOf(name, "count")) {
        if (words.size() > 1) {
            cli_printf(cli, "Count filter does not take arguments\r\n");
            return CLI_ERROR;
        }
        filter->filter = countFilter;
        filter->data = new CountData();
        return CLI_OK;
    }
    cli_error(cli, "Invalid filter \"%s\"", name.c_str());
    return CLI_ERROR;
}
