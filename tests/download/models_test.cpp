/*
 * Tests the download helpers against a throwaway DownloadHome, so every lookup reads its data
 * folder and not the user's. The tests cover which entries count as installed models and where the
 * API base comes from. They also cover how model and engine addresses and partial-download paths
 * are built, and how progress becomes a whole percent and a JSON object.
 */
#include "download/download.h"

#include "download_home.h"

#include <gtest/gtest.h>

namespace nolu::download {
namespace {

namespace fs = std::filesystem;
using test::DownloadHome;

// The expected list shows the rule: the name starts "ggml-" and ends ".bin", whatever the entry is
// (file, folder or link), ".part" and other names are skipped, and ids sort by byte value, so the
// empty id from "ggml-.bin" comes first.
TEST(InstalledModels, TakesTheIdsOfGgmlBinEntriesOfAnyKindInByteOrder) {
    DownloadHome home;
    fs::path const models = home.data() / "models";
    test::write_file(models / "ggml-base.bin", "model");
    test::write_file(models / "ggml-small.part", "half");
    fs::create_directories(models / "ggml-medium.bin");
    test::write_file(models / "ggml-.bin", "");
    test::write_file(models / "notes.txt", "unrelated");
    test::write_file(models / "ggml-.bi", "");          // shorter than nine bytes
    // The link points nowhere yet still yields "large-v3", so the listing goes by entry names and
    // never follows the target.
    fs::create_symlink("nowhere", models / "ggml-large-v3.bin");
    EXPECT_EQ(models_dir(), models);
    EXPECT_EQ(installed_models(), (std::vector<std::string> { "", "base", "large-v3", "medium" }));
}

// Both a missing folder and a plain file in its place give an empty list rather than an error.
TEST(InstalledModels, IsEmptyWhenTheFolderCannotBeListed) {
    DownloadHome home;
    EXPECT_TRUE(installed_models().empty());               // missing
    test::write_file(home.data() / "models", "a file");
    EXPECT_TRUE(installed_models().empty());               // not a folder
}

TEST(ApiBase, IsTheVariableUnchangedElseTheBuiltInServer) {
    struct Case { char const* name; std::optional<std::string> value; std::string base; std::string engine; };
    std::string const built_in = DEFAULT_API_BASE;
    // A set value is used verbatim: a trailing slash is kept, so the engine path gets a double
    // slash; an empty value counts as set; a value that is not UTF-8 falls back to the built-in
    // base.
    Case const cases[] = {
        { "unset", std::nullopt, built_in, built_in + "/downloads/engine/whisper-v1.9.1-linux-x64.zip" },
        { "set", "http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9/downloads/engine/whisper-v1.9.1-linux-x64.zip" },
        { "trailing slash stays", "http://h/", "http://h/", "http://h//downloads/engine/whisper-v1.9.1-linux-x64.zip" },
        { "empty", "", "", "/downloads/engine/whisper-v1.9.1-linux-x64.zip" },
        { "not UTF-8", "\xff", built_in, built_in + "/downloads/engine/whisper-v1.9.1-linux-x64.zip" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv env;
        if (c.value) env.set("NOLU_API_BASE", *c.value);
        else env.unset("NOLU_API_BASE");
        EXPECT_EQ(api_base(), c.base);
        EXPECT_EQ(engine_url(api_base()), c.engine);
    }
    // The built-in base is https with no trailing slash, so engine_url's "/downloads/..." joins it
    // with exactly one slash.
    EXPECT_TRUE(built_in.starts_with("https://"));
    EXPECT_FALSE(built_in.ends_with("/"));
}

// model_url appends "/resolve/main/ggml-<id>.bin?download=true" to the repository given, or to
// MODEL_REPOSITORY_URL when none is.
TEST(Addresses, ModelUrlAndPartialPath) {
    EXPECT_EQ(model_url("large-v3-turbo", "https://repo.example/r"),
        "https://repo.example/r/resolve/main/ggml-large-v3-turbo.bin?download=true");
    EXPECT_TRUE(model_url("base").starts_with(std::string(MODEL_REPOSITORY_URL) + "/resolve/main/ggml-base.bin"));
    struct Case { fs::path dest; fs::path partial; };
    Case const cases[] = {
        { "/m/ggml-base.bin", "/m/ggml-base.part" },
        { "/t/nolu-whisper-v1.9.1-linux-x64.zip", "/t/nolu-whisper-v1.9.1-linux-x64.part" },
        { "/t/noext", "/t/noext.part" },
    };
    // partial_path replaces the last extension with ".part" or adds it when there is none, so
    // "ggml-base.bin" becomes "ggml-base.part", a name installed_models skips.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.dest);
        EXPECT_EQ(partial_path(c.dest), c.partial);
    }
}

// The ratio is taken before multiplying by 100 and truncating, so 290/1000 gives 28, not 29. A
// zero total gives 0, results above 100 are allowed but stop at 255 (10'000/1 gives 255), and one
// byte short of 2^30 gives 99.
TEST(ProgressPercent, DividesFirstThenCutsTowardsZeroWithinByteRange) {
    struct Case { std::uint64_t received; std::uint64_t total; unsigned percent; };
    Case const cases[] = {
        { 290, 1000, 28 },   // 0.29 * 100 is 28.999999999999996
        { 300, 1000, 30 }, { 1000, 1000, 100 }, { 0, 1000, 0 },
        { 5, 0, 0 },         // no size announced
        { 2000, 1000, 200 }, { 10'000, 1, 255 },
        { (1ull << 30) - 1, 1ull << 30, 99 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.received) + "/" + std::to_string(c.total));
        EXPECT_EQ(progress_percent(c.received, c.total), c.percent);
    }
    // The JSON keeps the order kind, label, received, total, percent, and the percent passed in is
    // written unchanged.
    EXPECT_EQ(progress_json({ "model", "base", 290, 1000, 28 }).dump(),
        R"({"kind":"model","label":"base","received":290,"total":1000,"percent":28})");
}

}
}
