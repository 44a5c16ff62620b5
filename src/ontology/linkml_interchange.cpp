// The LinkML reader and the import loader.
#include "ontology/linkml_interchange.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>

namespace linkml_interchange {
namespace {

std::size_t leadingSpaces(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') {
        ++n;
    }
    return n;
}

bool isHeader(std::string_view trimmed) {
    return !trimmed.empty() && trimmed.back() == ':';
}

std::string headerName(std::string_view trimmed) {
    while (!trimmed.empty() && trimmed.back() == ':') {
        trimmed.remove_suffix(1);
    }
    return std::string(trimmed);
}

enum class Section { none, prefixes, imports, classes, slots, enums };
enum class AnnotationTarget { none, class_, slot, enum_def };
enum class EnumContext { none, permissible_values, value };

void setSchemaScalar(Schema& schema, const KeyValue& kv) {
    std::optional<std::string>* field = nullptr;
    if (kv.key == "id") {
        field = &schema.id;
    } else if (kv.key == "name") {
        field = &schema.name;
    } else if (kv.key == "title") {
        field = &schema.title;
    } else if (kv.key == "version") {
        field = &schema.version;
    } else if (kv.key == "default_prefix") {
        field = &schema.default_prefix;
    }
    if (field != nullptr) {
        *field = dupeYamlScalar(kv.value);
    }
}

void setClassScalar(ClassDef& class_def, const KeyValue& kv) {
    if (kv.key == "is_a") {
        class_def.is_a = dupeYamlScalar(kv.value);
    } else if (kv.key == "class_uri") {
        class_def.class_uri = dupeYamlScalar(kv.value);
    } else if (kv.key == "description") {
        class_def.description = dupeYamlScalar(kv.value);
    } else if (kv.key == "abstract") {
        class_def.abstract = parseBool(kv.value);
    } else if (kv.key == "mixin") {
        class_def.mixin = parseBool(kv.value);
    }
}

void setSlotScalar(SlotDef& slot, const KeyValue& kv) {
    if (kv.key == "domain") {
        slot.domain = dupeYamlScalar(kv.value);
    } else if (kv.key == "range") {
        slot.range = dupeYamlScalar(kv.value);
    } else if (kv.key == "slot_uri") {
        slot.slot_uri = dupeYamlScalar(kv.value);
    } else if (kv.key == "description") {
        slot.description = dupeYamlScalar(kv.value);
    }
}

void setEnumScalar(EnumDef& enum_def, const KeyValue& kv) {
    if (kv.key == "description") {
        enum_def.description = dupeYamlScalar(kv.value);
    }
}

void setEnumValueScalar(EnumValue& value, const KeyValue& kv) {
    if (kv.key == "meaning") {
        value.meaning = dupeYamlScalar(kv.value);
    } else if (kv.key == "description") {
        value.description = dupeYamlScalar(kv.value);
    }
}

void appendAnnotation(std::vector<Annotation>& annotations, const KeyValue& kv) {
    annotations.push_back({std::string(kv.key), dupeYamlScalar(kv.value)});
}

// The parser state of one read. Positions are indexes, since the lists grow while they are held.
class Reader {
  public:
    explicit Reader(Schema& schema) : schema_(schema) {}

    void line(std::string_view line) {
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::string_view trimmed = ascii::trim(line, ascii::kSpaceAndTab);
        if (trimmed.empty() || trimmed.front() == '#') {
            return;
        }
        const std::size_t indent = leadingSpaces(line);
        if (indent == 0) {
            topLevel(trimmed);
            return;
        }
        switch (section_) {
        case Section::none:
            return;
        case Section::prefixes:
            prefixLine(indent, trimmed);
            return;
        case Section::imports:
            importLine(indent, trimmed);
            return;
        case Section::classes:
            classLine(indent, trimmed);
            return;
        case Section::slots:
            slotLine(indent, trimmed);
            return;
        case Section::enums:
            enumLine(indent, trimmed);
            return;
        }
    }

  private:
    void topLevel(std::string_view trimmed) {
        target_ = AnnotationTarget::none;
        enum_context_ = EnumContext::none;
        class_ = kNone;
        slot_ = kNone;
        enum_ = kNone;
        value_ = kNone;
        if (trimmed == "prefixes:") {
            section_ = Section::prefixes;
        } else if (trimmed == "imports:") {
            section_ = Section::imports;
        } else if (trimmed == "classes:") {
            section_ = Section::classes;
        } else if (trimmed == "slots:") {
            section_ = Section::slots;
        } else if (trimmed == "enums:") {
            section_ = Section::enums;
        } else if (const auto kv = splitYamlKeyValue(trimmed)) {
            setSchemaScalar(schema_, *kv);
        }
    }

