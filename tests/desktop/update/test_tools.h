#pragma once

// Running the outside tools the updater tests use (minisign, openssl), without a shell.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_folder.h"

extern char** environ;

namespace quillnest::testing {

// Runs the program (searched on PATH) with the arguments; its output goes to /dev/null. Gives
// the exit status, or -1 when it could not run.
inline int run_tool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void must_run(const std::vector<std::string>& argv) {
    if (run_tool(argv) != 0)
        throw std::runtime_error("tool failed: " + argv[0] + " " +
                                 (argv.size() > 1 ? argv[1] : ""));
}

inline std::string base64_of(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                          std::uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out.push_back(kAlphabet[(n >> shift) & 63]);
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        if (rest == 2)
            n |= std::uint8_t(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// A minisign key pair made by Debian's minisign for this test, without a password.
class MinisignKey {
  public:
    explicit MinisignKey(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        must_run({"minisign", "-G", "-W", "-f", "-p", pub().string(), "-s", secret().string()});
    }
    std::filesystem::path pub() const { return folder_ / "key.pub"; }
    std::filesystem::path secret() const { return folder_ / "key.sec"; }
    std::string pub_text() const { return read_file(pub()); }
    std::string pub_base64() const { return base64_of(pub_text()); }

    // The .minisig text for the bytes, with the given trusted comment.
    std::string sign(std::string_view bytes, const std::string& trusted_comment,
                     bool legacy = false) const {
        const auto file = folder_ / "signed.bin";
        write_file(file, bytes);
        std::vector<std::string> argv = {"minisign", "-S",          "-s", secret().string(),
                                         "-m",       file.string(), "-t", trusted_comment};
        if (legacy)
            argv.push_back("-l");
        must_run(argv);
        return read_file(folder_ / "signed.bin.minisig");
    }

    // Debian's minisign judging a signature: the peer our verifier must agree with.
    bool tool_verifies(std::string_view bytes, const std::string& signature) const {
        write_file(folder_ / "checked.bin", bytes);
        write_file(folder_ / "checked.bin.minisig", signature);
        return run_tool({"minisign", "-V", "-q", "-p", pub().string(), "-m",
                         (folder_ / "checked.bin").string()}) == 0;
    }

  private:
    std::filesystem::path folder_;
};

}  // namespace quillnest::testing
