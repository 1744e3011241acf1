#pragma once
// The action extension's program, after main() has installed its bundle information.
//
//   VelmoraDriveFPUI [--print-result] --action protect|unprotect|<identifier> [--] <paths…>
//   VelmoraDriveFPUI [--print-result] --error <domain> <code> [description]
//
// "protect" and "unprotect" stand for the two action identifiers; any other value is taken as the
// identifier itself. Everything after the action (a "--" right after it is skipped) is a path, even
// a name that begins with "-". --print-result shows no window: when the action task ends, the
// panel's final title and message go to standard output, and the exit status is 1 when the
// summary reports an error (0 otherwise). A wrong command line exits with 2.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct FinderActionsCommand {
    bool printResult = false;
    // --action
    std::optional<std::string> actionIdentifier;
    std::vector<std::filesystem::path> paths;
    // --error
    std::string errorDomain;
    int errorCode = 0;
    std::optional<std::string> errorDescription;
};

// The command, or the text that says what is wrong with the arguments (without the program name).
std::variant<FinderActionsCommand, std::string> parseFinderActionsCommand(const std::vector<std::string>& arguments);
// "protect" and "unprotect" as the actions' identifiers; anything else unchanged.
std::string actionIdentifierFor(const std::string& value);

int runFinderActions(int argc, char** argv);