    void prefixLine(std::size_t indent, std::string_view trimmed) {
        if (indent != 2) {
            return;
        }
        if (const auto kv = splitYamlKeyValue(trimmed)) {
            schema_.prefixes.push_back({std::string(kv->key), dupeYamlScalar(kv->value)});
        }
    }

    void importLine(std::size_t indent, std::string_view trimmed) {
        if (indent == 2 && trimmed.front() == '-') {
            schema_.imports.push_back(
                dupeYamlScalar(ascii::trim(trimmed.substr(1), ascii::kSpaceAndTab)));
        }
    }

    void classLine(std::size_t indent, std::string_view trimmed) {
        if (indent == 2) {
            if (isHeader(trimmed)) {
                schema_.classes.push_back({});
                schema_.classes.back().name = headerName(trimmed);
                class_ = schema_.classes.size() - 1;
                target_ = AnnotationTarget::none;
            }
            return;
        }
        if (class_ == kNone) {
            return;
        }
        ClassDef& current = schema_.classes[class_];
        if (indent == 4) {
            if (trimmed == "annotations:") {
                target_ = AnnotationTarget::class_;
            } else if (const auto kv = splitYamlKeyValue(trimmed)) {
                setClassScalar(current, *kv);
            }
        } else if (indent == 6 && target_ == AnnotationTarget::class_) {
            if (const auto kv = splitYamlKeyValue(trimmed)) {
                appendAnnotation(current.annotations, *kv);
            }
        }
    }

    void slotLine(std::size_t indent, std::string_view trimmed) {
        if (indent == 2) {
            if (isHeader(trimmed)) {
                schema_.slots.push_back({});
                schema_.slots.back().name = headerName(trimmed);
                slot_ = schema_.slots.size() - 1;
                target_ = AnnotationTarget::none;
            }
            return;
        }
        if (slot_ == kNone) {
            return;
        }
        SlotDef& current = schema_.slots[slot_];
        if (indent == 4) {
            if (trimmed == "annotations:") {
                target_ = AnnotationTarget::slot;
            } else if (const auto kv = splitYamlKeyValue(trimmed)) {
                setSlotScalar(current, *kv);
            }
        } else if (indent == 6 && target_ == AnnotationTarget::slot) {
            if (const auto kv = splitYamlKeyValue(trimmed)) {
                appendAnnotation(current.annotations, *kv);
            }
        }
    }

    void enumLine(std::size_t indent, std::string_view trimmed) {
        if (indent == 2) {
            if (isHeader(trimmed)) {
                schema_.enums.push_back({});
                EnumDef& created = schema_.enums.back();
                created.name = headerName(trimmed);
                created.namespace_ = schema_.default_prefix;
                enum_ = schema_.enums.size() - 1;
                value_ = kNone;
                enum_context_ = EnumContext::none;
                target_ = AnnotationTarget::none;
            }
            return;
        }
        if (enum_ == kNone) {
            return;
        }
        EnumDef& current = schema_.enums[enum_];
        if (indent == 4) {
            if (trimmed == "permissible_values:") {
                enum_context_ = EnumContext::permissible_values;
                target_ = AnnotationTarget::none;
            } else if (trimmed == "annotations:") {
                target_ = AnnotationTarget::enum_def;
            } else if (const auto kv = splitYamlKeyValue(trimmed)) {
                setEnumScalar(current, *kv);
            }
        } else if (indent == 6) {
            if (target_ == AnnotationTarget::enum_def) {
                if (const auto kv = splitYamlKeyValue(trimmed)) {
                    appendAnnotation(current.annotations, *kv);
                }
            } else if (isHeader(trimmed)) {
                current.values.push_back({headerName(trimmed), std::nullopt, std::nullopt});
                value_ = current.values.size() - 1;
                enum_context_ = EnumContext::value;
                target_ = AnnotationTarget::none;
            }
        } else if (indent == 8 && value_ != kNone && enum_context_ == EnumContext::value) {
            if (const auto kv = splitYamlKeyValue(trimmed)) {
                setEnumValueScalar(current.values[value_], *kv);
            }
        }
    }

