#include "shell/font_stacks.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <memory>

#include "domain/contracts/ascii.hpp"

namespace vellumry::shell {

namespace {

const std::array<FontStack, 3> kStacks = {{
    {"--font-body",
     {"SF Pro Text", "PingFang SC", "Hiragino Sans GB", "Noto Sans SC", "Microsoft YaHei", "-apple-system",
      "BlinkMacSystemFont", "Segoe UI", "system-ui", "sans-serif"}},
    {"--font-mono", {"ui-monospace", "SFMono-Regular", "Menlo", "Monaco", "Consolas", "monospace"}},
    {"--font-avatar", {"ui-monospace", "monospace"}},
}};

// CSS keywords and generic families (and the prefixed system font): never a font's name.
constexpr std::array<std::string_view, 14> kGenericFamilies = {
    "serif",        "sans-serif", "monospace", "cursive", "fantasy", "system-ui",     "ui-serif",
    "ui-sans-serif", "ui-monospace", "ui-rounded", "emoji", "math",  "fangsong", "-apple-system",
};

// Family names compare as fontconfig and WebKit compare them: ASCII letters without case.
bool same_name(std::string_view a, std::string_view b) { return domain::contracts::equals_ignoring_ascii_case(a, b); }

std::string_view text_of(const FcChar8* value) {
  return value == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(value));
}

struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

// Whether the configured pattern binds another family to the requested one strongly: fontconfig's
// metric aliases ("same") and strong edits, which WebKit takes for the family itself.
bool binds_another_family_strongly(FcPattern* pattern, std::string_view family) {
  FcPatternIter iter;
  FcPatternIterStart(pattern, &iter);
  if (!FcPatternFindIter(pattern, &iter, FC_FAMILY)) return false;
  const int count = FcPatternIterValueCount(pattern, &iter);
  for (int i = 0; i < count; ++i) {
    FcValue value;
    FcValueBinding binding = FcValueBindingWeak;
    if (FcPatternIterGetValue(pattern, &iter, i, &value, &binding) != FcResultMatch) continue;
    if (value.type != FcTypeString || same_name(text_of(value.u.s), family)) continue;
    if (binding == FcValueBindingStrong || binding == FcValueBindingSame) return true;
  }
  return false;
}

}  // namespace

std::span<const FontStack> interface_font_stacks() { return kStacks; }

bool is_generic_font_family(std::string_view family) {
  return std::any_of(kGenericFamilies.begin(), kGenericFamilies.end(),
                     [&](std::string_view generic) { return same_name(generic, family); });
}

bool font_family_surely_absent(std::string_view family) {
  if (family.empty() || is_generic_font_family(family)) return false;
  const std::string name(family);
  Pattern pattern(FcPatternCreate());
  if (!pattern) return false;
  if (!FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str())) ||
      !FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue)) {
    return false;
  }
  if (!FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) return false;
  FcDefaultSubstitute(pattern.get());

  // A configuration that puts another name first, or binds one strongly, may make WebKit accept
  // the match: such a family is kept.
  FcChar8* configured = nullptr;
  if (FcPatternGetString(pattern.get(), FC_FAMILY, 0, &configured) != FcResultMatch ||
      !same_name(text_of(configured), family) || binds_another_family_strongly(pattern.get(), family)) {
    return false;
  }

  FcResult result = FcResultNoMatch;
  Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
  if (!match) return false;
  FcChar8* matched = nullptr;
  if (FcPatternGetString(match.get(), FC_FAMILY, 0, &matched) != FcResultMatch) return false;
  // Any of the font's names, not only its first: keeping a family too many is only slower.
  for (int i = 0; FcPatternGetString(match.get(), FC_FAMILY, i, &matched) == FcResultMatch; ++i) {
    if (same_name(text_of(matched), family)) return false;
  }
  return true;
}

std::string installed_font_stack_css(std::span<const FontStack> stacks, const FamilyAbsence& absent) {
  std::string rules;
  for (const FontStack& stack : stacks) {
    std::string kept;
    bool dropped = false;
    for (std::string_view family : stack.families) {
      if (!is_generic_font_family(family) && absent(family)) {
        dropped = true;
        continue;
      }
      if (!kept.empty()) kept += ", ";
      // The stacks are this program's own names: no quote or backslash to escape.
      if (is_generic_font_family(family)) {
        kept += family;
      } else {
        kept += '"';
        kept += family;
        kept += '"';
      }
    }
    if (!dropped || kept.empty()) continue;
    rules += std::string(stack.property) + ": " + kept + " !important; ";
  }
  return rules.empty() ? std::string() : ":root { " + rules + "}";
}

std::string installed_font_stack_css() {
  return installed_font_stack_css(interface_font_stacks(), &font_family_surely_absent);
}

}  // namespace vellumry::shell
