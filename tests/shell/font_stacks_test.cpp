#include "shell/font_stacks.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace vellumry::shell {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stacks the interface's style sheet declares, as the shell's copy must name them.
TEST(FontStacks, AreTheStyleSheetsOwn) {
  const std::string tokens = read_file(std::string(VELLUMRY_TEST_SOURCE_DIR) + "/../../web/src/styles/tokens.css");
  ASSERT_FALSE(tokens.empty());
  for (const FontStack& stack : interface_font_stacks()) {
    const std::regex declaration(std::string(stack.property) + R"(:\s*([^;]*);)");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(tokens, found, declaration)) << stack.property;
    std::vector<std::string> declared;
    std::stringstream list(found[1].str());
    for (std::string family; std::getline(list, family, ',');) {
      family = std::regex_replace(family, std::regex(R"(^\s+|\s+$|")"), "");
      declared.push_back(family);
    }
    EXPECT_EQ(declared, std::vector<std::string>(stack.families.begin(), stack.families.end())) << stack.property;
  }
}

TEST(FontStacks, DropOnlyAbsentNamedFamiliesAndKeepTheOrder) {
  const std::vector<FontStack> stacks = {
      {"--body", {"Gone One", "Here", "system-ui", "Gone Two", "sans-serif"}},
      {"--mono", {"ui-monospace", "Here Mono", "monospace"}},
      {"--only-generic", {"ui-monospace", "monospace"}},
  };
  const std::set<std::string_view> gone = {"Gone One", "Gone Two", "system-ui", "ui-monospace"};
  const auto absent = [&](std::string_view family) { return gone.contains(family); };
  // Generic families stay even when asked about; a stack that lost nothing is not restated.
  EXPECT_EQ(installed_font_stack_css(stacks, absent),
            R"(:root { --body: "Here", system-ui, sans-serif !important; })");
  EXPECT_EQ(installed_font_stack_css(stacks, [](std::string_view) { return false; }), "");
}

TEST(FontStacks, FontconfigAnswersForRealFamilies) {
  // Whatever this machine's sans-serif font is, its family is there; a made-up name is not.
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  ASSERT_NE(pattern, nullptr);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  ASSERT_NE(match, nullptr);
  FcChar8* family = nullptr;
  ASSERT_EQ(FcPatternGetString(match, FC_FAMILY, 0, &family), FcResultMatch);
  const std::string installed(reinterpret_cast<const char*>(family));
  FcPatternDestroy(match);

  EXPECT_FALSE(font_family_surely_absent(installed)) << installed;
  EXPECT_TRUE(font_family_surely_absent("Vellumry No Such Family 7f3a"));
  for (std::string_view generic : {"sans-serif", "monospace", "system-ui", "ui-monospace", "-apple-system"}) {
    EXPECT_FALSE(font_family_surely_absent(generic)) << generic;
  }
  // The generic families end every stack, so none can be left empty.
  for (const FontStack& stack : interface_font_stacks()) EXPECT_TRUE(is_generic_font_family(stack.families.back()));
}

}  // namespace
}  // namespace vellumry::shell
