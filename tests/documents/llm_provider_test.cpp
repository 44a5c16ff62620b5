// Provider resolution from options, environment and ".env": which source wins for each field of
// each provider, the ".env" line rules, and the refusals.
#include "base/errors.hpp"
#include "documents/llm/llm_provider.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace llm_provider_test {
namespace {

using llm::types::Capability;
using llm::types::ProviderKind;
using llm_provider::Environment;
using llm_provider::EnvValues;
using llm_provider::Explicit;
using llm_provider::Field;
using test_support::errorOf;

// Goes through the real loader rather than filling EnvValues by hand, so the resolve tests also
// cover the step from variable name to Field. It relies on a missing file loading as "no values"
// without an error. The directory is a local object that must outlive the load; the values are
// returned on their own.
EnvValues valuesOf(const Environment& env) {
    // No ".env" in a fresh directory: only the map counts.
    test_support::TempDir dir;
    return llm_provider::loadEnvValues(env, dir.file(".env")).values;
}

TEST(LlmProviderResolve, SourcesPerProvider) {
    // One row holds the two inputs, options and environment, and the configuration expected from
    // them. An optional left at nullopt means "not configured", which is a different result from
    // an empty string.
    struct Case {
        const char* name;
        Explicit options;
        Environment env;
        ProviderKind kind;
        std::string base_url;
        std::optional<std::string> api_key;
        std::string model;
        std::optional<std::string> version;
    };
    // An option beats a variable, and a variable beats the built-in default, but the order among
    // variables depends on the provider. With both keys set, openai takes "lc" over "oa", while
    // openrouter takes its own "or" over "lc". Among the openrouter models "fb" beats "smoke", and
    // "smoke" beats the generic "lcm". A variable set to "" still counts as set: it hides
    // OPENAI_API_KEY and the default URL and model.
    const Case cases[] = {
        {"only OPENAI_API_KEY",
         {},
         {{"OPENAI_API_KEY", "k"}},
         ProviderKind::openai,
         "https://api.openai.com/v1",
         "k",
         "gpt-4.1-mini",
         std::nullopt},
        {"nothing at all",
         {},
         {},
         ProviderKind::openai,
         "https://api.openai.com/v1",
         std::nullopt,
         "gpt-4.1-mini",
         std::nullopt},
        {"openai: generic over specific key, options over all",
         {std::nullopt, "http://o", std::nullopt, "opt-model"},
         {{"LC_DOCUMENTS_LLM_API_KEY", "lc"},
          {"OPENAI_API_KEY", "oa"},
          {"LC_DOCUMENTS_LLM_BASE_URL", "http://lc"},
          {"LC_DOCUMENTS_LLM_MODEL", "lcm"}},
         ProviderKind::openai,
         "http://o",
         "lc",
         "opt-model",
         std::nullopt},
        {"openai: empty values are present",
         {},
         {{"LC_DOCUMENTS_LLM_API_KEY", ""},
          {"OPENAI_API_KEY", "oa"},
          {"LC_DOCUMENTS_LLM_MODEL", ""},
          {"LC_DOCUMENTS_LLM_BASE_URL", ""}},
         ProviderKind::openai,
         "",
         "",
         "",
         std::nullopt},
        {"openrouter ignores the generic base URL and OPENAI_API_KEY",
         {"openrouter", std::nullopt, std::nullopt, std::nullopt},
         {{"LC_DOCUMENTS_LLM_BASE_URL", "http://lc"},
          {"OPENAI_API_KEY", "oa"},
          {"OPENROUTER_CHAT_SMOKE_TEST", "smoke"},
          {"LC_DOCUMENTS_LLM_MODEL", "lcm"}},
         ProviderKind::openrouter,
         "https://openrouter.ai/api/v1",
         std::nullopt,
         "smoke",
         std::nullopt},
        {"openrouter: model order and own key first",
         {},
         {{"LC_DOCUMENTS_LLM_PROVIDER", "openrouter"},
          {"OPENROUTER_API_KEY", "or"},
          {"LC_DOCUMENTS_LLM_API_KEY", "lc"},
          {"OPENROUTER_CHAT_FALLBACK_MODEL", "fb"},
          {"OPENROUTER_CHAT_SMOKE_TEST", "smoke"},
          {"OPENROUTER_BASE_URL", "http://or"}},
         ProviderKind::openrouter,
         "http://or",
         "or",
         "fb",
         std::nullopt},
        {"openrouter default model",
         {"openrouter", {}, {}, {}},
         {},
         ProviderKind::openrouter,
         "https://openrouter.ai/api/v1",
         std::nullopt,
         "qwen/qwen3-coder-next",
         std::nullopt},
        {"anthropic through the variable, generic model",
         {},
         {{"LC_DOCUMENTS_LLM_PROVIDER", "anthropic"},
          {"LC_DOCUMENTS_LLM_MODEL", "lcm"},
          {"LC_DOCUMENTS_LLM_API_KEY", "lc"}},
         ProviderKind::anthropic,
         "https://api.anthropic.com/v1",
         "lc",
         "lcm",
         "2023-06-01"},
        {"anthropic defaults and its own variables",
         {"anthropic", {}, {}, {}},
         {{"ANTHROPIC_VERSION", "2099-01-01"},
          {"ANTHROPIC_API_KEY", "ak"},
          {"ANTHROPIC_BASE_URL", "http://a"},
          {"LC_DOCUMENTS_LLM_BASE_URL", "http://lc"}},
         ProviderKind::anthropic,
         "http://a",
         "ak",
         "claude-haiku-4-5-20251001",
         "2099-01-01"},
        {"option provider over the variable",
         {"openai", {}, {}, {}},
         {{"LC_DOCUMENTS_LLM_PROVIDER", "anthropic"}},
         ProviderKind::openai,
         "https://api.openai.com/v1",
         std::nullopt,
         "gpt-4.1-mini",
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the row in the failure output, since the expectations below are shared by all
        // rows.
        SCOPED_TRACE(c.name);
        const llm_provider::Resolved resolved = llm_provider::resolve(c.options, valuesOf(c.env));
        const llm::types::ProviderConfig& config = resolved.config;
        // The name, capabilities, size limit and missing embedding model do not depend on the row,
        // so neither options nor variables may change them.
        EXPECT_EQ(config.name, "default");
        EXPECT_EQ(config.kind, c.kind);
        EXPECT_EQ(config.base_url, c.base_url);
        // Compared as an optional, so a key that is absent and a key that is "" cannot pass for
        // each other.
        EXPECT_EQ(config.api_key, c.api_key);
        EXPECT_EQ(config.model, c.model);
        EXPECT_EQ(config.anthropic_version, c.version);
        EXPECT_EQ(config.capabilities,
                  (std::vector<Capability>{Capability::chat, Capability::json_output}));
        // 4 * 1024 * 1024 bytes, that is 4 MiB.
        EXPECT_EQ(config.max_response_bytes, 4194304u);
        EXPECT_FALSE(config.embedding_model);
    }
}

// Provider names match exactly: a capital letter, a trailing space or an unknown word is refused.
// The empty name is refused too, although a provider that is not given at all resolves to openai.
// Each name is tried as an option and then as the variable, because both ways must end in the same
// error.
TEST(LlmProviderResolve, UnknownProviderNames) {
    for (const char* name : {"OpenAI", "", "gemini", "openai "}) {
        EXPECT_EQ(errorOf([&] {
                      llm_provider::resolve({name, {}, {}, {}}, {});
                  }),
                  Error::InvalidProvider)
            << name;
        EXPECT_EQ(errorOf([&] {
                      llm_provider::resolve({}, valuesOf({{"LC_DOCUMENTS_LLM_PROVIDER", name}}));
                  }),
                  Error::InvalidProvider)
            << name;
    }
}

// Feeds text straight to mergeDotEnv, with no file involved, and looks at a single field. What a
// row expects is therefore the outcome of the line rules alone.
TEST(LlmProviderDotEnv, LineRules) {
    struct Case {
        const char* name;
        std::string text;
        // nullopt means the line set nothing; "" means it set the variable to an empty value.
        std::optional<std::string> value; // of OPENAI_API_KEY
    };
    // The line is split at its first equals sign, so "a=b=" survives whole. Blanks around name and
    // value go, and then one pair of equal quotes: = "a b" gives a b. A lone quote is both first
    // and last character but is no pair, so it stays. A hash starts a comment at the start of a
    // line, not inside a value.
    const Case cases[] = {
        {"spaces and double quotes", "OPENAI_API_KEY = \"a b\"\n", "a b"},
        {"single quotes", "OPENAI_API_KEY='x'", "x"},
        {"mixed quotes kept", "OPENAI_API_KEY=\"x'", "\"x'"},
        {"one quote kept", "OPENAI_API_KEY=\"", "\""},
        {"CR LF lost", "OPENAI_API_KEY=v\r\n", "v"},
        {"last line wins", "OPENAI_API_KEY=one\nOPENAI_API_KEY=two\n", "two"},
        {"hash inside value", "OPENAI_API_KEY=a#b # c", "a#b # c"},
        {"comment", "# OPENAI_API_KEY=x\n", std::nullopt},
        {"export prefix ignored", "export OPENAI_API_KEY=x\n", std::nullopt},
        {"no equals sign", "OPENAI_API_KEY\n", std::nullopt},
        {"further equals signs kept", "OPENAI_API_KEY=a=b=", "a=b="},
        {"empty value", "OPENAI_API_KEY=", ""},
        {"case-sensitive names", "openai_api_key=x", std::nullopt},
        {"tabs and blank lines", "\n\t  \n\tOPENAI_API_KEY\t=\t t \t\n", "t"},
        {"no escapes, no expansion", "OPENAI_API_KEY=\"a\\n$HOME\"", "a\\n$HOME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, so that a value set by an earlier row cannot satisfy a later one.
        EnvValues values;
        llm_provider::mergeDotEnv(c.text, values, {});
        EXPECT_EQ(values[Field::openai_api_key], c.value);
    }
}

// Uses one path throughout and changes what lies there: first a normal file, then files at the
// size limit, a directory, a FIFO and a link to a device. The order matters, because each step
// removes or overwrites what the step before left behind.
TEST(LlmProviderDotEnv, EnvironmentWinsAndFileErrors) {
    test_support::TempDir dir;
    const std::string path = dir.file(".env");
    test_support::writeFile(path, "OPENAI_API_KEY=file1\nOPENAI_API_KEY=file2\n"
                                  "ANTHROPIC_MODEL=fm\nLC_DOCUMENTS_LLM_MODEL=file-model\n");
    // OPENAI_API_KEY is in both sources, so "env" has to beat "file2", the later of the two file
    // lines. UNRELATED belongs to no field and must pass without an error.
    const llm_provider::LoadedEnvValues loaded = llm_provider::loadEnvValues(
        {{"OPENAI_API_KEY", "env"}, {"LC_DOCUMENTS_LLM_MODEL", ""}, {"UNRELATED", "x"}}, path);
    EXPECT_EQ(loaded.values[Field::openai_api_key], "env");
    EXPECT_EQ(loaded.values[Field::lc_model], ""); // set empty in the environment: hides the file
    // Not in the environment, so the file's value comes through.
    EXPECT_EQ(loaded.values[Field::anthropic_model], "fm");
    EXPECT_FALSE(loaded.values[Field::lc_provider]);

    // The limit of 65536 bytes is inclusive: this size loads, one byte more is StreamTooLong.
    // Filling the file with '#' makes it one long comment line, so the line rules cannot cause the
    // failure.
    test_support::writeFile(path, std::string(65536, '#'));
    EXPECT_NO_THROW(llm_provider::loadEnvValues({}, path));
    test_support::writeFile(path, std::string(65537, '#'));
    EXPECT_EQ(errorOf([&] { llm_provider::loadEnvValues({}, path); }), Error::StreamTooLong);
    // The name has to be free first: create_directory does not replace an existing file.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(errorOf([&] { llm_provider::loadEnvValues({}, path); }), Error::IsDir);
    // A FIFO would wait for a writer that never comes, a device read as an endless stream.
    std::filesystem::remove(path);
    // ASSERT stops the test here, because without the FIFO the next load would simply find no
    // file.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(errorOf([&] { llm_provider::loadEnvValues({}, path); }), Error::BadRequest);
    std::filesystem::remove(path);
    // BadRequest instead of StreamTooLong shows that the kind of the link's target decides, not
    // the number of bytes read.
    std::filesystem::create_symlink("/dev/zero", path);
    EXPECT_EQ(errorOf([&] { llm_provider::loadEnvValues({}, path); }), Error::BadRequest);
}

// The position in this list is the numeric value of the Field, so the list must follow the enum's
// order. A new field needs its name at the same place here, because the loop runs to kFieldCount
// and not to the end of the array.
TEST(LlmProviderDotEnv, VariableNamesInFieldOrder) {
    const char* expected[] = {"LC_DOCUMENTS_LLM_PROVIDER",
                              "LC_DOCUMENTS_LLM_BASE_URL",
                              "LC_DOCUMENTS_LLM_API_KEY",
                              "LC_DOCUMENTS_LLM_MODEL",
                              "OPENAI_API_KEY",
                              "OPENROUTER_BASE_URL",
                              "OPENROUTER_API_KEY",
                              "OPENROUTER_CHAT_MODEL",
                              "OPENROUTER_CHAT_FALLBACK_MODEL",
                              "OPENROUTER_CHAT_SMOKE_TEST",
                              "ANTHROPIC_BASE_URL",
                              "ANTHROPIC_API_KEY",
                              "ANTHROPIC_MODEL",
                              "ANTHROPIC_VERSION"};
    for (std::size_t i = 0; i < llm_provider::kFieldCount; ++i) {
        EXPECT_EQ(llm_provider::variableName(static_cast<Field>(i)), expected[i]);
    }
}

} // namespace
} // namespace llm_provider_test
