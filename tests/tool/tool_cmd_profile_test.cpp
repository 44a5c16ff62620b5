// The profiling commands' reading of "--include-ext": the comma list the option gives, and the
// files its extensions select.
#include "profiling/profile.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tool_cmd_profile_test {
namespace {

TEST(ProfileFiles, ExtensionFilterCases) {
    // Blanks around an item are trimmed and empty items dropped, so the two closing commas add
    // nothing. A leading dot and the letter case stay as typed, which leaves it to the matcher to
    // treat ".TXT" like "txt".
    const std::vector<std::string> md_txt = tool::parseLanguageList(" md , .TXT,,");
    ASSERT_EQ(md_txt, (std::vector<std::string>{"md", ".TXT"}));
    const std::vector<std::string> gz = {"gz"};
    // The text after the last dot decides: "x.tar.gz" matches "gz" but not "tar.gz".
    const std::vector<std::string> tar_gz = {"tar.gz"};
    // A lone dot selects names without an extension, among them ".env" and "trailing.".
    const std::vector<std::string> dot = {"."};
    // An empty list filters nothing out.
    const std::vector<std::string> none;
    const struct {
        std::string_view path;
        const std::vector<std::string>* list;
        bool selected;
    } cases[] = {
        {"d/a.md", &md_txt, true},       {"d/a.Txt", &md_txt, true},
        {"d/A.MD", &md_txt, true},       {"d/a.markdown", &md_txt, false},
        {"d/md", &md_txt, false},        {"d.md/readme", &md_txt, false},
        {"x.tar.gz", &gz, true},         {"x.tar.gz", &tar_gz, false},
        {"d/.env", &md_txt, false},      {"d/.env", &dot, true},
        {"d/noext", &dot, true},         {"d/trailing.", &dot, true},
        {"d/a.md", &dot, false},         {"anything.bin", &none, true},
        {"d/.hidden.md", &md_txt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tool::matchesIncludedExtension(c.path, *c.list), c.selected) << c.path;
    }
}

} // namespace
} // namespace tool_cmd_profile_test
