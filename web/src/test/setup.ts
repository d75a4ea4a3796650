import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";
import { resetRenderTurns } from "../shared/renderTurns";

// The find and waitFor helpers wait on the rendered state; the bound only decides when a missing
// state counts as a failure. On a loaded machine a render can take seconds, so the bound is wide.
configure({ asyncUtilTimeout: 15000 });

afterEach(() => {
  cleanup();
  // A test's renders must not spend the next test's frame.
  resetRenderTurns();
});
