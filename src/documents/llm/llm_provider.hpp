// Where the tool's LLM commands find their provider: command-line options first, then the
// process environment, then a ".env" file in the working directory. `loadEnvValues` collects
// the fourteen provider variables from the environment and ".env"; `resolve` turns the options
// and those values into one provider configuration with built-in defaults.
//
// Pure apart from reading ".env"; values are never logged (they include API keys).
#pragma once

#include "documents/llm/types.hpp"

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace llm_provider {

// The variables read, in field order; the names are compared case-sensitively.
enum class Field : std::uint8_t {
    lc_provider,
    lc_base_url,
    lc_api_key,
    lc_model,
    openai_api_key,
    openrouter_base_url,
    openrouter_api_key,
    openrouter_chat_model,
    openrouter_chat_fallback_model,
    openrouter_chat_smoke_test,
    anthropic_base_url,
    anthropic_api_key,
    anthropic_model,
    anthropic_version,
};
inline constexpr std::size_t kFieldCount = 14;

// The variable name of each field ("LC_DOCUMENTS_LLM_PROVIDER", ...).
std::string_view variableName(Field field);

// Each variable's value; absent when set neither in the environment nor in ".env" (an empty
// string is a set value).
struct EnvValues {
    std::array<std::optional<std::string>, kFieldCount> values;

    const std::optional<std::string>& operator[](Field field) const {
        return values[static_cast<std::size_t>(field)];
    }
    std::optional<std::string>& operator[](Field field) {
        return values[static_cast<std::size_t>(field)];
    }
};

// Owns its copies, so it needs no release step.
struct LoadedEnvValues {
    EnvValues values;
};

struct Explicit {
    std::optional<std::string> provider;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model;
};

enum class ProviderName : std::uint8_t { openai = 0, openrouter = 1, anthropic = 2 };

struct Resolved {
    llm::types::ProviderConfig config;
    ProviderName name = ProviderName::openai;
};

using Environment = std::map<std::string, std::string, std::less<>>;

// The process environment as a map.
Environment processEnvironment();

inline constexpr std::size_t kMaxDotEnvBytes = 65536;

// The largest reply body taken from a provider. A mock reply read from a file stands where a
// provider's reply would, and is bounded the same way.
inline constexpr std::size_t kMaxResponseBytes = 4194304;

// The environment's values, with the lines of the file at `dotenv_path` filling the variables
// the environment leaves unset (later lines win). A missing file is no error; one that cannot be
// read or is longer than 65536 bytes fails with its error (StreamTooLong for the length), a
// folder with IsDir, and a FIFO, device or socket with BadRequest before anything is read.
LoadedEnvValues loadEnvValues(const Environment& env, const std::string& dotenv_path = ".env");

// The fourteen variables as the process environment alone sets them (no ".env" is read).
LoadedEnvValues environmentValues(const Environment& env);

// The values for a command that configures a provider, from the process environment: with
// `calls_model`, `loadEnvValues` (".env" included); without (a dry run, a mock answer, an
// offline road), `environmentValues`, so that a ".env" the run never needs cannot fail it.
LoadedEnvValues processEnvValues(bool calls_model);

// Merges the lines of a ".env" text into `values`, skipping variables `from_environment` marks.
void mergeDotEnv(std::string_view text, EnvValues& values,
                 const std::array<bool, kFieldCount>& from_environment);

// Options over variables over built-in defaults; the first present source wins, even when it is
// empty. InvalidProvider for a provider name other than exactly openai, openrouter or anthropic.
Resolved resolve(const Explicit& options, const EnvValues& env);

} // namespace llm_provider
