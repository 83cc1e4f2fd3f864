// Cases that run only in a second copy of a test program: another case of the program starts that copy
// with an environment variable set and names the case with --gtest_filter (a recording role that gets
// killed, a run beside a stand-in tool). Such a case is registered only when its variable is set, so an
// ordinary run of the program neither runs it nor reports it as skipped.
//
//   LORVEK_ROLE_TEST("LORVEK_SOME_ROLE", Suite, Name) { ...body as in TEST... }
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>

namespace lorvek::testing {

class RoleCase : public ::testing::Test {
public:
    explicit RoleCase(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

private:
    void (*body_)();
};

inline bool register_role_case(const char* env, const char* suite, const char* name, const char* file, int line,
                               void (*body)()) {
    if (!std::getenv(env)) return false;
    // The factory gives a plain Test*, as TEST cases have, so a role case may share its suite with them.
    ::testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                            [body]() -> ::testing::Test* { return new RoleCase(body); });
    return true;
}

}  // namespace lorvek::testing

#define LORVEK_ROLE_TEST(env, suite, name)                                                                   \
    static void suite##_##name##_role_body();                                                                \
    [[maybe_unused]] static const bool suite##_##name##_role_registered = ::lorvek::testing::register_role_case( \
        env, #suite, #name, __FILE__, __LINE__, &suite##_##name##_role_body);                                \
    static void suite##_##name##_role_body()
