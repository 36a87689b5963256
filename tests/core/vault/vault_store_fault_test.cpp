// Every step of every vault store operation, failed in turn.
//
// Each operation runs in vault_store_driver under the fault shim: first without a failure, to
// count its open, write, fsync, rename and link calls, then once for each of those calls
// failing with ENOSPC, with EIO and, for writes, cut short. After each run the folder is checked
// against what the operation reported: the vault opens with its password and the newest saved
// contents, nothing the user had is gone, no temporary file is left, and no file is readable by
// anyone but its owner.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>

#include "support/child_output.h"
#include "support/temp_folder.h"
#include "vault/vault_store.h"
#include "vault_test_support.h"

namespace quillnest {
namespace {

namespace fs = std::filesystem;
using testing::kTestKdf;
using testing::kTestPassword;
using testing::TempFolder;

constexpr std::string_view kBackupPassword = "backup password";
constexpr const char* kKinds[] = {"open", "write", "fsync", "rename", "link"};

std::string sealed(std::string_view title, std::string_view password = kTestPassword) {
    auto vault = create_vault(password, kTestKdf);
    vault->data.entries.push_back(testing::make_entry("1", title));
    auto bytes = seal_vault(*vault);
    return std::string(bytes->begin(), bytes->end());
}

std::string damaged(const std::string& bytes) {
    auto file = testing::file_json(testing::text_bytes(bytes));
    auto cipher = testing::unbase64(testing::text_member(file["payload"], "ciphertext"));
    cipher[100] ^= 0x40;
    file["payload"]["ciphertext"] = testing::base64(cipher.data(), cipher.size());
    auto out = testing::file_bytes(file);
    return std::string(out.begin(), out.end());
}

// The vaults the scenarios lay out, sealed once.
struct Vaults {
    std::string old_vault = sealed("old");
    std::string older = sealed("older");
    std::string newer = sealed("new");
    std::string broken = damaged(sealed("damaged"));
    std::string backup = sealed("backup", kBackupPassword);
};

const Vaults& vaults() {
    static const Vaults instance;
    return instance;
}

// One run's folder, and what the driver answered.
struct Run {
    fs::path folder;
    std::string answer;  // "ok ..." or "error <message>"

    fs::path p() const { return folder / "vault.quillnest"; }
    fs::path new_copy() const { return folder / "vault.quillnest.new"; }
    fs::path previous() const { return folder / "vault.quillnest.previous"; }
    bool ok() const { return answer.starts_with("ok"); }
    bool says(std::string_view word) const {
        return (" " + answer + " ").find(" " + std::string(word) + " ") != std::string::npos;
    }
};

std::optional<std::string> bytes_of(const fs::path& path) {
    if (!fs::is_regular_file(fs::symlink_status(path)))
        return std::nullopt;
    return testing::read_file(path);
}

void put(const fs::path& path, std::string_view bytes) {
    testing::write_file(path, bytes);
    ::chmod(path.c_str(), 0600);
}

// True when some file in the folder holds exactly these bytes.
bool kept_somewhere(const fs::path& folder, const std::string& bytes) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && testing::read_file(entry.path()) == bytes)
            return true;
    }
    return false;
}

std::string title_after_open(const fs::path& p, std::string_view password = kTestPassword) {
    auto opened = open_vault(p, password);
    if (!opened)
        return opened.error().message();
    return std::string(opened->vault.data.entries.at(0).title.view());
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Files and folders anyone but the owner may read, and temporaries left behind.
std::vector<std::string> loose_files(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        const auto name = entry.path().filename().string();
        if ((info.st_mode & 077) != 0)
            found.push_back(name + " has mode " + octal(info.st_mode & 0777));
        if (name.find(".tmp-") != std::string::npos)
            found.push_back(name + " is a temporary");
    }
    return found;
}

