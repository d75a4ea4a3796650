// The interface's font stacks, trimmed to what this machine has.
//
// The page's stacks name the fonts of several desktops ("SF Pro Text", "Microsoft YaHei", ...).
// WebKit asks fontconfig about every family of a stack, in order, for every new size, weight and
// style it lays out, and a family that is not installed costs as much to rule out as one that is
// found: with the body stack that made each new text style cost about 25 ms here, and a view that
// brings several (the processing receipt, a session's first page) held the page for a few hundred
// milliseconds the first time it was shown. The shell therefore hands the page the same stacks
// without the families that fontconfig surely does not have. Text sets in exactly the same fonts:
// a family is dropped only when WebKit would pass over it as well.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumry::shell {

struct FontStack {
  std::string_view property;  // the custom property of the style sheet, "--font-body"
  std::vector<std::string_view> families;
};

// The stacks as the style sheet declares them (web/src/styles/tokens.css), in its order.
std::span<const FontStack> interface_font_stacks();

// Whether the family is a CSS keyword or generic family rather than a font's name; those are
// resolved by WebKit itself and always kept.
bool is_generic_font_family(std::string_view family);

// Whether fontconfig surely has no font of this family: it matches another family, its
// configuration neither renames the family nor binds it strongly to another (a metric alias, which
// WebKit accepts as the family itself), and none of the matched font's names is the family.
// Anything else, including a fontconfig that cannot answer, counts as present.
bool font_family_surely_absent(std::string_view family);

using FamilyAbsence = std::function<bool(std::string_view family)>;

// The style rule that sets each stack that lost a family to what is left of it, or "" when
// every stack stands as declared. User-level and important, so it wins over the page's own
// declaration of the same properties.
std::string installed_font_stack_css(std::span<const FontStack> stacks, const FamilyAbsence& absent);

// The same for the interface's stacks on this machine.
std::string installed_font_stack_css();

}  // namespace vellumry::shell
