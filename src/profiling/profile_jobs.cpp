// The pure parts of profiling: the job and sidecar formats, the file listing and extension
// filter, the bounded document context and the synthetic search id of a chunk. Nothing here
// touches a database or the network, so the fuzz target compiles this file alone.
#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/corpus_profile_prompt.hpp"
#include "profiling/profile.hpp"

#include <algorithm>

namespace tool {
namespace {

constexpr std::string_view kTruncationMarker =
    "\n\n[...document truncated for contextual retrieval...]\n\n";

std::string_view withoutLeadingDot(std::string_view text) {
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
    }
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Jobs and sidecars

void DocumentProfileJobRecord::writeJson(json_writer::Writer& writer) const {
    writer.beginObject();
    writer.key("content_path");
    writer.string(job.content_path);
    writer.key("source_ref");
    writer.string(job.source_ref);
    writer.key("sample_chars");
    writer.integer(job.sample_chars);
    writer.key("workspace_id");
    writer.optionalString(job.workspace_id);
    writer.key("collection_id");
    writer.optionalString(job.collection_id);
    writer.key("doc_id");
    writer.optionalInteger(job.doc_id);
    writer.key("language");
    writer.string(job.language);
    writer.endObject();
}

std::string documentProfileJobJson(const DocumentProfileJob& job) {
    std::string out;
    json_writer::Writer writer(out);
    DocumentProfileJobRecord{job}.writeJson(writer);
    return out;
}

DocumentProfileJob parseDocumentProfileJob(std::string_view text) {
    // The parser refuses repeated members at every level (DuplicateField).
    const json_reader::Value value = json_reader::parse(text);
    json_reader::ObjectReader reader(value, /*ignore_unknown=*/true);
    DocumentProfileJob job;
    job.content_path = reader.text("content_path");
    job.source_ref = reader.text("source_ref");
    job.sample_chars = reader.optionalUint64("sample_chars").value_or(kDefaultSampleChars);
    job.workspace_id = reader.optionalText("workspace_id");
    job.collection_id = reader.optionalText("collection_id");
    job.doc_id = reader.optionalUint64("doc_id");
    if (auto language = reader.optionalText("language")) {
        job.language = std::move(*language);
    }
    return job;
}

NormalizedSidecar parseNormalizedSidecar(std::string_view text) {
    const json_reader::Value value = json_reader::parse(text);
    json_reader::ObjectReader reader(value, /*ignore_unknown=*/true);
    NormalizedSidecar sidecar;
    sidecar.source_path = reader.optionalText("source_path");
    sidecar.language = reader.optionalText("language");
    return sidecar;
}

// ---------------------------------------------------------------------------------------------
// Files

void collectRegularFilesRecursive(const std::string& dir, std::vector<std::string>& out) {
    // lstat, not the entry's type: some file systems report no type, and a link must be skipped
    // whatever it points to.
    fd_io::listRegularFiles(dir, out, fd_io::Listing::recursive);
}

bool matchesIncludedExtension(std::string_view path, std::span<const std::string> extensions) {
    if (extensions.empty()) {
        return true;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view extension;
    const std::size_t dot = name.rfind('.');
    // A name whose only dot is its first character (".env") has no extension.
    if (dot != std::string_view::npos && dot != 0) {
        extension = name.substr(dot);
    }
    const std::string_view stripped = withoutLeadingDot(extension);
    for (const std::string& item : extensions) {
        if (ascii::equalsIgnoringCase(stripped, withoutLeadingDot(item))) {
            return true;
        }
    }
    return false;
}

void sortStringsAscending(std::vector<std::string>& values) {
    // std::string compares through char_traits<char>, which orders bytes as unsigned char.
    std::stable_sort(values.begin(), values.end());
}

// ---------------------------------------------------------------------------------------------
// Contextual retrieval

std::string boundedDocumentContext(std::string_view text, std::uint64_t max_chars) {
    const std::uint64_t n = text.size();
    if (max_chars == 0 || n <= max_chars) {
        return std::string(text);
    }
    // A cut inside a character would make the request invalid UTF-8, which the wire writers send
    // as an array of bytes that no provider takes: every cut moves back to a character start.
    if (max_chars < 64) {
        return std::string(
            text.substr(0, corpus_profile_prompt::snapToCodepointStart(text, max_chars)));
    }
    const std::uint64_t head = max_chars / 2;
    const std::uint64_t tail = max_chars - head;
    const std::size_t head_end = corpus_profile_prompt::snapToCodepointStart(text, head);
    const std::size_t tail_start = corpus_profile_prompt::snapToCodepointStart(text, n - tail);
    std::string out;
    out.reserve(head_end + kTruncationMarker.size() + (n - tail_start));
    out.append(text.substr(0, head_end));
    out.append(kTruncationMarker);
    out.append(text.substr(tail_start));
    return out;
}

std::string trimAndDupe(std::string_view text) {
    return std::string(ascii::trim(text, ascii::kJsonBlanks));
}

std::uint64_t chunkSyntheticId(std::uint64_t doc_id, std::uint64_t chunk_index,
                               unsigned chunk_bits) {
    if (chunk_bits > 63) {
        raise(Error::InvalidArguments, "chunk bits above 63");
    }
    if ((chunk_index >> chunk_bits) != 0) {
        raise(Error::ChunkIndexExceedsChunkBits);
    }
    if (doc_id > (UINT64_MAX >> chunk_bits)) {
        raise(Error::DocIdExceedsChunkBits);
    }
    return (doc_id << chunk_bits) | chunk_index;
}

} // namespace tool
