/*
 * Opens the library, reaches its functions through the slot table and runs models, with failures
 * returned as text. Session::open first calls load_runtime, which publishes one process-wide
 * environment through `loaded`; from then on the unlocked api() serves the option, name, run and
 * release helpers, so nothing that uses api() may run earlier. Session::run wraps the caller's
 * numbers as tensors without copying them, asks for the first output only and hands that tensor to
 * an Output, which owns it from then on.
 */
#include "desktop-services/semantic_search/onnx_runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <utility>

#ifndef TW_ONNXRUNTIME_PATH
#error "TW_ONNXRUNTIME_PATH must name the absolute path of libonnxruntime.so.1"
#endif

// The runtime allocates a few bytes once per process when its environment is
// created and never frees them; sanitizer builds must not report that as a
// leak of ours. Compiled into every binary that can load the runtime.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }
#endif

namespace tw::desktop::semantic_search::onnx {

namespace {

using Error = std::unexpected<std::string>;

// The loaded library and its one environment: created once, kept until the
// process ends (the environment's thread lives until the library is unloaded,
// and the runtime allows one environment per process).
struct Runtime {
    Api api;
    OrtEnv* env = nullptr;
    OrtMemoryInfo* cpu = nullptr;
};

// Set once under the mutex and never changed again; a Session exists only
// after it was set, so the code that runs one reads it without the lock.
std::mutex runtime_mutex;
const Runtime* loaded = nullptr;

const Api& api() { return loaded->api; }

// Turns a status into a result and releases it.
std::expected<void, std::string> check(const Api& api, OrtStatus* status) {
    if (status == nullptr) return {};
    // The message belongs to the status, so it is copied into a string before the status is
    // released.
    std::string text = api.call<slot::GetErrorMessage>(status);
    api.call<slot::ReleaseStatus>(status);
    return Error(std::move(text));
}

std::expected<void, std::string> check(OrtStatus* status) { return check(api(), status); }

void log_runtime_line(void*, int severity, const char*, const char*, const char* code_location,
                      const char* message) {
    auto level = spdlog::level::debug;
    switch (severity) {
        case kLogVerbose:
        case kLogInfo:
            level = spdlog::level::debug;
            break;
        case kLogWarning:
            level = spdlog::level::warn;
            break;
        case kLogError:
            level = spdlog::level::err;
            break;
        default:
            level = spdlog::level::critical;
            break;
    }
    // The runtime's text goes in as an argument, not as the format, so braces in it are printed as
    // they are. Null pointers become empty text because they cannot be formatted.
    spdlog::log(level, "[onnxruntime] {} ({})", message != nullptr ? message : "",
                code_location != nullptr ? code_location : "");
}

// Holds the mutex for the whole load, so simultaneous first callers wait and then share one
// environment. `loaded` is set only at the end; after a failure it stays null and the next call
// tries again.
std::expected<const Runtime*, std::string> load_runtime() {
    std::lock_guard lock(runtime_mutex);
    if (loaded != nullptr) return loaded;
    auto library = open_library(library_path());
    if (!library) return Error(std::move(library.error()));
    // This local table takes the place of the function api(), which would dereference a null
    // `loaded` until the end of this function.
    const Api& api = library->api;

    auto runtime = std::make_unique<Runtime>(Runtime{.api = api});
    auto made = check(api, api.call<slot::CreateEnvWithCustomLogger>(
                               &log_runtime_line, nullptr, kLogWarning, "tarnwick", &runtime->env));
    if (!made) return Error(std::move(made.error()));
    made = check(api, api.call<slot::DisableTelemetryEvents>(runtime->env));
    if (made) {
        made = check(api, api.call<slot::CreateCpuMemoryInfo>(kArenaAllocator, kMemTypeDefault,
                                                              &runtime->cpu));
    }
    if (!made) {
        // Released so that the next attempt starts over with a new environment.
        api.call<slot::ReleaseEnv>(runtime->env);
        return Error(std::move(made.error()));
    }
    // Ownership is given up for good: the Runtime is never deleted, so the pointers handed out
    // stay valid until the process ends.
    loaded = runtime.release();
    spdlog::info("[semantic-search] ONNX Runtime {} loaded from {}", library->version,
                 library_path());
    return loaded;
}

// A runtime object released through its Release slot when dropped.
template <typename T, typename ReleaseSlot>
struct Releaser {
    void operator()(T* object) const { api().call<ReleaseSlot>(object); }
};
using SessionOptionsPtr =
    std::unique_ptr<OrtSessionOptions, Releaser<OrtSessionOptions, slot::ReleaseSessionOptions>>;
using ValuePtr = std::unique_ptr<OrtValue, Releaser<OrtValue, slot::ReleaseValue>>;
using ShapeInfoPtr =
    std::unique_ptr<OrtTensorTypeAndShapeInfo,
                    Releaser<OrtTensorTypeAndShapeInfo, slot::ReleaseTensorTypeAndShapeInfo>>;

template <typename CountSlot, typename NameSlot>
std::expected<std::vector<std::string>, std::string> read_names(const OrtSession* session) {
    OrtAllocator* allocator = nullptr;
    if (auto got = check(api().call<slot::GetAllocatorWithDefaultOptions>(&allocator)); !got) {
        return Error(std::move(got.error()));
    }
    std::size_t count = 0;
    if (auto got = check(api().call<CountSlot>(session, &count)); !got) {
        return Error(std::move(got.error()));
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        if (auto got = check(api().call<NameSlot>(session, i, allocator, &name)); !got) {
            return Error(std::move(got.error()));
        }
        // The runtime allocated the name with `allocator`; the string takes a copy so the original
        // can go back to that same allocator at once.
        names.emplace_back(name);
        if (auto freed = check(api().call<slot::AllocatorFree>(allocator, name)); !freed) {
            return Error(std::move(freed.error()));
        }
    }
    return names;
}

std::expected<SessionOptionsPtr, std::string> session_options(const SessionSettings& settings) {
    OrtSessionOptions* raw = nullptr;
    if (auto made = check(api().call<slot::CreateSessionOptions>(&raw)); !made) {
        return Error(std::move(made.error()));
    }
    SessionOptionsPtr options(raw);
    // Each later setting is tried only if the one before succeeded, so `set` ends with the text of
    // the first failure. `options` already owns the object and releases it on that path.
    auto set = check(api().call<slot::SetIntraOpNumThreads>(raw, settings.intra_op_threads));
    if (set) set = check(api().call<slot::SetInterOpNumThreads>(raw, settings.inter_op_threads));
    if (set) set = check(api().call<slot::SetSessionGraphOptimizationLevel>(raw, kOptimizeAll));
    if (set) {
        set = check(api().call<slot::AddSessionConfigEntry>(raw, "session.intra_op.allow_spinning",
                                                            settings.allow_spinning ? "1" : "0"));
    }
    if (!set) return Error(std::move(set.error()));
    return options;
}

}  // namespace

std::string_view library_path() { return TW_ONNXRUNTIME_PATH; }

std::expected<Library, std::string> open_library(const std::filesystem::path& path) {
    // The loader's text of its last failure.
    const auto loader_error = [&] {
        const char* text = dlerror();
        return std::string(text != nullptr ? text : path.string() + ": OrtGetApiBase is null");
    };
    // RTLD_NOW resolves functions here, so an unresolved one fails the open instead of a later
    // call. RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded
    // afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Error(loader_error());
    // Clears any older message, so that text read after dlsym is about dlsym. If the symbol exists
    // but is null, dlerror has nothing to say and loader_error uses its own wording.
    dlerror();
    void* symbol = dlsym(handle, "OrtGetApiBase");
    if (symbol == nullptr) {
        std::string text = loader_error();
        dlclose(handle);
        return Error(std::move(text));
    }
    const OrtApiBase* base = reinterpret_cast<GetApiBaseFn>(symbol)();
    const void* table = base->GetApi(kApiVersion);
    if (table == nullptr) {
        // The version string comes from the library itself, so the text is built before dlclose
        // can unmap it.
        std::string text = fmt::format("ONNX Runtime {} at {} does not offer API version {}",
                                       base->GetVersionString(), path.string(), kApiVersion);
        dlclose(handle);
        return Error(std::move(text));
    }
    // The handle is dropped without dlclose: the table points into the library, which therefore
    // has to stay loaded.
    return Library{.api = Api(table), .version = base->GetVersionString()};
}

Output::Output(OrtValue* value, std::vector<std::int64_t> shape, std::span<const float> values)
    : value_(value), shape_(std::move(shape)), values_(values) {}

// The source is left with a null value and an empty span, so its destructor releases nothing and
// the tensor is freed exactly once.
Output::Output(Output&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)),
      shape_(std::move(other.shape_)),
      values_(std::exchange(other.values_, {})) {}

