/*
 * Scenario text passes between files and strings here, with failures reported to the caller by a
 * bool or an empty path. Reading opens a descriptor, rejects a folder, then appends pieces to the
 * caller's string until end of input or the size limit. The temporary-file route first creates a
 * uniquely named file, then reuses the plain writer to fill it by path.
 */
#include "tools/scenario/scenario_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tools/scenario/scenario.h"

namespace sim::tool {
namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

// Closes what it opened, on every path out.
class InputFile {
  public:
    // Standard input is borrowed, so the destructor leaves it open; a file opened here is closed
    // even when the read is refused.
    explicit InputFile(const std::string& path)
        : fd_(path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC)),
          owned_(path != "-") {}
    ~InputFile() {
        if (owned_ && fd_ >= 0) {
            close(fd_);
        }
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    int Fd() const { return fd_; }

  private:
    int fd_;
    bool owned_;
};

}  // namespace

bool ReadScenarioFile(const std::string& path, std::string* text, std::string* error) {
    const std::string name = path == "-" ? std::string("from standard input") : path;
    // The argument becomes a string before the body runs, so errno is read before building the
    // message can change it.
    auto fail = [&](const std::string& why) {
        *error = "cannot read the scenario " + name + ": " + why;
        return false;
    };
    InputFile file(path);
    if (file.Fd() < 0) {
        return fail(std::strerror(errno));
    }
    struct stat info = {};
    if (fstat(file.Fd(), &info) != 0) {
        return fail(std::strerror(errno));
    }
    // Opening a folder read-only succeeds, so only this check gives it a plain reason.
    if (S_ISDIR(info.st_mode)) {
        return fail("it is a folder, not a file");
    }
    text->clear();
    char piece[kReadPiece];
    // Each pass reads at least one byte or ends, so the size limit bounds the loop.
    for (;;) {
        const ssize_t n = read(file.Fd(), piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::strerror(errno));
        }
        if (n == 0) {
            return true;
        }
        // Tested before appending, so the text never outgrows the limit: exactly 67108864 bytes
        // pass, one more is refused.
        if (text->size() + static_cast<std::size_t>(n) > kMaxScenarioBytes) {
            text->clear();
            return fail("it is larger than the limit of " + std::to_string(kMaxScenarioBytes) +
                        " bytes");
        }
        text->append(piece, static_cast<std::size_t>(n));
    }
}

bool WriteScenarioFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so a full disk shows in the stream state tested next.
    file.close();
    return static_cast<bool>(file);
}

std::string SaveToTemporaryFile(const std::string& prefix, const std::string& text,
                                std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    // mkstemps replaces the six X's in place; its 4 is the length of ".scn", which must stay last.
    std::string path =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX.scn";
    // Made here, with a name of its own, so that no file another user put in its way is written.
    const int fd = mkstemps(path.data(), 4);
    if (fd < 0) {
        *error = "cannot make a file in " + path.substr(0, path.rfind('/')) + ": " +
                 std::strerror(errno);
        return {};
    }
    close(fd);
    if (!WriteScenarioFile(path, text)) {
        *error = "cannot write " + path;
        // A failed write leaves no partial file behind.
        std::remove(path.c_str());
        return {};
    }
    return path;
}

}  // namespace sim::tool