struct Scenario {
    const char* name;
    const char* operation;
    std::function<void(const Run&)> lay_out;
    std::function<void(const Run&)> check;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> list = {
        {"save over a vault", "save",
         [](const Run& r) {
             put(r.p(), vaults().old_vault);
             put(r.previous(), vaults().older);
         },
         [](const Run& r) {
             if (r.ok()) {
                 EXPECT_EQ(bytes_of(r.previous()), vaults().old_vault);
                 EXPECT_EQ(title_after_open(r.p()), "saved");
             } else {
                 EXPECT_EQ(bytes_of(r.p()), vaults().old_vault) << "a failed save leaves P";
                 EXPECT_EQ(title_after_open(r.p()), "old");
             }
         }},
        {"first save", "first-save", [](const Run&) {},
         [](const Run& r) {
             if (r.ok()) {
                 EXPECT_EQ(title_after_open(r.p()), "saved");
             } else {
                 EXPECT_FALSE(fs::exists(r.p()));
                 // Either nothing was saved or the whole new file waits in P.new.
                 const auto title = title_after_open(r.p());
                 EXPECT_TRUE(title == "No vault was found." || title == "saved") << title;
             }
         }},
        {"open a damaged vault with a new copy", "open",
         [](const Run& r) {
             put(r.p(), vaults().broken);
             put(r.new_copy(), vaults().newer);
             put(r.previous(), vaults().older);
         },
         [](const Run& r) {
             EXPECT_TRUE(kept_somewhere(r.folder, vaults().broken)) << "the damaged file is kept";
             EXPECT_EQ(bytes_of(r.previous()), vaults().older);
             if (r.ok()) {
                 EXPECT_TRUE(r.answer.starts_with("ok new new"));
             }
             if (!r.ok() || r.says("unwritten")) {
                 EXPECT_EQ(bytes_of(r.p()), vaults().broken) << "P is left as it was";
                 EXPECT_EQ(bytes_of(r.new_copy()), vaults().newer) << "nothing is removed";
             } else {
                 EXPECT_EQ(bytes_of(r.p()), vaults().newer);
                 // P.new goes once the recovery is surely on the disk.
                 EXPECT_EQ(bytes_of(r.new_copy()),
                           r.says("unflushed") ? std::optional(vaults().newer) : std::nullopt);
             }
             EXPECT_EQ(title_after_open(r.p()), "new");
         }},
        {"open a missing vault from the previous copy", "open",
         [](const Run& r) { put(r.previous(), vaults().older); },
         [](const Run& r) {
             EXPECT_EQ(bytes_of(r.previous()), vaults().older);
             if (r.ok()) {
                 EXPECT_TRUE(r.answer.starts_with("ok previous older"));
             }
             if (!r.ok() || r.says("unwritten")) {
                 EXPECT_FALSE(fs::exists(r.p()));
             } else {
                 EXPECT_EQ(bytes_of(r.p()), vaults().older);
             }
             EXPECT_EQ(title_after_open(r.p()), "older");
         }},
        {"backup", "backup", [](const Run& r) { put(r.p(), vaults().old_vault); },
         [](const Run& r) {
             EXPECT_EQ(bytes_of(r.p()), vaults().old_vault);
             const auto backup = r.folder / "backups" / "mine.quillnest";
             // A failed backup is absent or whole, never a torn file.
             if (r.ok() || fs::exists(backup)) {
                 EXPECT_EQ(title_after_open(backup), "old");
             }
         }},
        {"restore", "restore",
         [](const Run& r) {
             put(r.p(), vaults().old_vault);
             put(r.new_copy(), "stale");
             put(r.folder / "backup.quillnest", vaults().backup);
         },
         [](const Run& r) {
             EXPECT_TRUE(kept_somewhere(r.folder, vaults().old_vault)) << "the replaced vault";
             if (r.ok()) {
                 EXPECT_EQ(bytes_of(r.p()), vaults().backup);
                 EXPECT_EQ(fs::exists(r.new_copy()), r.says("unflushed"));
                 EXPECT_EQ(title_after_open(r.p(), kBackupPassword), "backup");
             } else {
                 EXPECT_EQ(bytes_of(r.p()), vaults().old_vault);
                 EXPECT_EQ(title_after_open(r.p()), "old");
             }
         }},
        {"set aside", "aside",
         [](const Run& r) {
             put(r.p(), vaults().old_vault);
             put(r.new_copy(), vaults().newer);
             put(r.previous(), vaults().older);
         },
         [](const Run& r) {
             for (const auto* bytes : {&vaults().old_vault, &vaults().newer, &vaults().older}) {
                 EXPECT_TRUE(kept_somewhere(r.folder, *bytes));
             }
             if (r.ok()) {
                 EXPECT_FALSE(vault_exists(r.p()));
             } else {
                 // P is moved last: a failure never leaves an older copy to be opened instead.
                 EXPECT_EQ(title_after_open(r.p()), "old");
             }
         }},
        {"set aside without a vault file", "aside",
         [](const Run& r) {
             put(r.new_copy(), vaults().newer);
             put(r.previous(), vaults().older);
         },
         [](const Run& r) {
             if (r.ok()) {
                 EXPECT_FALSE(vault_exists(r.p()));
             } else {
                 EXPECT_EQ(title_after_open(r.p()), "new") << "P.new is newer than P.previous";
             }
         }},
    };
    return list;
}