Output::~Output() {
    if (value_ != nullptr) api().call<slot::ReleaseValue>(value_);
}

std::expected<std::unique_ptr<Session>, std::string> Session::open(
    const std::filesystem::path& model_file, const SessionSettings& settings) {
    auto runtime = load_runtime();
    if (!runtime) return Error(std::move(runtime.error()));
    auto options = session_options(settings);
    if (!options) return Error(std::move(options.error()));

    OrtSession* raw = nullptr;
    if (auto made = check(api().call<slot::CreateSession>((*runtime)->env, model_file.c_str(),
                                                          options->get(), &raw));
        !made) {
        return Error(std::move(made.error()));
    }
    // Loading parsed the whole file into buffers it has freed again; hand
    // them back to the operating system rather than keep them resident.
    malloc_trim(0);
    // `raw` has no owner until the Session is constructed at the end, so each failure return from
    // here on releases it by hand.
    auto inputs = read_names<slot::SessionGetInputCount, slot::SessionGetInputName>(raw);
    // If reading the inputs failed, their error is carried over into `outputs`, so the one check
    // below covers both lists.
    auto outputs = inputs ? read_names<slot::SessionGetOutputCount, slot::SessionGetOutputName>(raw)
                          : Error(inputs.error());
    if (!outputs) {
        api().call<slot::ReleaseSession>(raw);
        return Error(std::move(outputs.error()));
    }
    // run() takes output_names_.front() without a check; refusing an empty list here is what makes
    // that valid.
    if (outputs->empty()) {
        api().call<slot::ReleaseSession>(raw);
        return Error("Model declares no output");
    }
    return std::unique_ptr<Session>(new Session(raw, std::move(*inputs), std::move(*outputs)));
}

