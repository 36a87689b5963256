/*
 * Shared base for the updater tests. UpdaterTest owns a temporary folder and, under it, an HTTPS
 * server and a minisign key. Its constructor fills an install folder with old programs. A test
 * calls publish or publish_good to serve a manifest and a signed package, builds an Updater with
 * config and make_updater, and then inspects what the recording sinks and hooks saw, the install
 * folder, and the programs the fake exec was asked to run. Every recorder locks its own mutex, so
 * a test can poll it with wait_for while another thread writes to it.
 */
#pragma once

// What the updater tests share: the local HTTPS server, a minisign key made for the test, an
// install folder with an "old version", and recording stand-ins for the application's status,
// progress and restart interfaces.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/update/https_server.h"
#include "desktop/update/tar_builder.h"
#include "desktop/update/test_tools.h"
#include "support/temp_folder.h"
#include "update/updater.h"

namespace quillnest::testing {

// Behaves as the state's update status does: an event only when the value changes.
class RecordingStatus : public update::StatusSink {
  public:
    // The value is returned by copy under the lock, so the caller never reads it while set changes
    // it.
    update::Status current() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void set(update::Status status) override {
        std::lock_guard lock(mutex_);
        // A status equal to the current one is dropped, so repeated identical updates yield one
        // event.
        if (status == now_)
            return;
        now_ = status;
        events_.push_back(std::move(status));
    }
    // Sets the starting status without recording an event, so a test can begin from any state and
    // see only later changes.
    void preset(update::Status status) {
        std::lock_guard lock(mutex_);
        now_ = std::move(status);
    }
    std::vector<update::Status> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    update::Status now_;
    std::vector<update::Status> events_;
};

class RecordingProgress : public update::ProgressSink {
  public:
    // Every call is kept, even repeats, unlike RecordingStatus.
    void update_progress(int percent) override {
        std::lock_guard lock(mutex_);
        percents_.push_back(percent);
    }
    std::vector<int> percents() {
        std::lock_guard lock(mutex_);
        return percents_;
    }

