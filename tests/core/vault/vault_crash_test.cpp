// A saving process killed at random moments must leave a vault that opens, with either the
// content of its last finished save or of the save it was in the middle of.
//
// Each round forks a child that saves the open vault in a loop, one generation after another,
// and reports every finished save through a pipe; the parent kills it with SIGKILL and opens
// the vault, as the program would at its next start. Most rounds kill after a random delay
// scaled to how long a save takes on this machine; every few rounds the parent instead stops
// the child until it catches it with P.new on disk, so kills inside a save happen however
// slow or busy the machine is.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "support/temp_folder.h"
#include "vault/vault_store.h"
#include "vault_test_support.h"

namespace quillnest {
namespace {

namespace fs = std::filesystem;
using testing::kTestKdf;
using testing::kTestPassword;

constexpr int kRounds = 250;
constexpr int kCaughtWritingEvery = 5;
constexpr auto kMinDelayRange = std::chrono::microseconds(25000);
constexpr auto kCatchLimit = std::chrono::seconds(120);
// Big enough that a save spends a while writing, small enough for quick rounds.
constexpr std::size_t kNotesBytes = 48 * 1024;

// Generation g holds 1 + g % 5 entries, each naming g, so a mix of two saves would show.
void fill_generation(UnlockedVault& vault, std::uint64_t generation) {
    vault.data.entries.clear();
    for (std::uint64_t i = 0; i <= generation % 5; ++i) {
        VaultEntry entry = testing::make_entry(std::to_string(i), "generation " +
                                                                      std::to_string(generation));
        entry.notes = std::string(kNotesBytes, static_cast<char>('a' + generation % 26));
        vault.data.entries.push_back(std::move(entry));
    }
}

// The generation a vault holds, or -1 when its entries do not agree on one.
std::int64_t generation_of(const UnlockedVault& vault) {
    const auto& entries = vault.data.entries;
    if (entries.empty()) return -1;
    std::string title(entries[0].title.view());
    std::int64_t generation = std::stoll(title.substr(title.find(' ') + 1));
    if (entries.size() != 1 + static_cast<std::size_t>(generation) % 5) return -1;
    for (const auto& entry : entries) {
        if (entry.title != title) return -1;
        if (entry.notes.size() != kNotesBytes) return -1;
    }
    return generation;
}

[[noreturn]] void save_forever(const fs::path& path, UnlockedVault& vault,
                               std::uint64_t generation, int report) {
    for (;;) {
        ++generation;
        fill_generation(vault, generation);
        if (!save_vault(path, vault)) _exit(2);
        if (::write(report, &generation, sizeof generation) != sizeof generation) _exit(3);
    }
}

// Stops the child at short random intervals until it is caught between creating P.new and
// renaming it over P, then kills it there. False when the limit passes first.
bool kill_while_writing(pid_t child, const fs::path& path, std::mt19937& random) {
    std::uniform_int_distribution<int> pause(0, 2000);
    const auto new_copy = vault_sibling_path(path, ".new");
    const auto limit = std::chrono::steady_clock::now() + kCatchLimit;
    while (std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        ::kill(child, SIGSTOP);
        int status = 0;
        if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) return false;
        if (fs::exists(new_copy)) {
            ::kill(child, SIGKILL);
            return true;
        }
        ::kill(child, SIGCONT);
    }
    ::kill(child, SIGKILL);
    return false;
}

TEST(CrashSafety, KilledSavesLeaveTheOldOrTheNewVault) {
    testing::TempFolder tmp;
    const auto path = tmp / "vault.quillnest";
    {
        auto vault = create_vault(kTestPassword, kTestKdf);
        ASSERT_TRUE(vault);
        fill_generation(*vault, 0);
        ASSERT_TRUE(save_vault(path, *vault));
    }

    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // A random kill should fall anywhere in a save, and a save on a slow disk or a busy
    // machine takes far longer than on a quiet one: the delays span a few saves as timed here.
    std::chrono::microseconds save_time;
    {
        auto vault = open_vault(path, kTestPassword);
        ASSERT_TRUE(vault);
        fill_generation(vault->vault, 4);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(save_vault(tmp / "timed.quillnest", vault->vault));
        save_time = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
    }
    const auto delay_range = std::max(kMinDelayRange, 3 * save_time);
    std::uniform_int_distribution<std::int64_t> delay(0, delay_range.count());

    std::uint64_t confirmed = 0;  // the last generation whose save finished
    int interrupted = 0;          // rounds killed while P.new was on disk
    for (int round = 0; round < kRounds; ++round) {
        auto opened = open_vault(path, kTestPassword);
        ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().message();
        std::int64_t found = generation_of(opened->vault);
        ASSERT_GE(found, 0) << "round " << round << ": entries from two saves";
        ASSERT_TRUE(static_cast<std::uint64_t>(found) == confirmed ||
                    static_cast<std::uint64_t>(found) == confirmed + 1)
            << "round " << round << ": found generation " << found << ", last finished save "
            << confirmed;
        confirmed = static_cast<std::uint64_t>(found);

        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            save_forever(path, opened->vault, confirmed, report[1]);
        }
        ::close(report[1]);
        if (round % kCaughtWritingEvery == 0) {
            if (!kill_while_writing(child, path, random)) {
                ::waitpid(child, nullptr, 0);
                FAIL() << "round " << round << ": the saving child never had P.new on disk";
            }
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "round " << round << ": the saving child stopped by itself, status " << status;
        if (fs::exists(vault_sibling_path(path, ".new"))) ++interrupted;

        std::uint64_t finished;
        while (::read(report[0], &finished, sizeof finished) == sizeof finished) {
            confirmed = finished;
        }
        ::close(report[0]);
    }
    auto last = open_vault(path, kTestPassword);
    ASSERT_TRUE(last);
    EXPECT_GE(generation_of(last->vault), static_cast<std::int64_t>(confirmed));
    std::printf("%d kills, %d in the middle of writing, %llu saves finished, one save %lld us\n",
                kRounds, interrupted, static_cast<unsigned long long>(confirmed),
                static_cast<long long>(save_time.count()));
    EXPECT_GT(interrupted, 0) << "no kill landed inside a save";
}

}  // namespace
}  // namespace quillnest
