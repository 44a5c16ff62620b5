// The small syndic fixture shared by the qualification and business extraction tests: workspace
// "acme-corp" with collections c1 and c2, the ontology "acme-corp::syndic" attached to both
// (facets domain.building with values B1..B10 and finance.amount; entity types building, block
// and unit; edge type contains from building to block) and the unattached ontology "geo".
// Collection c1 holds docs 7 (with chunk 0) and 8; c2 holds two 6000-byte docs 7 and 8.
#pragma once

#include <string>

namespace test_support {

// Builds the fixture into a new database file at `path`.
void buildAcmeFixture(const std::string& path);

// A file of the fixture built once per test program, for tests to copy (never to change).
const std::string& acmeFixtureFile();

} // namespace test_support
