#include "desktop-services/semantic_search/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::semantic_search {
namespace {

namespace fs = std::filesystem;

const std::string kScript = TW_FIXTURES_DIR "/semantic_search/embedding_models.py";

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixture models of embedding_models.py, made once for the whole suite:
// one folder per variant ("gather", "wide", "zeros", "no_token_type"), each
// holding onnx/model_int8.onnx.
class ModelTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const std::string command =
            "/usr/bin/python3 " + kScript + " models " + dir_->path().string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path model_dir(const std::string& variant) { return dir_->path() / variant; }

    // numpy's embedding of each text (its windows), or "invalid".
    static nlohmann::json reference(const std::string& variant,
                                    const std::vector<std::vector<TokenWindow>>& texts) {
        nlohmann::json request = nlohmann::json::array();
        for (const auto& windows : texts) {
            nlohmann::json text = nlohmann::json::array();
            for (const auto& window : windows) {
                text.push_back({{"ids", window.ids}, {"mask", window.attention_mask}});
            }
            request.push_back(text);
        }
        const fs::path in = dir_->path() / "request.json";
        const fs::path out = dir_->path() / "reference.json";
        std::ofstream(in) << request.dump();
        const std::string command = "/usr/bin/python3 " + kScript + " reference " +
                                    (model_dir(variant) / "onnx/model_int8.onnx").string() + " <" +
                                    in.string() + " >" + out.string();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return nlohmann::json::parse(read_file(out));
    }

    static test::TempDir* dir_;
};

test::TempDir* ModelTest::dir_ = nullptr;

// A window of `n` tokens framed like the tokenizer frames them (0 first, 2
// last), the ids between spread over the fixture vocabulary of 1000.
TokenWindow window(std::size_t n, std::int64_t seed) {
    TokenWindow result;
    for (std::size_t i = 0; i < n; ++i) {
        const auto id = i == 0       ? 0
                        : i + 1 == n ? 2
                                     : (seed * 131 + static_cast<std::int64_t>(i) * 37) % 997 + 3;
        result.ids.push_back(id);
        result.attention_mask.push_back(1);
    }
    return result;
}

struct Case {
    std::string name;
    std::string variant;
    std::vector<TokenWindow> windows;
    std::string error{};  // empty: the embedding matches numpy's
};

TEST_F(ModelTest, EmbeddingsMatchTheReferenceOrFailWithTheirText) {
    const std::vector<Case> cases = {
        {.name = "short text", .variant = "gather", .windows = {window(6, 1)}},
        {.name = "marks and colon only", .variant = "gather", .windows = {window(4, 2)}},
        {.name = "exactly one full window", .variant = "gather", .windows = {window(512, 3)}},
        {.name = "about 1,500 tokens in three windows",
         .variant = "gather",
         .windows = {window(512, 4), window(512, 5), window(478, 6)}},
        {.name = "model without token types",
         .variant = "no_token_type",
         .windows = {window(9, 7)}},
        {.name = "width 768",
         .variant = "wide",
         .windows = {window(9, 8)},
         .error = "Unexpected model output shape"},
        {.name = "width 768 in a later window",
         .variant = "wide",
         .windows = {window(512, 8), window(3, 9)},
         .error = "Unexpected model output shape"},
        {.name = "all zeros",
         .variant = "zeros",
         .windows = {window(9, 10)},
         .error = "Invalid embedding produced by model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = Model::open(model_dir(c.variant));
        ASSERT_TRUE(model) << model.error();
        auto embedding = model->embed_windows(c.windows);
        if (!c.error.empty()) {
            ASSERT_FALSE(embedding);
            EXPECT_EQ(embedding.error(), c.error);
            continue;
        }
        ASSERT_TRUE(embedding) << embedding.error();
        const nlohmann::json expected = reference(c.variant, {c.windows}).at(0);
        ASSERT_TRUE(expected.is_array());
        double squares = 0;
        for (std::size_t k = 0; k < kEmbeddingSize; ++k) {
            ASSERT_TRUE(std::isfinite((*embedding)[k]));
            EXPECT_NEAR((*embedding)[k], expected[k].get<double>(), 1e-5) << "value " << k;
            squares += double((*embedding)[k]) * (*embedding)[k];
        }
        EXPECT_NEAR(squares, 1.0, 1e-5);
    }
}

TEST_F(ModelTest, MissingModelFileFailsWithTheRuntimeTextNamingIt) {
    auto model = Model::open(dir_->path() / "absent");
    ASSERT_FALSE(model);
    EXPECT_NE(model.error().find((dir_->path() / "absent/onnx/model_int8.onnx").string()),
              std::string::npos)
        << model.error();
}

TEST_F(ModelTest, MalformedModelFailsWithTheRuntimeText) {
    dir_->write("malformed/onnx/model_int8.onnx", "not a model");
    auto model = Model::open(model_dir("malformed"));
    ASSERT_FALSE(model);
    EXPECT_NE(model.error().find("Protobuf parsing failed"), std::string::npos) << model.error();
}

TEST_F(ModelTest, RuntimeWarningsReachOurLog) {
    test::LogCapture log;
    auto model = Model::open(model_dir("noisy"));
    ASSERT_TRUE(model) << model.error();
    EXPECT_NE(log.text().find("[onnxruntime] Removing initializer 'unused'"), std::string::npos)
        << log.text();
}

TEST_F(ModelTest, InputTheModelLacksFailsWithTheRuntimeText) {
    auto session = onnx::Session::open(model_dir("gather") / "onnx/model_int8.onnx");
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ((*session)->input_names(),
              (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
    const std::vector<std::int64_t> ids = {0, 1, 2};
    const std::vector<onnx::Input> inputs = {{"input_ids", ids}, {"position_ids", ids}};
    auto ran = (*session)->run(inputs);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "Invalid input name: position_ids");
}

struct LibraryCase {
    std::string name;
    std::string path;
    std::string error_part;  // the loader's text names the path and this
};

TEST(OnnxLibrary, UnusableLibraryFailsWithTheLoaderText) {
    test::TempDir dir;
    dir.write("empty.so", "");
    const std::vector<LibraryCase> cases = {
        {"missing file", (dir.path() / "libonnxruntime.so.1").string(),
         "cannot open shared object file: No such file or directory"},
        {"not a library", (dir.path() / "empty.so").string(), "file too short"},
        {"library without the entry point", "libm.so.6", "undefined symbol: OrtGetApiBase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto library = onnx::open_library(c.path);
        ASSERT_FALSE(library);
        EXPECT_NE(library.error().find(c.path), std::string::npos) << library.error();
        EXPECT_NE(library.error().find(c.error_part), std::string::npos) << library.error();
    }
}

TEST(OnnxLibrary, BuiltPathOffersTheApiOfRelease130) {
    auto library = onnx::open_library(onnx::library_path());
    ASSERT_TRUE(library) << library.error();
    EXPECT_EQ(library->version, "1.30.0");
}

}  // namespace
}  // namespace tw::desktop::semantic_search
