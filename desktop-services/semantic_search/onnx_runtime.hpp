// ONNX Runtime, loaded at run time. The library is never linked: its exports
// carry the version of one release, so the backend opens it with dlopen from
// the absolute path fixed when the backend was built (beside the backend
// executable) and finds everything through `OrtGetApiBase`. A missing or
// unusable library only makes opening a session fail with the loader's text;
// nothing else in the process depends on it.
//
// One process-wide environment serves every session: it is created at the
// first successful open, with telemetry events disabled and the runtime's log
// lines (warnings and above) routed into the backend's log, and it stays until
// the process ends, as does the loaded library.
//
// Errors are texts shown as they are: the loader's `dlerror` text, the
// runtime's own error messages, "Model declares no output" and "Model output
// is not a tensor of 32-bit floats".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-services/semantic_search/onnx_api.hpp"

namespace tw::desktop::semantic_search::onnx {

// Where the library is loaded from: an absolute path fixed at build time.
std::string_view library_path();

struct Library {
    Api api;
    std::string version;  // as the library reports it ("1.30.0")
};

// Opens the library at `path` and checks that it offers API version 30.
// Fails with the `dlerror` text (a missing file, a file that is no library, a
// library without `OrtGetApiBase`) or, for an older library, with a text that
// names the version it reports. A library that opened stays loaded.
std::expected<Library, std::string> open_library(const std::filesystem::path& path);

// One signed 64-bit input tensor of shape [1, n], passed by name. The name
// and the values are borrowed for the duration of Session::run.
struct Input {
    const char* name;
    std::span<const std::int64_t> values;
};

// The first output of a run: a float tensor owned by the runtime, released
// when the Output is dropped.
class Output {
  public:
    Output(Output&& other) noexcept;
    Output& operator=(Output&&) = delete;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();

    std::span<const std::int64_t> shape() const { return shape_; }
    // Every value in row-major order: as many as the shape's dimensions multiply to.
    std::span<const float> values() const { return values_; }

  private:
    friend class Session;
    Output(OrtValue* value, std::vector<std::int64_t> shape, std::span<const float> values);

    OrtValue* value_;
    std::vector<std::int64_t> shape_;
    std::span<const float> values_;
};

struct SessionSettings {
    // Threads that work on one operation, the calling thread included (the
    // runtime's pool gets one fewer).
    int intra_op_threads = 2;
    int inter_op_threads = 1;
    // Whether idle pool threads spin after a run, waiting for more work. A
    // desktop process leaves this off: spinning burns a core for tens of
    // milliseconds after every run.
    bool allow_spinning = false;
};

// An inference session over one model file. Runs may be made from several
// threads at once. Dropping the session releases the model and the memory
// its runs kept in the runtime's CPU arena, then hands freed memory back to
// the operating system (malloc_trim).
class Session {
  public:
    // Loads the library if needed and creates the session with full graph
    // optimisation. Fails with the loader's or the runtime's text (a missing
    // or malformed model file included), or with "Model declares no output".
    static std::expected<std::unique_ptr<Session>, std::string> open(
        const std::filesystem::path& model_file, const SessionSettings& settings = {});

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // The input names the model declares, in its order.
    const std::vector<std::string>& input_names() const { return input_names_; }

    // Runs the model once on `inputs` and answers its first output. Fails
    // with the runtime's text (an input the model lacks, a missing input),
    // or when the first output is not a float tensor.
    std::expected<Output, std::string> run(std::span<const Input> inputs) const;

  private:
    Session(OrtSession* session, std::vector<std::string> input_names,
            std::vector<std::string> output_names);

    OrtSession* session_;
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
};

}  // namespace tw::desktop::semantic_search::onnx