    Schema& schema_;
    Section section_ = Section::none;
    AnnotationTarget target_ = AnnotationTarget::none;
    EnumContext enum_context_ = EnumContext::none;
    // Positions in the schema's lists; kNone while nothing is current. (Plain indexes rather than
    // optionals: g++ 12 at -O2 takes the optionals for uninitialised.)
    static constexpr std::size_t kNone = SIZE_MAX;
    std::size_t class_ = kNone;
    std::size_t slot_ = kNone;
    std::size_t enum_ = kNone;
    std::size_t value_ = kNone;
};

// Joins the pieces lexically; a piece that starts with "/" restarts the result as absolute.
std::string resolvePieces(std::initializer_list<std::string_view> pieces) {
    bool absolute = false;
    std::vector<std::string_view> segments;
    for (std::string_view piece : pieces) {
        if (!piece.empty() && piece.front() == '/') {
            absolute = true;
            segments.clear();
        }
        while (!piece.empty()) {
            const std::size_t slash = piece.find('/');
            const std::string_view segment = piece.substr(0, slash);
            piece = slash == std::string_view::npos ? std::string_view{} : piece.substr(slash + 1);
            if (segment.empty() || segment == ".") {
                continue;
            }
            if (segment == "..") {
                if (!segments.empty() && segments.back() != "..") {
                    segments.pop_back();
                } else if (!absolute) {
                    segments.push_back(segment);
                }
                continue;
            }
            segments.push_back(segment);
        }
    }
    if (segments.empty()) {
        return absolute ? "/" : ".";
    }
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (absolute || i > 0) {
            out += '/';
        }
        out.append(segments[i]);
    }
    return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Reader

std::optional<KeyValue> splitYamlKeyValue(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return KeyValue{ascii::trim(text.substr(0, colon), ascii::kSpaceAndTab),
                    ascii::trim(text.substr(colon + 1), ascii::kSpaceAndTab)};
}

std::string dupeYamlScalar(std::string_view raw) {
    const std::string_view value = ascii::trim(raw, ascii::kSpaceAndTab);
    if (value == "|" || value == ">") {
        return {};
    }
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return std::string(value.substr(1, value.size() - 2));
    }
    return std::string(value);
}

bool parseBool(std::string_view value) {
    return ascii::trim(value, ascii::kSpaceAndTab) == "true";
}

Schema parseSchemaText(std::string_view source_path, std::string_view content) {
    Schema schema;
    schema.source_path = std::string(source_path);
    Reader reader(schema);
    for (;;) {
        const std::size_t feed = content.find('\n');
        reader.line(content.substr(0, feed));
        if (feed == std::string_view::npos) {
            break;
        }
        content.remove_prefix(feed + 1);
    }
    return schema;
}

namespace {

// A schema file's bytes. The path comes from outside (a request body, an import line), so only a
// regular file is read.
std::string readSchemaBytes(const std::string& path) {
    return fd_io::readWholeFile(path, fd_io::kFileErrors, kMaxSchemaFileBytes,
                                fd_io::InputKind::regular_only);
}

} // namespace

Schema parseSchemaFile(const std::string& path) {
    return parseSchemaText(path, readSchemaBytes(path));
}

// ---------------------------------------------------------------------------------------------
// Loader

std::string normalizePath(std::string_view path) {
    return resolvePieces({path});
}

namespace {

// The directory part of a file path ("." when it has none, "/" for a file at the root).
std::string_view directoryPart(std::string_view file_path) {
    const std::size_t slash = file_path.rfind('/');
    if (slash == 0) {
        return "/";
    }
    return slash == std::string_view::npos ? std::string_view(".") : file_path.substr(0, slash);
}

// The file an import text names: the text as it stands when it ends with ".yaml" or ".yml" or
// starts with "./" or "../", else the text with ".yaml" added.
std::string importFileText(std::string_view import_text) {
    if (endsWith(import_text, ".yaml") || endsWith(import_text, ".yml") ||
        import_text.starts_with("./") || import_text.starts_with("../")) {
        return std::string(import_text);
    }
    return std::string(import_text) + ".yaml";
}

// The path the system opens for an import of the file opened at `importer_opened`: the import's
// file text in that file's directory (an absolute one as it stands), joined as text and never
// resolved, so that a trailing "/" or a ".." is the kernel's to judge, as for the root's path.
std::string importOpenPath(std::string_view importer_opened, std::string_view import_text) {
    std::string file = importFileText(import_text);
    if (file.starts_with('/')) {
        return file;
    }
    std::string out(directoryPart(importer_opened));
    if (!out.ends_with('/')) {
        out += '/';
    }
    return out + file;
}

} // namespace

std::string resolveImportPath(std::string_view importer_path, std::string_view import_text) {
    return resolvePieces({directoryPart(importer_path), importFileText(import_text)});
}

