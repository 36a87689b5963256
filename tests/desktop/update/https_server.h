/*
 * Runs a Python HTTPS server as a child process for the updater tests, after openssl has made two
 * throwaway authorities in the given folder and a server certificate signed by the first. The
 * constructor builds the keys and certificates, writes an empty route table and then spawns the
 * script, reading its port from the first line it prints. The test and the script share the
 * folder: set_routes writes routes.json, release writes gate files, and requests and user_agent
 * read counts.json. The destructor closes the child's stdin, sends SIGTERM and waits for the child
 * to exit.
 */
#pragma once

// The updater tests' HTTPS server (https_server.py) with a test certificate authority made by
// openssl for this process: a server certificate for localhost and 127.0.0.1, and a second,
// unrelated authority for the "untrusted certificate" cases.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "desktop/update/test_tools.h"
#include "support/temp_folder.h"

namespace quillnest::testing {

class HttpsServer {
  public:
    // The order is needed: the server certificate is signed with ca.key, so the authorities are
    // made first, and routes.json exists before start spawns the server.
    explicit HttpsServer(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        make_authority("ca", "Quillnest Test CA");
        make_authority("other-ca", "Unrelated Test CA");
        write_file(folder_ / "server.ext",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n");
        must_run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", path("server.key"), "-out", path("server.csr"), "-subj",
                  "/CN=localhost"});
        // -CAcreateserial writes a serial file beside ca.pem, and the certificate is valid for two
        // days only.
        must_run({"openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
                  "-CAkey", path("ca.key"), "-CAcreateserial", "-out", path("server.pem"), "-days",
                  "2", "-extfile", path("server.ext")});
        set_routes(nlohmann::json::object());
        start();
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;
    // Each step runs only if start set the matching member; waitpid blocks until the child has
    // exited, so no zombie process is left.
    ~HttpsServer() {
        if (stdin_ >= 0)
            ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Lets the requests of routes with "wait_for": gate be answered.
    void release(const std::string& gate) { write_file(folder_ / gate, ""); }

    std::filesystem::path ca() const { return folder_ / "ca.pem"; }
    std::filesystem::path other_ca() const { return folder_ / "other-ca.pem"; }
    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

    // The table is written under a temporary name and then renamed over routes.json, so a reader
    // of routes.json sees either the whole old table or the whole new one, never a half-written
    // file.
    void set_routes(const nlohmann::json& routes) {
        write_file(folder_ / "routes.json.tmp", routes.dump());
        std::filesystem::rename(folder_ / "routes.json.tmp", folder_ / "routes.json");
    }

    // Returns 0 when the path has no entry, and also when counts.json is missing or unreadable,
    // because read_counts then returns an empty object.
    int requests(const std::string& path) const {
        auto counts = read_counts();
        return counts.contains(path) ? counts[path].get<int>() : 0;
    }

    // The user agent shares the counts object under the key "user-agent " followed by the path; an
    // empty string means there is no such key.
    std::string user_agent(const std::string& path) const {
        auto counts = read_counts();
        return counts.contains("user-agent " + path)
                   ? counts["user-agent " + path].get<std::string>()
                   : "";
    }

  private:
    // With exceptions turned off, bad JSON parses to a discarded value that is not an object, so a
    // missing, partly written or malformed file gives an empty object instead of throwing.
    nlohmann::json read_counts() const {
        std::ifstream in(folder_ / "counts.json");
        auto counts = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
        return counts.is_object() ? counts : nlohmann::json::object();
    }

    std::string path(const char* name) const { return (folder_ / name).string(); }

    // Makes a self-signed P-256 certificate, <name>.pem, and its key, <name>.key; CA:TRUE and
    // keyCertSign let it sign the server certificate.
    void make_authority(const std::string& name, const std::string& common_name) {
        must_run({"openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-keyout",
                  (folder_ / (name + ".key")).string(),
                  "-out",
                  (folder_ / (name + ".pem")).string(),
                  "-days",
                  "2",
                  "-subj",
                  "/CN=" + common_name,
                  "-addext",
                  "basicConstraints=critical,CA:TRUE",
                  "-addext",
                  "keyUsage=critical,keyCertSign"});
    }

    void start() {
        int to_child[2], from_child[2];
        // O_CLOEXEC keeps the parent's ends out of the child; dup2 onto 0 and 1 gives the child
        // its own copies, which stay open across exec.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        const std::string script =
            std::string(QUILLNEST_SOURCE_DIR) + "/tests/desktop/update/https_server.py";
        const std::string folder = folder_.string();
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(folder.c_str()), nullptr};
        // posix_spawn returns an error number and does not set errno, hence the check of spawned.
        int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        stdin_ = to_child[1];
        if (spawned != 0)
            throw std::runtime_error("could not start the test server");
        std::string line;
        char c;
        // Reads one byte at a time up to the first newline; it stops early on end of file or
        // error, and stoi then throws on an empty or non-numeric line.
        while (::read(from_child[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(from_child[0]);
        port_ = std::stoi(line);
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace quillnest::testing
