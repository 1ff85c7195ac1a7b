// The process-wide search service's worker runs until it is stopped: the
// backend stops it before it exits. A test binary that uses the service
// stops it after its last test in the same way, so the worker never logs
// while the process's statics are being destroyed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "desktop-services/semantic_search/service.hpp"

namespace tw::test {

class StopSharedSearchAtEnd : public ::testing::Environment {
  public:
    void TearDown() override { desktop::semantic_search::shutdown_shared(std::chrono::seconds(5)); }
};

inline ::testing::Environment* const stop_shared_search_at_end =
    ::testing::AddGlobalTestEnvironment(new StopSharedSearchAtEnd);

}  // namespace tw::test