namespace {

// One file on the current chain of imports: `opened` is the path the system opens, as the user or
// the importing file wrote it, and `normalized` its lexical normalisation, the file's identity for
// the cycle check, the files already loaded and `source_path`. The normalisation never chooses
// which file is read: it drops a trailing "/" or "/." that makes the system refuse a regular
// file, and it resolves ".." as text.
struct ChainFile {
    std::string opened;
    std::string normalized;
    Schema raw;
    std::size_t next_import = 0;
};

// The merged result as it grows. Every file adds its own content once all of its imports have
// added theirs, so appending in that order gives what merging each import's merged schema into
// its importer would give, without copying a definition once per level of the chain.
class MergedSchema {
  public:
    explicit MergedSchema(std::string source_path) { schema_.source_path = std::move(source_path); }

    void add(ChainFile& file, bool root) {
        Schema& raw = file.raw;
        if (root) {
            for (auto field : {&Schema::id, &Schema::name, &Schema::title, &Schema::version,
                               &Schema::default_prefix}) {
                if (raw.*field) {
                    schema_.*field = std::move(raw.*field);
                }
            }
        }
        // The first definition of a key wins; looked up by key, since a file may hold many.
        for (Prefix& prefix : raw.prefixes) {
            if (prefix_keys_.insert(prefix.key).second) {
                schema_.prefixes.push_back(std::move(prefix));
            }
        }
        if (root) {
            for (std::string& import : raw.imports) {
                schema_.imports.push_back(std::move(import));
            }
        }
        for (ClassDef& class_def : raw.classes) {
            schema_.classes.push_back(std::move(class_def));
            schema_.classes.back().is_root = root && schema_.classes.back().is_root;
        }
        for (SlotDef& slot : raw.slots) {
            schema_.slots.push_back(std::move(slot));
            schema_.slots.back().is_root = root && schema_.slots.back().is_root;
        }
        for (EnumDef& enum_def : raw.enums) {
            schema_.enums.push_back(std::move(enum_def));
        }
    }

    Schema take() { return std::move(schema_); }

  private:
    Schema schema_;
    // Prefix keys come from the files: keyed hash.
    std::unordered_set<std::string, text_hash::Hash, std::equal_to<>> prefix_keys_;
};

} // namespace

Schema loadSchemaWithContext(ImportLoadContext& context, std::string_view path) {
    std::string normalized = normalizePath(path);
    if (context.visiting.count(normalized) != 0) {
        raise(Error::CyclicImport, normalized);
    }
    if (context.loaded.count(normalized) != 0) {
        Schema already;
        already.source_path = std::move(normalized);
        return already;
    }

    // The chain is walked with a stack of its own rather than by recursion: a chain of imports
    // as long as the files allow would otherwise overflow the thread's stack and end the process
    // (the backend with it). Every file on it leaves `visiting` however the load ends.
    std::vector<ChainFile> chain;
    struct LeaveChain {
        ImportLoadContext& context;
        std::vector<ChainFile>& chain;
        ~LeaveChain() {
            for (const ChainFile& file : chain) {
                context.visiting.erase(file.normalized);
            }
        }
    } leave{context, chain};
    const auto enter = [&](std::string opened, std::string file_normalized) {
        chain.push_back({std::move(opened), std::move(file_normalized), {}, 0});
        ChainFile& file = chain.back();
        context.visiting.insert(file.normalized);
        file.raw = parseSchemaText(file.normalized, readSchemaBytes(file.opened));
    };

    MergedSchema merged(normalized);
    enter(std::string(path), std::move(normalized));
    while (!chain.empty()) {
        ChainFile& file = chain.back();
        if (file.next_import < file.raw.imports.size()) {
            const std::string& import = file.raw.imports[file.next_import++];
            if (import.starts_with("linkml:")) {
                continue;
            }
            std::string next = resolveImportPath(file.normalized, import);
            if (context.visiting.count(next) != 0) {
                raise(Error::CyclicImport, next);
            }
            // A file already loaded (a diamond) adds nothing the second time.
            if (context.loaded.count(next) == 0) {
                enter(importOpenPath(file.opened, import), std::move(next));
            }
            continue;
        }
        merged.add(file, chain.size() == 1);
        context.visiting.erase(file.normalized);
        context.loaded.insert(std::move(file.normalized));
        chain.pop_back();
    }
    return merged.take();
}

Schema loadSchema(const std::string& root_path) {
    ImportLoadContext context;
    return loadSchemaWithContext(context, root_path);
}

} // namespace linkml_interchange
