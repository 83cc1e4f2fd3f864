// The loopback feed a test program may name through LORVEK_UPDATER_TEST_* variables. Every build of the
// program compiles the plain trust.cpp, which names nothing; only the test program
// lorvek_desktop_updater_test compiles it with LORVEK_UPDATER_TEST_TRUST, so a release never trusts a
// certificate, address or key from its environment.
#pragma once

#include <string>

namespace lorvek::update {

struct UpdaterTestFeed {
    std::string ca_file;   // extra trusted certificate (PEM)
    std::string endpoint;  // manifest address
    std::string pubkey;    // minisign public key
};

// Empty fields mean "use the build's own setting".
UpdaterTestFeed updater_test_feed();

}  // namespace lorvek::update
