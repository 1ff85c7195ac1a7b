// The C API of ONNX Runtime 1.30, declared here because the library ships
// without headers. `OrtGetApiBase()` hands out a table of function pointers in
// a fixed order; only the slots below are used, each named with its 0-based
// position and its signature. Enumerations travel as `int`; every OrtX type is
// opaque. A function answering `OrtStatus*` succeeded when it answers NULL;
// a non-NULL status carries the runtime's error text and must be released with
// ReleaseStatus. Every Release function accepts NULL.
//
// Positions 0 to 100 are the frozen layout of API version 1; the later ones
// belong to API version 30, the newest this release accepts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::desktop::semantic_search::onnx {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

// The API version asked of GetApi.
inline constexpr std::uint32_t kApiVersion = 30;

// ONNXTensorElementDataType
inline constexpr int kElementFloat = 1;
inline constexpr int kElementInt64 = 7;
// OrtLoggingLevel (also the severity handed to a custom logger)
inline constexpr int kLogVerbose = 0;
inline constexpr int kLogInfo = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogError = 3;
inline constexpr int kLogFatal = 4;
// GraphOptimizationLevel
inline constexpr int kOptimizeAll = 99;
// OrtAllocatorType
inline constexpr int kDeviceAllocator = 0;
inline constexpr int kArenaAllocator = 1;
// OrtMemType
inline constexpr int kMemTypeDefault = 0;

// What `OrtGetApiBase()` answers.
struct OrtApiBase {
    const void* (*GetApi)(std::uint32_t version);  // NULL for a version the library lacks
    const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();

// The custom logger: (param, severity, category, logid, code_location, message).
using LogFn = void (*)(void*, int, const char*, const char*, const char*, const char*);

// One slot of the table: its position and the type of the function there.
template <std::size_t Position, typename Fn>
struct Slot {
    static constexpr std::size_t position = Position;
    using type = Fn;
};

namespace slot {
// clang-format off
using CreateStatus              = Slot<0, OrtStatus* (*)(int code, const char* msg)>;
using GetErrorCode              = Slot<1, int (*)(const OrtStatus*)>;
using GetErrorMessage           = Slot<2, const char* (*)(const OrtStatus*)>;
using CreateEnv                 = Slot<3, OrtStatus* (*)(int level, const char* logid, OrtEnv**)>;
using CreateEnvWithCustomLogger = Slot<4, OrtStatus* (*)(LogFn, void* param, int level, const char* logid, OrtEnv**)>;
using EnableTelemetryEvents     = Slot<5, OrtStatus* (*)(const OrtEnv*)>;
using DisableTelemetryEvents    = Slot<6, OrtStatus* (*)(const OrtEnv*)>;
using CreateSession             = Slot<7, OrtStatus* (*)(const OrtEnv*, const char* model_path, const OrtSessionOptions*, OrtSession**)>;
using CreateSessionFromArray    = Slot<8, OrtStatus* (*)(const OrtEnv*, const void* data, std::size_t len, const OrtSessionOptions*, OrtSession**)>;
using Run                       = Slot<9, OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names, const OrtValue* const* inputs, std::size_t n_in, const char* const* output_names, std::size_t n_out, OrtValue** outputs)>;
using CreateSessionOptions      = Slot<10, OrtStatus* (*)(OrtSessionOptions**)>;
using DisableCpuMemArena        = Slot<19, OrtStatus* (*)(OrtSessionOptions*)>;
using SetSessionGraphOptimizationLevel = Slot<23, OrtStatus* (*)(OrtSessionOptions*, int level)>;
using SetIntraOpNumThreads      = Slot<24, OrtStatus* (*)(OrtSessionOptions*, int)>;
using SetInterOpNumThreads      = Slot<25, OrtStatus* (*)(OrtSessionOptions*, int)>;
using SessionGetInputCount      = Slot<30, OrtStatus* (*)(const OrtSession*, std::size_t*)>;
using SessionGetOutputCount     = Slot<31, OrtStatus* (*)(const OrtSession*, std::size_t*)>;
using SessionGetInputTypeInfo   = Slot<33, OrtStatus* (*)(const OrtSession*, std::size_t index, OrtTypeInfo**)>;
using SessionGetInputName       = Slot<36, OrtStatus* (*)(const OrtSession*, std::size_t index, OrtAllocator*, char** name)>;
using SessionGetOutputName      = Slot<37, OrtStatus* (*)(const OrtSession*, std::size_t index, OrtAllocator*, char** name)>;
using CreateRunOptions          = Slot<39, OrtStatus* (*)(OrtRunOptions**)>;
using CreateTensorWithDataAsOrtValue = Slot<49, OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t bytes, const std::int64_t* shape, std::size_t rank, int element_type, OrtValue**)>;
using GetTensorMutableData      = Slot<51, OrtStatus* (*)(OrtValue*, void** data)>;
using GetTensorElementType      = Slot<60, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>;
using GetDimensionsCount        = Slot<61, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>;
using GetDimensions             = Slot<62, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t* values, std::size_t count)>;
using GetTensorTypeAndShape     = Slot<65, OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>;
using CreateCpuMemoryInfo       = Slot<69, OrtStatus* (*)(int allocator_type, int mem_type, OrtMemoryInfo**)>;
using AllocatorFree             = Slot<76, OrtStatus* (*)(OrtAllocator*, void*)>;
using GetAllocatorWithDefaultOptions = Slot<78, OrtStatus* (*)(OrtAllocator**)>;
using ReleaseEnv                = Slot<92, void (*)(OrtEnv*)>;
using ReleaseStatus             = Slot<93, void (*)(OrtStatus*)>;
using ReleaseMemoryInfo         = Slot<94, void (*)(OrtMemoryInfo*)>;
using ReleaseSession            = Slot<95, void (*)(OrtSession*)>;
using ReleaseValue              = Slot<96, void (*)(OrtValue*)>;
using ReleaseRunOptions         = Slot<97, void (*)(OrtRunOptions*)>;
using ReleaseTypeInfo           = Slot<98, void (*)(OrtTypeInfo*)>;
using ReleaseTensorTypeAndShapeInfo = Slot<99, void (*)(OrtTensorTypeAndShapeInfo*)>;
using ReleaseSessionOptions     = Slot<100, void (*)(OrtSessionOptions*)>;
using AddSessionConfigEntry     = Slot<130, OrtStatus* (*)(OrtSessionOptions*, const char* key, const char* value)>;
// clang-format on
}  // namespace slot

// The table of one loaded library. Copyable view; the table lives as long as
// the library stays loaded.
class Api {
  public:
    explicit Api(const void* table) : table_(static_cast<const RawFn*>(table)) {}

    template <typename S>
    typename S::type get() const {
        return reinterpret_cast<typename S::type>(table_[S::position]);
    }

    // api.call<slot::Run>(session, ...)
    template <typename S, typename... Args>
    auto call(Args... args) const {
        return get<S>()(args...);
    }

  private:
    using RawFn = void (*)();
    const RawFn* table_;
};

}  // namespace tw::desktop::semantic_search::onnx
