/*
 * Runs a real nginx from a configuration and document roots made in a temporary directory. The
 * constructor writes the files, starts the process and polls both ports until they accept, the
 * process ends or ten seconds pass. The outcome is kept in mReady, so a test asks available()
 * before constructing and ready() afterwards, with errors() giving nginx's log. Content passes
 * through the directory: page() puts files where port 80 serves them, and davFile() reads what
 * port 3000 stored.
 */
#pragma once

// The appliance's local web servers for tunnel tests, played by nginx from
// Debian's packages: the administration pages on 127.0.0.1:80 (files under
// www/) and WebDAV on 127.0.0.1:3000 (files under dav/, PUT allowed). The
// fixed ports need the test's own network namespace. Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Deadline.h"
#include "testsupport/ServerProcess.h"
#include "testsupport/TempDir.h"

namespace portaltest {

// Probes by making a full TCP connection and dropping it at once. If no socket can be had, connect
// fails on the bad descriptor and the answer is false.
inline bool canConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

class LocalWebServers {
public:
    static constexpr const char* kNginx = "/usr/sbin/nginx";
    static bool available() { return access(kNginx, X_OK) == 0; }

    LocalWebServers() {
        mDir.makeDir("www");
        mDir.makeDir("www/admingui");
        mDir.makeDir("dav");
        mDir.makeDir("tmp");
        const std::string d = mDir.path();
        // With daemon and master process off, nginx stays in the process that was started, so
        // running() speaks of the server itself. The temp paths keep its scratch files inside the
        // directory, and a body size limit of 0 turns off the check that would refuse large
        // uploads.
        mDir.write("nginx.conf",
                   "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                   "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log warn;\n"
                   "events { worker_connections 128; }\n"
                   "http {\n  access_log off;\n  client_max_body_size 0;\n"
                   "  client_body_temp_path " + d + "/tmp/body;\n"
                   "  proxy_temp_path " + d + "/tmp/proxy;\n"
                   "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
                   "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
                   "  scgi_temp_path " + d + "/tmp/scgi;\n"
                   "  server { listen 127.0.0.1:80; root " + d + "/www; }\n"
                   "  server { listen 127.0.0.1:3000; root " + d + "/dav;\n"
                   "    dav_methods PUT DELETE MKCOL; create_full_put_path on; }\n"
                   "}\n");
        // The -e option names the log used before the configuration is read, so errors() can show
        // startup failures too.
        std::vector<std::string> args = {kNginx, "-p", d, "-c", d + "/nginx.conf", "-e",
                                         d + "/error.log"};
        mServer.reset(new ServerProcess(args));
        Deadline deadline(std::chrono::seconds(10));
        while (!deadline.passed() && !(canConnect(80) && canConnect(3000))) {
            // A server that has exited won't open its ports, so the rest of the ten seconds isn't
            // waited out.
            if (!mServer->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Checked afresh, since the loop also ends on timeout or exit; the process must be running
        // as well, because some other server could be answering on these ports.
        mReady = mServer->running() && canConnect(80) && canConnect(3000);
    }
    LocalWebServers(const LocalWebServers&) = delete;
    LocalWebServers& operator=(const LocalWebServers&) = delete;

    bool ready() const { return mReady; }
    std::string errors() const { return readFile(mDir.file("error.log")); }
    // A file of the administration pages, at www/<name>.
    void page(const std::string& name, const std::string& content) {
        mDir.write("www/" + name, content);
    }
    std::string davFile(const std::string& name) const { return readFile(mDir.file("dav/" + name)); }
    std::string path(const std::string& name) const { return mDir.file(name); }

private:
    // Declared before mServer and so destroyed after it: the directory outlasts the process object
    // that uses it.
    TempDir mDir{"zylor-www"};
    std::unique_ptr<ServerProcess> mServer;
    bool mReady = false;
};

}  // namespace portaltest