  private:
    std::mutex mutex_;
    std::vector<int> percents_;
};

// Keeps the names of the hook calls in the order they came, so a test can check the order lock,
// release, resume.
class RecordingHooks : public update::RestartHooks {
  public:
    void lock_before_exit() override { add("lock"); }
    void release_before_exec() override { add("release"); }
    void resume_after_failed_exec() override { add("resume"); }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void add(const char* call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

inline const char* state_name(update::Status::State state) {
    using S = update::Status::State;
    switch (state) {
        case S::Unknown:
            return "unknown";
        case S::Checking:
            return "checking";
        case S::UpToDate:
            return "up_to_date";
        case S::Available:
            return "available";
        case S::Installing:
            return "installing";
        case S::Failed:
            return "failed";
    }
    // This is reached only for a value outside the named states.
    return "?";
}

// "available 0.1.6", "failed 0.1.6: <message>", … for readable comparisons.
inline std::string describe(const update::Status& status) {
    // For example, Available with version 0.1.6 and notes x gives "available 0.1.6 notes=[x]".
    // Notes present but empty still print as "notes=[]", which keeps them apart from no notes at
    // all.
    std::string text = state_name(status.state);
    if (!status.version.empty())
        text += " " + status.version;
    if (status.notes)
        text += " notes=[" + *status.notes + "]";
    if (!status.message.empty())
        text += ": " + status.message;
    return text;
}

inline std::vector<std::string> describe(const std::vector<update::Status>& statuses) {
    std::vector<std::string> out;
    for (const auto& status : statuses)
        out.push_back(describe(status));
    return out;
}

// Polls until `done` holds; false when it still does not after `limit`.
template <class Predicate>
bool wait_for(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The predicate is tried before the deadline check, so a condition that already holds returns
    // true even with a zero limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline const std::string kOldProgram = "#!/bin/sh\necho old\n";
inline const std::string kNewProgram = "#!/bin/sh\necho new\n";

inline std::vector<TarEntry> program_folder(const std::string& program = kNewProgram) {
    // There is no entry for share itself, so share/notes.txt only lands if its parent folder is
    // made from the file's path.
    return {folder("./"), file("./Quillnest", program, 0755),
            file("./quillnest-desktop", program, 0755),
            file("./quillnest-native-host", "#!/bin/sh\necho host\n", 0755),
            file("./share/notes.txt", "release notes\n")};
}

inline std::string as_string(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

inline std::string signed_comment(const std::string& version) {
    // For version 0.1.6 this yields
    // "timestamp:1765000000\tfile:quillnest-0.1.6-linux-x86_64.tar.gz\tversion:0.1.6", fields
    // joined by tabs.
    return "timestamp:1765000000\tfile:quillnest-" + version +
           "-linux-x86_64.tar.gz\tversion:" + version;
}

class UpdaterTest : public ::testing::Test {
  protected:
    // Each of the three programs starts as the same executable old script, so a test can tell
    // untouched files from replaced ones.
    UpdaterTest() {
        std::filesystem::create_directories(app());
        for (const char* program : {"Quillnest", "quillnest-desktop", "quillnest-native-host"}) {
            write_file(app() / program, kOldProgram);
            std::filesystem::permissions(app() / program, std::filesystem::perms(0755));
        }
    }

    std::filesystem::path app() const { return temp_ / "install" / "app"; }
    std::filesystem::path install_parent() const { return temp_ / "install"; }

    update::UpdaterConfig config() {
        update::UpdaterConfig config;
        config.endpoint = server_.url("/latest.json");
        config.public_key = key_.pub_base64();
        config.current_version = "0.1.5";
        config.ca_bundle = server_.ca();
        config.product_host = "quillnest.test";
        config.layout = {app(), update::kProductPrograms, "Quillnest"};
        // Instead of replacing the test process, exec records the program and fails with ENOEXEC,
        // so the updater goes down its failed-exec path. The lock matters because the call may
        // come from another thread than the one reading execs().
        config.exec = [this](const std::filesystem::path& program) {
            std::lock_guard lock(exec_mutex_);
            execs_.push_back(program);
            return IoError::from_errno(ENOEXEC);
        };
        return config;
    }

    update::Updater make_updater(update::UpdaterConfig config) {
        return update::Updater(std::move(config), status_, progress_, hooks_);
    }

    // Publishes a release: the manifest at /latest.json, the package at /q.tar.gz.
    void publish(const std::string& version, const std::string& package,
                 const std::string& signature, nlohmann::json notes = nullptr,
                 nlohmann::json package_route = nlohmann::json::object()) {
        // The package file is rewritten on each call, so the last publish wins.
        write_file(temp_ / "server" / "q.tar.gz", package);
        nlohmann::json manifest = {
            {"version", version},
            {"notes", notes},
            {"pub_date", "2026-01-05T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", server_.url("/q.tar.gz")}, {"signature", base64_of(signature)}}}}}};
        // The file key is set last, so it overrides any file a caller puts in package_route; other
        // keys in it are kept. The signature is served base64-encoded, and notes default to JSON
        // null.
        package_route["file"] = (temp_ / "server" / "q.tar.gz").string();
        // The route table is replaced whole, so routes from earlier calls are gone.
        routes_ = {{"/latest.json", {{"body", manifest.dump()}}}, {"/q.tar.gz", package_route}};
        server_.set_routes(routes_);
    }

    // A good release: the package holds the programs and is signed for its version.
    void publish_good(const std::string& version = "0.1.6") {
        std::string package = as_string(make_tar_gz(program_folder()));
        publish(version, package, key_.sign(package, signed_comment(version)));
    }

    // The install folder's files and their contents, and whatever lies beside it.
    std::string install_snapshot() const {
        // The names beside the install folder come first, each ending in ";". Then every path
        // inside app follows as relative=content, with folders and other non-files given empty
        // content.
        std::string out;
        for (const auto& name : folder_names(install_parent()))
            out += name + ";";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(app()))
            out += entry.path().lexically_relative(app()).string() + "=" +
                   (entry.is_regular_file() ? read_file(entry.path()) : "") + ";";
        return out;
    }

    std::vector<std::filesystem::path> execs() {
        std::lock_guard lock(exec_mutex_);
        return execs_;
    }

    // Members are built in declaration order, so temp_ exists before server_ and key_ make their
    // folders under it.
    TempFolder temp_;
    HttpsServer server_{temp_ / "server"};
    MinisignKey key_{temp_ / "key"};
    nlohmann::json routes_;
    RecordingStatus status_;
    RecordingProgress progress_;
    RecordingHooks hooks_;
    std::mutex exec_mutex_;
    std::vector<std::filesystem::path> execs_;
};

}  // namespace quillnest::testing
