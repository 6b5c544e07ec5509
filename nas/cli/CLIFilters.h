#pragma once

#include <string>
#include <vector>

#include "nas/cli/CLIEngine.h"

// The output filters a command line may end with after a bar: include,
// exclude, begin, between and count.

struct CLIFilterCmd {
    const char* name;
    const char* help;
};

// The filter names with their help, in the order help lists them.
const std::vector<CLIFilterCmd>& cliFilterCmds();

// Sets filter up from words (the name first, then its arguments): CLI_OK,
// or the result that ends the command, its message written.
int cliFilterInit(cli_def* cli, const std::vector<std::string>& words, cli_filter* filter);
