// The process-wide semantic search service: created on first use (the first
// space opened, the first request to a search route or the first dashboard
// command about search), with its "semantic-search" worker thread, switched
// on or off by the stored setting "semanticSearchEnabled". The state and the
// operations of the service are state.hpp's; this is how the process gets
// the one instance, and how it ends it.
//
// Exit: the worker is detached and may be inside the model runtime or a
// download when the process ends. Destroying C++ statics under it would
// crash, so the process stops the worker (`shutdown_shared`: stop flag, wake,
// bounded wait, flush the logs) and then ends with `_exit`.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "desktop-services/semantic_search/model_files.hpp"
#include "desktop-services/semantic_search/state.hpp"

namespace tw::desktop::semantic_search {

// The loader of the real model from the hub and with the digests of `files`.
ModelLoader model_loader(ModelFiles files);

// The semantic search directory of this process: `TW_APP_DATA` joined with
// "semantic-search-v1" when that variable is set and not empty, otherwise
// the user's cache directory (or the temporary directory) joined with the
// application identifier and "semantic-search-v1".
std::filesystem::path default_data_dir();

// Fixes how the process-wide service is built (its directory and model
// files, and whether it starts switched on instead of following the stored
// setting). Only effective before the first `shared()`; false afterwards.
struct SharedOptions {
    std::optional<std::filesystem::path> data_dir;
    std::optional<ModelFiles> model_files;
    std::optional<bool> enabled;
};
bool configure_shared(SharedOptions options);

// The process-wide service, created with its worker on first use and
// switched on or off by the stored setting "semanticSearchEnabled". Throws
// std::runtime_error "Could not start semantic search worker" when its
// thread cannot be started.
std::shared_ptr<SearchService> shared();

// For the process's exit: when the service exists, stops its worker (waiting
// at most `bound`) and flushes the logs. The caller then ends the process
// with `_exit`.
void shutdown_shared(std::chrono::milliseconds bound);

}  // namespace tw::desktop::semantic_search
