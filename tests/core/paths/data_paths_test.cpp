/*
 * Checks how the program names its per-user pipe and socket and where it keeps its data. pipe_name
 * joins a fixed prefix and a user part taken from USERNAME or USER and passed through
 * sanitize_pipe_user. When QUILLNEST_DATA_DIR is set, it also adds a hyphen and eight hex digits
 * hashed from that value. data_dir picks a folder from the environment, and vault_path and
 * settings_path join file names to it. socket_path places the pipe name's leaf in a runtime or
 * temporary folder that create_socket_dir and check_socket_dir keep private to its owner.
 */
#include "paths/data_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/temp_folder.h"

namespace quillnest {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;
using Env = std::optional<std::string>;
// kUnset makes ScopedEnv remove the variable, while "" sets it empty; the two differ, as in "set
// but empty", where an empty USERNAME still wins over USER and leaves no user part at all.
constexpr std::nullopt_t kUnset = std::nullopt;

struct PipeCase {
    const char* label;
    Env username;
    Env user;
    Env data_dir;
    std::string expected;
};

TEST(PipeName, UserPartAndDataFolderSuffix) {
    // In C++ source this is the 22-byte text \\.\pipe\quillnest-v1-: 9 bytes of pipe namespace
    // plus 13 of prefix.
    const std::string prefix = "\\\\.\\pipe\\quillnest-v1-";
    // Seventy letters pass the 64-character cap, so the expected user part is cut and lowered to
    // 64 "a".
    const std::string long_name(70, 'A');
    const PipeCase cases[] = {
        {"spaces", "Admin User", kUnset, kUnset, prefix + "admin_user"},
        {"non-ASCII letter and dot", "Zoë.M", kUnset, kUnset, prefix + "zo__m"},
        {"70 characters keep 64", long_name, kUnset, kUnset, prefix + std::string(64, 'a')},
        {"USER when USERNAME is unset", kUnset, "alice", kUnset, prefix + "alice"},
        {"USERNAME before USER", "Bob", "alice", kUnset, prefix + "bob"},
        {"neither set", kUnset, kUnset, kUnset, prefix + "user"},
        {"set but empty", "", "alice", kUnset, prefix},
        {"not valid UTF-8", "b\xFFob", "alice", kUnset, prefix + "user"},
        {"empty data folder", "Admin User", kUnset, "", prefix + "admin_user-811c9dc5"},
        {"data folder a", "Admin User", kUnset, "a", prefix + "admin_user-e40c292c"},
        {"data folder not UTF-8 hashes U+FFFD", "x", kUnset, "\xFF", prefix + "x-03479c4a"},
        {"longest name", long_name, kUnset, "a", prefix + std::string(64, 'a') + "-e40c292c"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so each case's three variables are restored before the next
        // case sets its own.
        ScopedEnv username("USERNAME", c.username), user("USER", c.user),
            data("QUILLNEST_DATA_DIR", c.data_dir);
        EXPECT_EQ(pipe_name(), c.expected) << c.label;
    }
    EXPECT_EQ(prefix.size(), 22u);
    // The longest case worked out: 22 prefix + 64 user + 9 for "-e40c292c" = 95 bytes.
    EXPECT_EQ((prefix + std::string(64, 'a') + "-e40c292c").size(), 95u);
}

// Lowers ASCII letters, keeps digits and "_", and turns every other character into one "_",
// whether it is a whole UTF-8 sequence, a cut one or a byte that cannot start one. The cap counts
// output characters: 63 "x" plus two "É" map to 65, which are cut to 63 "x" and one "_".
TEST(PipeName, SanitiseMapsEachCharacterToOne) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zoë.M", "zo__m"},
        {"ÄBC-09_z", "_bc_09_z"},
        {"a\xF0\x9F\x94\x91" "b", "a_b"},      // a four-byte character is one "_"
        {"a\xE2\x82" "b", "a_b"},              // a cut sequence is one "_"
        {"\xC0\xAF", "__"},                    // bytes that never start a character
        {"", ""},
        {std::string(63, 'x') + "ÉÉ", std::string(63, 'x') + "_"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(sanitize_pipe_user(input), expected) << input;
    }
}

// QUILLNEST_DATA_DIR is taken verbatim, even empty or with a trailing slash. Otherwise an absolute
// XDG_DATA_HOME plus "Quillnest" is used, then an absolute HOME plus ".local/share/Quillnest", and
// last the temporary folder plus "Quillnest-<uid>".
TEST(DataDir, EnvironmentOrder) {
    TempFolder tmp;
    const std::string uid = std::to_string(::getuid());
    struct Case {
        const char* label;
        Env data_dir, xdg, home;
        std::string expected;
    } cases[] = {
        {"QUILLNEST_DATA_DIR as it is", "/srv/q/", "/x", "/h", "/srv/q/"},
        {"empty QUILLNEST_DATA_DIR", "", "/x", "/h", ""},
        {"XDG_DATA_HOME", kUnset, "/x", "/h", "/x/Quillnest"},
        {"HOME when XDG_DATA_HOME is empty", kUnset, "", "/h", "/h/.local/share/Quillnest"},
        {"HOME when XDG_DATA_HOME is relative", kUnset, "rel", "/h",
         "/h/.local/share/Quillnest"},
        {"temporary folder last", kUnset, kUnset, kUnset,
         (tmp.path() / ("Quillnest-" + uid)).string()},
        {"relative HOME does not count", kUnset, kUnset, "h",
         (tmp.path() / ("Quillnest-" + uid)).string()},
    };
    // TMPDIR points at a private folder so the last fallback has a known place in every case.
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    for (const auto& c : cases) {
        ScopedEnv data("QUILLNEST_DATA_DIR", c.data_dir), xdg("XDG_DATA_HOME", c.xdg),
            home("HOME", c.home);
        EXPECT_EQ(data_dir().string(), c.expected) << c.label;
        EXPECT_EQ(vault_path(), data_dir() / "vault.quillnest") << c.label;
        EXPECT_EQ(settings_path(), data_dir() / "settings.json") << c.label;
    }
    // An empty data folder leaves both file paths relative, so they resolve against the current
    // folder.
    ScopedEnv empty("QUILLNEST_DATA_DIR", "");
    EXPECT_EQ(vault_path().string(), "vault.quillnest");
    EXPECT_EQ(settings_path().string(), "settings.json");
}

TEST(SocketPath, RuntimeFolderThenTemporaryFolder) {
    TempFolder tmp;
    // QUILLNEST_DATA_DIR is unset so the socket leaf carries no hash suffix.
    ScopedEnv username("USERNAME", "Admin User"), data("QUILLNEST_DATA_DIR", kUnset),
        tmpdir("TMPDIR", tmp.path().string());
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(socket_path().string(), "/run/user/1000/quillnest/quillnest-v1-admin_user");
    }
    ScopedEnv runtime("XDG_RUNTIME_DIR", kUnset);
    EXPECT_EQ(socket_dir(), tmp.path() / ("quillnest-" + std::to_string(::getuid())));
    EXPECT_EQ(socket_path(), socket_dir() / "quillnest-v1-admin_user");
}