struct Fault {
    std::string kind;  // empty: none
    int nth = 0;
    std::string error;  // ENOSPC, EIO or short
};

// Runs the driver in the folder and gives its output line.
std::string run_driver(const fs::path& folder, const char* operation, const Fault& fault,
                       mode_t umask_value = 022) {
    int out[2];
    if (::pipe(out) != 0)
        return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::umask(umask_value);
        ::setenv("LD_PRELOAD", QUILLNEST_FAULT_SHIM, 1);
        ::setenv("QUILLNEST_FAULT_CALL", fault.kind.c_str(), 1);
        ::setenv("QUILLNEST_FAULT_NTH", std::to_string(fault.nth).c_str(), 1);
        ::setenv("QUILLNEST_FAULT_ERRNO", fault.error.empty() ? "EIO" : fault.error.c_str(), 1);
        ::execl(QUILLNEST_VAULT_STORE_DRIVER, QUILLNEST_VAULT_STORE_DRIVER, folder.c_str(),
                operation, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line = testing::read_until_closed(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "driver failed with status " + std::to_string(status) + ": " + line;
    }
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

struct Parsed {
    bool fired = false;
    std::map<std::string, int> counts;
    std::string answer;
};

std::optional<Parsed> parse(const std::string& line) {
    static const std::regex pattern(
        R"(fired=([01]) open=(\d+) write=(\d+) fsync=(\d+) rename=(\d+) link=(\d+) \| (.*))");
    std::smatch m;
    if (!std::regex_match(line, m, pattern))
        return std::nullopt;
    Parsed parsed;
    parsed.fired = m[1] == "1";
    for (int i = 0; i < 5; ++i)
        parsed.counts[kKinds[i]] = std::stoi(m[i + 2]);
    parsed.answer = m[7];
    return parsed;
}

// Lays the scenario out in a fresh folder, runs it with the fault and checks the outcome.
// Gives the call counts of the run.
std::map<std::string, int> run_case(const Scenario& scenario, const Fault& fault,
                                    mode_t umask_value = 022) {
    TempFolder tmp;
    Run run{tmp.path(), {}};
    scenario.lay_out(run);
    const std::string line = run_driver(tmp.path(), scenario.operation, fault, umask_value);
    auto parsed = parse(line);
    const std::string label =
        std::string(scenario.name) + ", " +
        (fault.kind.empty() ? std::string("no failure")
                            : fault.kind + " #" + std::to_string(fault.nth) + " " + fault.error) +
        ", umask " + octal(umask_value) + ": " + line;
    SCOPED_TRACE(label);
    if (!parsed) {
        ADD_FAILURE() << "unexpected driver output";
        return {};
    }
    EXPECT_EQ(parsed->fired, !fault.kind.empty()) << "the failure hit a call of the operation";
    if (fault.kind.empty() || fault.error == "short") {
        EXPECT_TRUE(parsed->answer.starts_with("ok")) << "nothing failed";
    }
    run.answer = parsed->answer;
    EXPECT_EQ(loose_files(tmp.path()), std::vector<std::string>{});
    scenario.check(run);
    return parsed->counts;
}

TEST(VaultStoreFaults, EveryStepOfEveryOperationFailsSafely) {
    int runs = 0;
    for (const auto& scenario : scenarios()) {
        const auto counts = run_case(scenario, {});
        for (const char* kind : kKinds) {
            const int steps = counts.count(kind) ? counts.at(kind) : 0;
            for (int nth = 1; nth <= steps; ++nth) {
                for (const char* error : {"ENOSPC", "EIO", "short"}) {
                    if (std::string(error) == "short" && std::string(kind) != "write")
                        continue;
                    run_case(scenario, {kind, nth, error});
                    ++runs;
                }
            }
        }
    }
    std::printf("%d failures injected\n", runs);
    EXPECT_GT(runs, 100);
}

TEST(VaultStoreFaults, FilesArePrivateUnderEveryUmask) {
    for (const auto& scenario : scenarios()) {
        for (mode_t mask : {0000, 0022, 0077, 0277, 0777})
            run_case(scenario, {}, mask);
    }
}

}  // namespace
}  // namespace quillnest
