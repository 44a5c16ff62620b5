// The built-in "syndic" domain profile (property management: building co-ownership documents,
// units, roles, charges and payments) that a compiled ontology can be seeded with: three
// namespaces, nine dimensions and the eight document types.
//
// The seeding opens no transaction of its own: each row is committed by itself unless the caller
// holds one. Single thread per connection.
#pragma once

#include "store/facet_sqlite.hpp"

#include <array>
#include <string_view>

namespace syndic_profile_seed {

struct SyndicNamespace {
    std::string_view namespace_;
    std::string_view label;
};

struct SyndicDimension {
    std::string_view namespace_;
    std::string_view dimension;
    std::string_view value_type;
    bool is_multi;
};

inline constexpr std::array<SyndicNamespace, 3> syndic_namespaces = {{
    {"source", "Source documentaire"},
    {"domain", "Domaine syndic"},
    {"finance", "Finance syndic"},
}};

inline constexpr std::array<SyndicDimension, 9> syndic_dimensions = {{
    {"source", "document_type", "string", false},
    {"domain", "building", "string", true},
    {"domain", "unit", "string", true},
    {"domain", "role", "string", true},
    {"domain", "scenario", "string", true},
    {"domain", "status", "string", true},
    {"domain", "decision", "string", true},
    {"finance", "charge_status", "string", true},
    {"finance", "payment_status", "string", true},
}};

// The values of source/document_type; a value's id is its position counted from 1.
inline constexpr std::array<std::string_view, 8> syndic_document_types = {
    "statuts_copropriete",
    "registre_coproprietaires",
    "composition_menage",
    "bail",
    "pv_ag",
    "extrait_coda",
    "annexe_lot",
    "registre_facturation",
};

// Ensures the workspace (profile "syndic"), re-registers the ontology under its own id as name
// with version "1.0.0" and source kind "seed", makes it the workspace's default and writes the
// profile's rows. An ontology id stored for another workspace is refused with WorkspaceMismatch
// before anything is written, since the upsert would otherwise rename and unfreeze that
// workspace's ontology.
void seedSyndicProfile(const facet_sqlite::Database& db, std::string_view workspace_id,
                       std::string_view ontology_id);

} // namespace syndic_profile_seed
