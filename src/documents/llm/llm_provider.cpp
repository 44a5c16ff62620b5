/*
 * Turns command-line options, environment variables and ".env" text into one provider
 * configuration. The process environment is copied into a map, narrowed to an array of optionals
 * indexed by Field, and the gaps in that array are then filled from the file. The last step,
 * resolve, sees just this array and the options, so it depends on neither the process nor the
 * disk. Absent and empty differ throughout: an empty value counts as present and ends the search
 * for a later source.
 */
#include "documents/llm/llm_provider.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"

#include <initializer_list>
#include <unistd.h>

// Declared at global scope, because the same declaration inside the namespace would name a
// different variable.
extern char** environ;

namespace llm_provider {
namespace {

using llm::types::Capability;
using llm::types::ProviderKind;

// The order must follow Field, since fieldOf and variableName convert between index and enumerator
// by a plain cast: index 4 is both "OPENAI_API_KEY" and Field::openai_api_key. Two swapped names
// would still compile and put each value in the other's slot.
constexpr std::array<std::string_view, kFieldCount> kVariableNames = {
    "LC_DOCUMENTS_LLM_PROVIDER",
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
    "ANTHROPIC_VERSION",
};

std::optional<Field> fieldOf(std::string_view name) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (kVariableNames[i] == name) {
            return static_cast<Field>(i);
        }
    }
    return std::nullopt;
}

// The first present source, or the fallback.
std::string firstOf(std::initializer_list<const std::optional<std::string>*> sources,
                    std::string_view fallback) {
    for (const auto* source : sources) {
        if (source->has_value()) {
            return **source;
        }
    }
    return std::string(fallback);
}

// Unlike firstOf there is no fallback, so a missing API key stays absent and can be told from an
// empty one.
std::optional<std::string>
firstPresent(std::initializer_list<const std::optional<std::string>*> sources) {
    for (const auto* source : sources) {
        if (source->has_value()) {
            return *source;
        }
    }
    return std::nullopt;
}

} // namespace

std::string_view variableName(Field field) {
    return kVariableNames[static_cast<std::size_t>(field)];
}

Environment processEnvironment() {
    Environment env;
    // The environ pointer itself may be null, for instance after clearenv, so it is tested before
    // an entry is read.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        // The split is at the first '=', so "A=b=c" gives A the value "b=c". If a name occurs
        // twice, emplace keeps the first entry.
        env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

void mergeDotEnv(std::string_view text, EnvValues& values,
                 const std::array<bool, kFieldCount>& from_environment) {
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // The last line may lack a line feed. Without the npos case, npos + 1 would wrap to 0 and
        // the loop would read the same text forever.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

        line = ascii::trim(line, ascii::kJsonBlanks);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = ascii::trim(line.substr(0, eq), " \t");
        std::string_view value = ascii::trim(line.substr(eq + 1), ascii::kJsonBlanks);
        // One matching pair of quotes is removed and no escapes are decoded. The size test keeps a
        // value that is a single quote character whole, as substr would otherwise be given a
        // wrapped length.
        if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                  (value.front() == '\'' && value.back() == '\''))) {
            value = value.substr(1, value.size() - 2);
        }
        const std::optional<Field> field = fieldOf(key);
        // Unknown names are skipped silently. The test asks what the environment set, not whether
        // the slot is filled; otherwise the first of two lines for one variable would block the
        // second.
        if (!field || from_environment[static_cast<std::size_t>(*field)]) {
            continue;
        }
        values[*field] = std::string(value);
    }
}

LoadedEnvValues environmentValues(const Environment& env) {
    LoadedEnvValues loaded;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        const auto found = env.find(kVariableNames[i]);
        if (found != env.end()) {
            loaded.values.values[i] = found->second;
        }
    }
    return loaded;
}

LoadedEnvValues processEnvValues(bool calls_model) {
    return calls_model ? loadEnvValues(processEnvironment())
                       : environmentValues(processEnvironment());
}

LoadedEnvValues loadEnvValues(const Environment& env, const std::string& dotenv_path) {
    LoadedEnvValues loaded = environmentValues(env);
    std::array<bool, kFieldCount> from_environment{};
    // Taken before the merge, while the values still come from the environment alone. A variable
    // set to an empty string is marked too, so ".env" cannot replace it.
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        from_environment[i] = loaded.values.values[i].has_value();
    }
    std::string text;
    try {
        // A regular file only: a FIFO would hold the command until some writer appeared, and a
        // device would be read as a stream. Either is refused as a folder is, with its own name.
        text = fd_io::readWholeFile(dotenv_path, fd_io::kFileErrors, kMaxDotEnvBytes,
                                    fd_io::InputKind::regular_only);
    } catch (const Failure& failure) {
        if (failure.code() == Error::FileNotFound) {
            return loaded;
        }
        // The path only: the file's content may hold keys.
        throw;
    }
    mergeDotEnv(text, loaded.values, from_environment);
    return loaded;
}

Resolved resolve(const Explicit& options, const EnvValues& env) {
    const std::string name = firstOf({&options.provider, &env[Field::lc_provider]}, "openai");
    Resolved resolved;
    llm::types::ProviderConfig& config = resolved.config;
    config.name = "default";
    // Embeddings are not listed, so Manager::embedTexts refuses a configuration built here with
    // UnsupportedCapability.
    config.capabilities = {Capability::chat, Capability::json_output};
    config.max_response_bytes = kMaxResponseBytes;
    if (name == "openai") {
        resolved.name = ProviderName::openai;
        config.kind = ProviderKind::openai;
        config.base_url =
            firstOf({&options.base_url, &env[Field::lc_base_url]}, "https://api.openai.com/v1");
        // The shared key comes before OPENAI_API_KEY here, while the other two branches try the
        // provider's own key before the shared one.
        config.api_key =
            firstPresent({&options.api_key, &env[Field::lc_api_key], &env[Field::openai_api_key]});
        config.model = firstOf({&options.model, &env[Field::lc_model]}, "gpt-4.1-mini");
    } else if (name == "openrouter") {
        resolved.name = ProviderName::openrouter;
        config.kind = ProviderKind::openrouter;
        // The shared LC_DOCUMENTS_LLM_BASE_URL is read in the openai branch alone; the shared key
        // and model still serve as later sources here.
        config.base_url = firstOf({&options.base_url, &env[Field::openrouter_base_url]},
                                  "https://openrouter.ai/api/v1");
        config.api_key = firstPresent(
            {&options.api_key, &env[Field::openrouter_api_key], &env[Field::lc_api_key]});
        config.model = firstOf({&options.model, &env[Field::openrouter_chat_model],
                                &env[Field::openrouter_chat_fallback_model],
                                &env[Field::openrouter_chat_smoke_test], &env[Field::lc_model]},
                               "qwen/qwen3-coder-next");
    } else if (name == "anthropic") {
        resolved.name = ProviderName::anthropic;
        config.kind = ProviderKind::anthropic;
        config.base_url = firstOf({&options.base_url, &env[Field::anthropic_base_url]},
                                  "https://api.anthropic.com/v1");
        config.api_key = firstPresent(
            {&options.api_key, &env[Field::anthropic_api_key], &env[Field::lc_api_key]});
        config.model =
            firstOf({&options.model, &env[Field::anthropic_model], &env[Field::lc_model]},
                    "claude-haiku-4-5-20251001");
        config.anthropic_version = firstOf({&env[Field::anthropic_version]}, "2023-06-01");
    } else {
        raise(Error::InvalidProvider);
    }
    return resolved;
}

} // namespace llm_provider
