// The steps of the store's opening, and who may be told as each begins (tests try a fault within
// each step rather than spread over the whole opening, where the short steps would go untried).
#pragma once

#include <functional>
#include <string_view>

namespace vellumry::infrastructure::sqlite {

// In their order; a step a file does not need is left out.
enum class OpeningStep { StateOpening, StateVersion, IndexVersion, PageMove, IndexAttach, BodyRepair };
std::string_view to_string(OpeningStep step);

using OpeningStepObserver = std::function<void(OpeningStep)>;

}  // namespace vellumry::infrastructure::sqlite
