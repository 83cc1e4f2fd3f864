// Kept in a unit of its own so the test program can compile it again with LORVEK_UPDATER_TEST_TRUST and
// link that object ahead of the back end's library, reusing everything else.
#include "update/trust.hpp"

#include <cstdlib>

namespace lorvek::update {

UpdaterTestFeed updater_test_feed() {
#ifdef LORVEK_UPDATER_TEST_TRUST
    const auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    return {env("LORVEK_UPDATER_TEST_CA"), env("LORVEK_UPDATER_TEST_ENDPOINT"), env("LORVEK_UPDATER_TEST_PUBKEY")};
#else
    return {};
#endif
}

}  // namespace lorvek::update
