// The field-table reader: one table read over a cursor (document order) and over a parsed tree
// (table order), with the record faults worded by the caller's rules.
#include "base/errors.hpp"
#include "base/json_fields.hpp"
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_fields_test {

struct Item {
    std::string name;
    std::int64_t count = 7;
};

struct Doc {
    std::string id;
    std::optional<std::string> note;
    std::vector<Item> items;
    std::optional<Item> extra;
};

} // namespace json_fields_test

namespace json_fields {

// clang-format off
QUELLFIN_JSON_RECORD(json_fields_test::Item,
    req("name", &R::name),
    opt("count", &R::count));

QUELLFIN_JSON_RECORD(json_fields_test::Doc,
    req("id", &R::id),
    opt("note", &R::note),
    opt("items", &R::items),
    opt("extra", &R::extra));
// clang-format on

} // namespace json_fields

namespace json_fields_test {
namespace {

using json_reader::Cursor;
using json_reader::Kind;
using json_reader::Value;

struct Wording {
    static std::string notAnObject() { return "not an object"; }
    static std::string duplicate(std::string_view key) { return "twice " + std::string(key); }
    static std::string missing(std::string_view key) { return "no " + std::string(key); }
};

struct CursorRules : Wording {
    static void readLeaf(Cursor& in, std::string& out) {
        if (in.peek() != Kind::string) {
            raise(Error::UnexpectedToken, "not a text");
        }
        in.string(out);
    }
    static void readLeaf(Cursor& in, std::int64_t& out) {
        out = std::stoll(std::string(in.number()));
    }
    template <typename Row, typename Read>
    static void readList(Cursor& in, std::vector<Row>& out, const Read& read) {
        in.enterArray();
        while (in.nextItem()) {
            read(in, out.emplace_back());
        }
    }
};

struct TreeRules : Wording {
    static void readLeaf(const Value& in, std::string& out) {
        if (in.kind != Kind::string) {
            raise(Error::UnexpectedToken, "not a text");
        }
        out = in.text;
    }
    static void readLeaf(const Value& in, std::int64_t& out) { out = json_reader::asInt64(in); }
    template <typename Row, typename Read>
    static void readList(const Value& in, std::vector<Row>& out, const Read& read) {
        if (in.kind != Kind::array) {
            raise(Error::UnexpectedToken, "not a list");
        }
        for (const Value& element : in.items) {
            read(element, out.emplace_back());
        }
    }
};

std::string render(const Doc& doc) {
    std::string out = doc.id + "|" + doc.note.value_or("-") + "|";
    for (const Item& item : doc.items) {
        out += item.name + ":" + std::to_string(item.count) + ",";
    }
    return out + "|" + (doc.extra ? doc.extra->name + ":" + std::to_string(doc.extra->count) : "-");
}

template <typename Read> std::string outcome(const Read& read) {
    try {
        return render(read());
    } catch (const Failure& failure) {
        return std::string(errorName(failure.code())) + ": " + failure.detail();
    }
}

std::string viaCursor(std::string_view text) {
    return outcome([&] {
        Doc doc;
        Cursor in(text);
        json_fields::readRecord<CursorRules>(in, doc);
        return doc;
    });
}

std::string viaTree(std::string_view text) {
    return outcome([&] {
        json_reader::ParseOptions options;
        // Repeated keys reach the reader, which refuses them itself.
        options.allow_duplicate_members = true;
        Doc doc;
        json_fields::readRecord<TreeRules>(json_reader::parse(text, options), doc);
        return doc;
    });
}

TEST(JsonFields, OneTableReadOverACursorAndOverATree) {
    const struct {
        const char* text;
        const char* cursor;
        const char* tree;
    } cases[] = {
        {R"({"id":"a"})", "a|-||-", "a|-||-"},
        // Unknown keys are passed over whatever their value; null is none for an optional.
        {R"({"zz":[1,{"q":null}],"id":"a","note":null,"extra":null})", "a|-||-", "a|-||-"},
        {R"({"id":"a","note":"n","items":[{"name":"x"},{"count":2,"name":"y"}],"extra":{"name":"z"}})",
         "a|n|x:7,y:2,|z:7", "a|n|x:7,y:2,|z:7"},
        {"[]", "UnexpectedToken: not an object", "UnexpectedToken: not an object"},
        {R"({"id":"a","items":[5]})", "UnexpectedToken: not an object",
         "UnexpectedToken: not an object"},
        {R"({"id":"a","id":"a"})", "DuplicateField: twice id", "DuplicateField: twice id"},
        {R"({"note":"n"})", "MissingField: no id", "MissingField: no id"},
        {R"({"id":"a","items":[{"count":1}]})", "MissingField: no name", "MissingField: no name"},
        // Two faults in one object: the cursor meets the bad value first, the tree reader the
        // missing key, which comes first in the table.
        {R"({"note":5})", "UnexpectedToken: not a text", "MissingField: no id"},
        // A repeated key is found before any value on the tree, in turn on the cursor.
        {R"({"id":5,"note":"a","note":"b"})", "UnexpectedToken: not a text",
         "DuplicateField: twice note"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(viaCursor(c.text), c.cursor) << c.text;
        EXPECT_EQ(viaTree(c.text), c.tree) << c.text;
    }
}

} // namespace
} // namespace json_fields_test