// A Unix socket address holds 108 bytes including its closing NUL, so 107 bytes of path is the
// most that fits. Past that, the leaf becomes "quillnest-v1-" plus 16 hex digits of a hash of the
// full pipe name.
TEST(SocketPath, TooLongForASocketAddressUsesTheHash) {
    const std::string name = "\\\\.\\pipe\\quillnest-v1-admin_user";
    // Folder of 83 bytes + "/" + 23-byte leaf = 107 bytes: fits exactly; one more does not.
    std::filesystem::path edge = "/" + std::string(82, 'e');
    EXPECT_EQ(socket_path_in(edge, name), edge / "quillnest-v1-admin_user");
    EXPECT_EQ(socket_path_in(edge, name).string().size(), 107u);
    std::filesystem::path over = "/" + std::string(83, 'o');
    // sha256("\\.\pipe\quillnest-v1-admin_user") starts 4c9f8c0167350066.
    EXPECT_EQ(socket_path_in(over, name), over / "quillnest-v1-4c9f8c0167350066");
}

// create_socket_dir makes the folder 0700 and accepts one that already exists privately.
// check_socket_dir rejects a missing path with ENOENT, as well as a symbolic link even to a
// private folder, a non-directory, any group or other permission bits and a foreign owner.
TEST(SocketDir, CreatedPrivateAndCheckedBeforeUse) {
    TempFolder tmp;
    auto folder = tmp / "sockets";
    ASSERT_TRUE(create_socket_dir(folder));
    struct stat info{};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(create_socket_dir(folder)) << "an existing private folder is fine";
    EXPECT_TRUE(check_socket_dir(folder));

    EXPECT_EQ(check_socket_dir(tmp / "missing").error().code(), ENOENT);

    ASSERT_EQ(::symlink(folder.c_str(), (tmp / "link").c_str()), 0);
    EXPECT_EQ(check_socket_dir(tmp / "link").error().text(), "the socket folder is a symbolic link");
    // Creating refuses the link too, although it points at a valid private folder.
    EXPECT_FALSE(create_socket_dir(tmp / "link"));

    testing::write_file(tmp / "file", "x");
    EXPECT_EQ(check_socket_dir(tmp / "file").error().text(),
              "the socket folder is not a directory");

    ASSERT_EQ(::mkdir((tmp / "open").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((tmp / "open").c_str(), 0750), 0);
    EXPECT_EQ(check_socket_dir(tmp / "open").error().text(),
              "the socket folder is open to other users");

    // Only root may hand a folder to another owner, so this case runs only as root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir((tmp / "theirs").c_str(), 0700), 0);
        ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(check_socket_dir(tmp / "theirs").error().text(),
                  "the socket folder belongs to another user");
    }
}

}  // namespace
}  // namespace quillnest
