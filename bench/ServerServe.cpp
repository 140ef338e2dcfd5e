// Serves a folder with the application's loopback server until killed; the
// load script measures it. Usage: tovren_serve <web folder> <port> [--no-peer-check]
// (--no-peer-check: serve without asking who owns each peer, to measure what
// the check costs).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "server/ServerSettings.h"
#include "server/http/SidecarCredential.h"
#include "server/StaticServer.h"
#include "settings/AppSettings.h"
#include "support/Crypto.h"
#include "support/Environment.h"
#include "support/PeerOwnerCheck.h"

int main(int argc, char** argv) {
    const bool noPeerCheck = argc == 4 && std::string(argv[3]) == "--no-peer-check";
    if ((argc != 3 && !noPeerCheck) || !tovren::parsePort(argv[2])) {
        std::fprintf(stderr, "usage: %s <web folder> <port> [--no-peer-check]\n", argv[0]);
        return 2;
    }
    if (noPeerCheck) tovren::PeerOwnerCheck::skipForMeasurement();
    tovren::CommandLine::set(3, argv);
    tovren::AppSettings app = tovren::AppSettings::fromProcess();
    app.port = *tovren::parsePort(argv[2]);
    tovren::ServerSettings settings;
    settings.app = std::make_shared<const tovren::AppSettings>(std::move(app));

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto server =
        tovren::StaticServer::make(argv[1], tovren::StaticServer::makePageSecret(),
                                   tovren::SidecarCredential::make(), tovren::makeUuid(), settings);
    if (!server) {
        std::fprintf(stderr, "no index.html in %s\n", argv[1]);
        return 1;
    }
    if (server->start() != tovren::ServerOwnership::own) {
        std::fprintf(stderr, "port %s is not free\n", argv[2]);
        return 1;
    }
    std::printf("serving %s on 127.0.0.1:%s\n", argv[1], argv[2]);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
