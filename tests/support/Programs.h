#pragma once
// Ordinary programs (ls, cat, cp, getfattr…) run as a person would, for tests that check what they see.
#include <string>
#include <vector>

namespace VelmoraTest {

struct ProgramResult {
    bool started = false;
    int status = -1;     // the exit status, -1 when it did not exit normally
    std::string output;  // what it wrote (see Output); why it did not start when it did not
};

enum class Output { standardOutput, standardOutputAndError };

// Runs a program found in $PATH (unless a path is given) with its arguments, no shell, standard input
// from /dev/null, and collects what it writes.
ProgramResult runProgram(const std::vector<std::string>& arguments, Output collected = Output::standardOutputAndError);

}  // namespace VelmoraTest
