// Runs the built simulator command in a process of its own, as people and CI do, and collects
// what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/target_command.h"

namespace tool_run {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::string TempPath(const std::string& name) {
    return testing::TempDir() + "zeltavo_sim_" + std::to_string(getpid()) + "_" + name;
}

inline bool Exists(const std::string& path) {
    return std::ifstream(path).good();
}

// Runs `command_line` in the shell with `input` on standard input. Standard output is collected,
// or goes to `stdout_to` when that is given (such as /dev/full).
inline ToolRun RunShell(const std::string& command_line, const std::string& input = "",
                        const std::string& stdout_to = "") {
    const std::string in = TempPath("stdin");
    const std::string out = stdout_to.empty() ? TempPath("stdout") : stdout_to;
    const std::string err = TempPath("stderr");
    std::ofstream(in, std::ios::binary) << input;
    const std::string command = command_line + " <'" + in + "' >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    ToolRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.err = Slurp(err);
    std::remove(in.c_str());
    if (stdout_to.empty()) {
        run.out = Slurp(out);
        std::remove(out.c_str());
    }
    std::remove(err.c_str());
    return run;
}

// Runs `tool`, a program of this build, with `arguments` (already quoted for the shell) and
// `input` on standard input, as RunShell does.
inline ToolRun RunTool(const std::string& tool, const std::string& arguments,
                       const std::string& input = "", const std::string& stdout_to = "") {
    return RunShell(target_command::ShellCommand(tool) + " " + arguments, input, stdout_to);
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace tool_run
