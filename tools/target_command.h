// How a program of this build starts a program of this build, itself included, in a process of
// its own: directly on a native build, and through the emulator on a cross build whose programs
// run here under one (32-bit ARM under qemu-arm). The kernel cannot run such a program by
// itself: started directly, it fails with "Exec format error".
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "target_emulator.h"

namespace target_command {

// The emulator's command line, or nothing when this program runs natively: on a native build,
// or on the target itself, where the emulator the build names is not installed.
inline std::vector<std::string> EmulatorPrefix() {
    std::vector<std::string> prefix;
    for (const char* const* argument = kEmulator; *argument != nullptr; ++argument) {
        prefix.emplace_back(*argument);
    }
    if (!prefix.empty() && access(prefix.front().c_str(), X_OK) != 0) {
        prefix.clear();
    }
    return prefix;
}

inline bool UnderEmulator() {
    return !EmulatorPrefix().empty();
}

// The path of this program's own executable, empty when it cannot be found. Under the emulator
// it is the emulated program's, not the emulator's.
inline std::string ThisProgram() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    path[length] = '\0';
    return path;
}

// The argument vector that starts `program` with `arguments`; its first entry is the file to
// execute.
inline std::vector<std::string> Command(const std::string& program,
                                        const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> command = EmulatorPrefix();
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// The same command as words for the shell, each quoted.
inline std::string ShellCommand(const std::string& program) {
    std::string line;
    for (const std::string& word : Command(program)) {
        line += line.empty() ? "'" : " '";
        for (char c : word) {
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        line += "'";
    }
    return line;
}

// Starts this program again with `arguments`, in this process's environment with `variables`
// (each NAME=VALUE) added: the child's process id, or -1 when it could not start.
inline pid_t SpawnThisProgram(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& variables) {
    std::vector<std::string> command = Command(ThisProgram(), arguments);
    std::vector<char*> argv;
    for (std::string& a : command) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    environment.insert(environment.end(), variables.begin(), variables.end());
    std::vector<char*> envp;
    for (std::string& v : environment) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    pid_t child = 0;
    return posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? child
                                                                                         : -1;
}

// The same, waiting for the child: its wait status, or -1 when it could not start.
inline int RunThisProgram(const std::vector<std::string>& arguments,
                          const std::vector<std::string>& variables) {
    const pid_t child = SpawnThisProgram(arguments, variables);
    int status = 0;
    return child != -1 && waitpid(child, &status, 0) == child ? status : -1;
}

}  // namespace target_command
