/*
 * Runs the embedding model end to end on tiny ONNX models that a Python script writes once for the
 * whole suite. Tests open a variant by its folder name, embed a text and compare the result with
 * what the same script computes from the same token windows, or check the error text. Some tests
 * add folders of their own beside the variants, so the suite folder is shared state and names in
 * it must not clash. The remaining tests go below the model, to the ONNX session and to the
 * loading of the runtime library.
 */
#include "desktop-services/semantic_search/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "server-common/revision.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::semantic_search {
namespace {

namespace fs = std::filesystem;

// The macro has to be a string literal set by the build, since the path is formed by joining
// adjacent literals.
const std::string kScript = TW_FIXTURES_DIR "/semantic_search/embedding_models.py";
const fs::path kTokenizer = TW_FIXTURES_DIR "/tokenizer/tiny.json";

// A file that cannot be opened yields an empty text; in `reference` that then fails as unparsable
// JSON.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixture models of embedding_models.py, made once for the whole suite:
// one folder per variant ("gather", "wide", "zeros", "no_token_type",
// "noisy"), each holding onnx/model_int8.onnx and the small tokenizer of the
// tokenizer fixtures as tokenizer.json.
class ModelTest : public ::testing::Test {
  protected:
    // The script must run first, because the loop copies a tokenizer into whatever it finds in the
    // folder. At this point that is only the variant folders; `reference` later writes plain files
    // beside them, into which nothing could be copied.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const std::string command =
            "/usr/bin/python3 " + kScript + " models " + dir_->path().string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        for (const auto& variant : fs::directory_iterator(dir_->path())) {
            fs::copy_file(kTokenizer, variant.path() / "tokenizer.json");
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Only joins the path, so it serves folders made by a test as well, such as "malformed".
    static fs::path model_dir(const std::string& variant) { return dir_->path() / variant; }

    // numpy's embedding of a text given as its windows, or "invalid".
    static nlohmann::json reference(const std::string& variant,
                                    const std::vector<Window>& windows) {
        // One text is a list of windows, each with its ids and a mask of as many ones: windows are
        // sent unpadded, so no position is masked out.
        nlohmann::json text = nlohmann::json::array();
        for (const auto& ids : windows) {
            text.push_back({{"ids", ids}, {"mask", std::vector<int>(ids.size(), 1)}});
        }
        const fs::path in = dir_->path() / "request.json";
        const fs::path out = dir_->path() / "reference.json";
        // The temporary stream is closed at the end of this statement, so the request is
        // completely on disk before the shell opens it as the script's input.
        std::ofstream(in) << nlohmann::json::array({text}).dump();
        const std::string command = "/usr/bin/python3 " + kScript + " reference " +
                                    (model_dir(variant) / "onnx/model_int8.onnx").string() + " <" +
                                    in.string() + " >" + out.string();
        // An ASSERT would not compile here, as it returns without a value; after a failed command
        // the parse below most likely throws and ends the test.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return nlohmann::json::parse(read_file(out)).at(0);
    }

    // Static because GoogleTest builds a new fixture object for each test, while this folder has
    // to outlive them all.
    static test::TempDir* dir_;
};

test::TempDir* ModelTest::dir_ = nullptr;

// About 1,500 tokens of the fixture tokenizer: three windows or more.
std::string long_text() {
    std::string text;
    // Eight words a round, 185 rounds: 1,480 words.
    for (int i = 0; i < 185; ++i) text += "the search finds notes pages and passages 42 ";
    return text;
}

struct Case {
    std::string name;
    std::string variant;
    std::string text;
    bool is_query = false;
    std::size_t windows = 1;  // as the tokenizer cuts the marked text
    std::string error{};      // empty: the embedding matches numpy's
};

// The test cuts the marked text into windows itself and hands those to the script, while the model
// gets only the bare text and the query flag. Agreement therefore covers the mark, the cutting and
// the way several windows are merged into one vector, not just the arithmetic.
TEST_F(ModelTest, EmbeddingsMatchTheReferenceOrFailWithTheirText) {
    auto tokenizer = Tokenizer::load(kTokenizer);
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    const std::vector<Case> cases = {
        {.name = "passage", .variant = "gather", .text = "the lazy dog"},
        {.name = "query", .variant = "gather", .text = "the lazy dog", .is_query = true},
        {.name = "empty text: the mark alone", .variant = "gather", .text = ""},
        {.name = "about 1,500 tokens", .variant = "gather", .text = long_text(), .windows = 3},
        {.name = "model without token types", .variant = "no_token_type", .text = "notes"},
        {.name = "width 768",
         .variant = "wide",
         .text = "notes",
         .error = "Unexpected model output shape"},
        {.name = "width 768 over several windows",
         .variant = "wide",
         .text = long_text(),
         .windows = 3,
         .error = "Unexpected model output shape"},
        {.name = "all zeros",
         .variant = "zeros",
         .text = "notes",
         .error = "Invalid embedding produced by model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto windows =
            tokenizer->encode((c.is_query ? "query: " : "passage: ") + std::string(c.text));
        EXPECT_EQ(windows.size(), c.windows);
        auto model = Model::open(model_dir(c.variant));
        ASSERT_TRUE(model) << model.error();
        auto embedding = model->embed(c.text, c.is_query);
        // Error cases stop here: the refusal text is the whole expectation, and the script is not
        // asked.
        if (!c.error.empty()) {
            ASSERT_FALSE(embedding);
            EXPECT_EQ(embedding.error(), c.error);
            continue;
        }
        ASSERT_TRUE(embedding) << embedding.error();
        const nlohmann::json expected = reference(c.variant, windows);
        // A reference of "invalid" is a string, so it fails here instead of at the indexing below.
        ASSERT_TRUE(expected.is_array());
        double squares = 0;
        for (std::size_t k = 0; k < kEmbeddingSize; ++k) {
            ASSERT_TRUE(std::isfinite((*embedding)[k]));
            EXPECT_NEAR((*embedding)[k], expected[k].get<double>(), 1e-5) << "value " << k;
            // Widened to double before multiplying, so that rounding in the sum stays far below
            // the 1e-5 allowed for unit length.
            squares += double((*embedding)[k]) * (*embedding)[k];
        }
        EXPECT_NEAR(squares, 1.0, 1e-5);
    }
}

TEST_F(ModelTest, QueryAndPassageOfOneTextDiffer) {
    // Both calls use one model and one text, so the flag alone can cause the difference.
    auto model = Model::open(model_dir("gather"));
    ASSERT_TRUE(model) << model.error();
    auto query = model->embed("the lazy dog", true);
    auto passage = model->embed("the lazy dog", false);
    ASSERT_TRUE(query && passage);
    EXPECT_NE(*query, *passage);
}

// Model::load over files already present with their digests: no hub is
// reached (the address refuses connections), every file is only checked.
TEST_F(ModelTest, LoadChecksTheFilesThenLoadsUnlessSwitchedOff) {
    test::TempDir dir;
    ModelDigests digests;
    for (const ModelFile& file : kModelFiles) {
        const std::string local(file.local_path);
        // Only the model and the tokenizer need real content for the load to succeed; the other
        // files are checked by digest, for which "{}" will do.
        if (local == "onnx/model_int8.onnx") {
            fs::create_directories(dir.path() / "onnx");
            fs::copy_file(model_dir("gather") / local, dir.path() / local);
        } else if (local == "tokenizer.json") {
            fs::copy_file(kTokenizer, dir.path() / local);
        } else {
            dir.write(local, "{}");
        }
        // Taken from the file as it lies on disk, so each check finds a match and no download is
        // attempted.
        digests[local] = common::sha256_hex(read_file(dir.path() / local));
    }
    const ModelFiles files("http://127.0.0.1:9", digests);

    std::vector<std::string> phases;
    const OnPhase on_phase = [&](std::string_view phase) { phases.emplace_back(phase); };
    auto model = Model::load(
        files, dir.path(), [] { return true; }, on_phase);
    ASSERT_TRUE(model) << model.error();
    // One "checking" for each file, then a single "loading" after the last of them.
    EXPECT_EQ(phases, (std::vector<std::string>{"checking", "checking", "checking", "checking",
                                                "checking", "checking", "loading"}));
    EXPECT_TRUE(model->embed("notes", false));

    // Switched off once loading has begun: the new model is discarded.
    bool loading = false;
    // The activity callback turns false at the moment the phase "loading" is reported. The checks
    // thus still run as active, and the refusal proves that the load asks again after that point.
    auto discarded = Model::load(
        files, dir.path(), [&] { return !loading; },
        [&](std::string_view phase) { loading = loading || phase == "loading"; });
    ASSERT_FALSE(discarded);
    EXPECT_EQ(discarded.error(), "Semantic search is disabled");
}

// On Linux each entry of this folder is one thread of the process, so walking the iterator to its
// end counts them.
std::size_t thread_count() {
    const fs::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(fs::begin(tasks), fs::end(tasks)));
}

// Two threads work on an operation: the caller and one pool thread, which
// goes with the model.
TEST_F(ModelTest, ModelRunsOnePoolThreadBesideTheCaller) {
    ASSERT_TRUE(Model::open(model_dir("gather")));  // the process-wide environment exists
    // Counted after the first model is gone, so it includes threads of the environment but none of
    // a model.
    const std::size_t before = thread_count();
    {
        auto model = Model::open(model_dir("gather"));
        ASSERT_TRUE(model) << model.error();
        ASSERT_TRUE(model->embed("notes", false));
        EXPECT_EQ(thread_count(), before + 1);
    }
    // Back to the earlier count: the pool thread has ended by the time the model's destructor
    // returns.
    EXPECT_EQ(thread_count(), before);
}

TEST_F(ModelTest, MissingFilesFailWithTheirTexts) {
    auto model = Model::open(dir_->path() / "absent");
    ASSERT_FALSE(model);
    EXPECT_NE(model.error().find("No such file or directory"), std::string::npos) << model.error();
    fs::create_directories(dir_->path() / "absent");
    fs::copy_file(kTokenizer, dir_->path() / "absent/tokenizer.json");
    // With the tokenizer now in place the model file is what is missing, and the text has to name
    // its full path.
    model = Model::open(dir_->path() / "absent");
    ASSERT_FALSE(model);
    EXPECT_NE(model.error().find((dir_->path() / "absent/onnx/model_int8.onnx").string()),
              std::string::npos)
        << model.error();
}

TEST_F(ModelTest, MalformedModelFailsWithTheRuntimeText) {
    // Writing the file also creates its folders, which the copy on the next line needs. The
    // tokenizer is valid, so the failure can only stem from the model file.
    dir_->write("malformed/onnx/model_int8.onnx", "not a model");
    fs::copy_file(kTokenizer, dir_->path() / "malformed/tokenizer.json");
    auto model = Model::open(model_dir("malformed"));
    ASSERT_FALSE(model);
    EXPECT_NE(model.error().find("Protobuf parsing failed"), std::string::npos) << model.error();
}

TEST_F(ModelTest, RuntimeWarningsReachOurLog) {
    // Must exist before the model is opened, since the warning is issued while the session is
    // built.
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
    // "position_ids" is none of the three inputs listed above. Two declared inputs are left out as
    // well, yet the unknown name is what gets reported.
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
    // A file of zero bytes gets past the lookup and fails on its length, which separates this case
    // from the missing file.
    dir.write("empty.so", "");
    const std::vector<LibraryCase> cases = {
        {"missing file", (dir.path() / "libonnxruntime.so.1").string(),
         "cannot open shared object file: No such file or directory"},
        {"not a library", (dir.path() / "empty.so").string(), "file too short"},
        {"library without the entry point", "libm.so.6", "undefined symbol: OrtGetApiBase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "libm.so.6" has no slash, so the loader finds it on its search path and opens it; the
        // failure comes only from looking up the entry point.
        auto library = onnx::open_library(c.path);
        ASSERT_FALSE(library);
        EXPECT_NE(library.error().find(c.path), std::string::npos) << library.error();
        EXPECT_NE(library.error().find(c.error_part), std::string::npos) << library.error();
    }
}

TEST(OnnxLibrary, BuiltPathOffersTheApiOfRelease130) {
    auto library = onnx::open_library(onnx::library_path());
    ASSERT_TRUE(library) << library.error();
    // Compared as a whole string, so moving to another runtime release means changing this line
    // too.
    EXPECT_EQ(library->version, "1.30.0");
}

}  // namespace
}  // namespace tw::desktop::semantic_search