Session::Session(OrtSession* session, std::vector<std::string> input_names,
                 std::vector<std::string> output_names)
    : session_(session),
      input_names_(std::move(input_names)),
      output_names_(std::move(output_names)) {}

Session::~Session() {
    api().call<slot::ReleaseSession>(session_);
    // The session's arena went back to the C library; hand it on to the
    // operating system so a dropped model leaves no resident memory behind.
    malloc_trim(0);
}

std::expected<Output, std::string> Session::run(std::span<const Input> inputs) const {
    std::vector<ValuePtr> values;
    std::vector<const OrtValue*> value_list;
    std::vector<const char*> names;
    for (const Input& input : inputs) {
        const std::int64_t shape[2] = {1, static_cast<std::int64_t>(input.values.size())};
        OrtValue* value = nullptr;
        // The tensor borrows the caller's buffer, which outlives the run.
        auto made = check(api().call<slot::CreateTensorWithDataAsOrtValue>(
            loaded->cpu, const_cast<std::int64_t*>(input.values.data()), input.values.size_bytes(),
            shape, std::size_t{2}, kElementInt64, &value));
        if (!made) return Error(std::move(made.error()));
        // `values` owns the tensors, while `value_list` holds the same pointers as the plain array
        // Run expects. Both grow together with `names`, so position i means the same input in
        // each. An early return releases the tensors made so far.
        values.emplace_back(value);
        value_list.push_back(value);
        names.push_back(input.name);
    }
    const char* output_name = output_names_.front().c_str();
    OrtValue* raw_output = nullptr;
    // Null run options select the defaults. `raw_output` goes in as null, which asks the runtime
    // to allocate the output tensor itself, as its size is not known here.
    auto ran =
        check(api().call<slot::Run>(session_, nullptr, names.data(), value_list.data(),
                                    value_list.size(), &output_name, std::size_t{1}, &raw_output));
    if (!ran) return Error(std::move(ran.error()));
    ValuePtr output(raw_output);

    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    if (auto got = check(api().call<slot::GetTensorTypeAndShape>(output.get(), &raw_info)); !got) {
        return Error(std::move(got.error()));
    }
    ShapeInfoPtr info(raw_info);
    int element_type = 0;
    std::size_t rank = 0;
    if (auto got = check(api().call<slot::GetTensorElementType>(info.get(), &element_type)); !got) {
        return Error(std::move(got.error()));
    }
    // Checked before the data is touched, because the pointer is later cast to float without any
    // conversion.
    if (element_type != kElementFloat)
        return Error("Model output is not a tensor of 32-bit floats");
    if (auto got = check(api().call<slot::GetDimensionsCount>(info.get(), &rank)); !got) {
        return Error(std::move(got.error()));
    }
    std::vector<std::int64_t> shape(rank);
    if (auto got = check(api().call<slot::GetDimensions>(info.get(), shape.data(), rank)); !got) {
        return Error(std::move(got.error()));
    }
    std::size_t count = 1;
    // A shape [1, 5, 384] gives 1 * 5 * 384 = 1920 values. A dimension of zero makes the count 0
    // and the span empty, and a rank of 0 leaves the count at 1, a single number.
    for (std::int64_t dim : shape) count *= dim > 0 ? static_cast<std::size_t>(dim) : 0;
    void* data = nullptr;
    if (auto got = check(api().call<slot::GetTensorMutableData>(output.get(), &data)); !got) {
        return Error(std::move(got.error()));
    }
    const std::span<const float> floats(static_cast<const float*>(data), count);
    // Only here does the tensor leave its unique_ptr, which releases it on the failure returns
    // above. `floats` points into the tensor, so it is valid for as long as the Output holds it.
    return Output(output.release(), std::move(shape), floats);
}

}  // namespace tw::desktop::semantic_search::onnx
