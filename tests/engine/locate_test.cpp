#include "engine/engine.h"

#include "engine_home.h"

#include <gtest/gtest.h>

namespace nolu::engine {
namespace {

namespace fs = std::filesystem;
using test::EngineHome;

// The table pins the search order: bin-cuda before bin, whisper-cli.exe before main.exe and
// main.exe before both bare names, a folder's own files before its sub-folders, sub-folders in
// path order, and only one level of sub-folders.
TEST(FindEngine, SearchesBinCudaThenBinOneFolderDown) {
    struct Case {
        char const* name;
        std::vector<fs::path> files;   // engine files under the data directory
        // Created empty, to show that a folder alone, even one named like an engine, is never
        // taken.
        std::vector<fs::path> folders; // empty folders
        // Relative path the lookup must return, or nullopt when nothing qualifies.
        std::optional<fs::path> found;
    };
    Case const cases[] = {
        { "bin-cuda sub-folder beats bin", { "bin/whisper-cli", "bin-cuda/v1/main" }, {}, "bin-cuda/v1/main" },
        { "names in their order", { "bin/main", "bin/whisper-cli", "bin/main.exe" }, {}, "bin/main.exe" },
        { "whisper-cli.exe first", { "bin/main.exe", "bin/whisper-cli.exe" }, {}, "bin/whisper-cli.exe" },
        { "a folder's own files before its sub-folders", { "bin/a/whisper-cli", "bin/main" }, {}, "bin/main" },
        { "sub-folders in path order", { "bin/b/whisper-cli", "bin/a/main" }, {}, "bin/a/main" },
        { "only in a sub-folder of bin", { "bin/whisper-cpp-1.7/whisper-cli" }, {}, "bin/whisper-cpp-1.7/whisper-cli" },
        { "a folder named whisper-cli is no candidate", { "bin/zz/main" }, { "bin/whisper-cli" }, "bin/zz/main" },
        { "two levels down is too deep", { "bin/a/b/whisper-cli" }, {}, std::nullopt },
        { "nothing", {}, { "bin", "bin-cuda" }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home per case, so files from an earlier case cannot win a later one.
        EngineHome home;
        for (auto const& file : c.files) home.put_engine(file);
        for (auto const& folder : c.folders) fs::create_directories(home.data() / folder);
        auto found = find_engine_binary();
        // Presence is compared first so that the dereference below only runs when both sides hold
        // a path.
        ASSERT_EQ(found.has_value(), c.found.has_value());
        if (found) {
            EXPECT_EQ(*found, home.data() / *c.found);
        }
    }
}

// The found path keeps the link's own name rather than the target it resolves to, for a linked
// folder and for a linked file alike.
TEST(FindEngine, FollowsLinksToFilesAndFolders) {
    EngineHome home;
    test::TempDir elsewhere;
    test::write_script(elsewhere / "build" / "whisper-cli", test::STAND_IN_ENGINE);
    fs::create_directories(home.data() / "bin");
    fs::create_directory_symlink(elsewhere / "build", home.data() / "bin" / "linked");
    EXPECT_EQ(find_engine_binary(), home.data() / "bin" / "linked" / "whisper-cli");
    // Once bin/main exists as a file link, it beats linked/whisper-cli because bin's own entries
    // are searched before its sub-folders.
    fs::create_symlink(elsewhere / "build" / "whisper-cli", home.data() / "bin" / "main");
    EXPECT_EQ(find_engine_binary(), home.data() / "bin" / "main");
}

// A file with no execute bit at all is set to 0755 outright, not just given x bits: 0600 becomes
// 0755 and not 0711. A file with any execute bit, such as 0744 or 0601, is left as it is.
TEST(FindEngine, GivesAnEngineWithoutExecuteBitsItsPermission) {
    struct Case { fs::perms before; fs::perms after; };
    Case const cases[] = { { fs::perms(0644), fs::perms(0755) }, { fs::perms(0744), fs::perms(0744) },
        { fs::perms(0600), fs::perms(0755) }, { fs::perms(0601), fs::perms(0601) } };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        EngineHome home;
        fs::path const engine = home.put_engine("bin/whisper-cli");
        fs::permissions(engine, c.before);
        ASSERT_TRUE(find_engine_binary());
        EXPECT_EQ(fs::status(engine).permissions(), c.after);
    }
}

// The same home is checked in three stages. With no engine, the message names the bin folder. With
// an engine but no model, it names the expected model file. With both, the resolved paths come
// back. The label follows each stage.
TEST(ResolveEngine, NamesWhatIsMissing) {
    EngineHome home;
    std::string const data = home.data().string();
    auto missing_engine = resolve_engine("small");
    ASSERT_FALSE(missing_engine);
    EXPECT_EQ(missing_engine.error().message, "whisper-cli が見つかりません（" + data + "/bin に配置）");
    EXPECT_EQ(backend_label("small"), "未設定");

    fs::path const engine = home.put_engine("bin/whisper-cli");
    auto missing_model = resolve_engine("small");
    ASSERT_FALSE(missing_model);
    EXPECT_EQ(missing_model.error().message, "モデルが見つかりません: " + data + "/models/ggml-small.bin");
    EXPECT_EQ(backend_label("small"), "CPU（モデル未取得）");

    fs::path const model = home.put_model("small");
    auto resolved = resolve_engine("small");
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->executable, engine);
    EXPECT_EQ(resolved->model, model);
    EXPECT_EQ(backend_label("small"), "CPU");

    // Any kind of entry serves as the model.
    fs::create_directories(model_path("large-v3"));
    EXPECT_TRUE(resolve_engine("large-v3"));

    // Adding a bin-cuda engine switches the label to the GPU backend. A model id with no file,
    // medium here, still gets the missing-model suffix.
    home.put_engine("bin-cuda/whisper-cli");
    EXPECT_EQ(backend_label("small"), "GPU (CUDA)");
    EXPECT_EQ(backend_label("medium"), "GPU (CUDA)（モデル未取得）");
}

// Only a path component that equals bin-cuda, compared without regard to ASCII case, counts. A
// bare "bin-cuda" matches, but bin-cuda2 and my-bin-cuda do not.
TEST(BackendPath, BinCudaInAnyAsciiCase) {
    struct Case { fs::path path; bool cuda; };
    Case const cases[] = { { "/h/.nolu/bin-cuda/main", true }, { "/h/.nolu/BIN-Cuda/x/main", true },
        { "bin-cuda", true }, { "/h/.nolu/bin/main", false }, { "/h/bin-cuda2/main", false },
        { "/h/my-bin-cuda/main", false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(is_cuda_path(c.path), c.cuda);
    }
}

// A failed check goes to stderr and a ready check to stdout, so each capture starts just before
// its call.
TEST(EngineCheck, PrintsReadinessOrWhatIsMissing) {
    EngineHome home;
    ::testing::internal::CaptureStderr();
    engine_check("small");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "[whisper] 準備未完了: whisper-cli が見つかりません（" + home.data().string() + "/bin に配置）\n");

    fs::path const engine = home.put_engine("bin-cuda/whisper-cli");
    fs::path const model = home.put_model("small");
    ::testing::internal::CaptureStdout();
    engine_check("small");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
        "[whisper] 準備OK  backend=GPU (CUDA)  bin=" + engine.string() + "  model=" + model.string() + "\n");
}

}
}
