#include "core/page_jobs.hpp"

#include <fmt/format.h>

namespace lorvek::core::runtime {

std::string JobSlots::refusal() const {
    return fmt::format("Too many {} at once ({} already running); try again when one has finished", what_, limit_);
}

}  // namespace lorvek::core::runtime
