/*
 * Fails the build, not the running program, when the version is empty.
 */
#include "core/version.hpp"

static_assert(!lorvek::core::version().empty(), "the build must set LORVEK_VERSION");
